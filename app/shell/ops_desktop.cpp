// Small desktop services for the page, and the ops that let a test script drive the window.
#include <glib.h>

#include <cstdio>

#include "page_paths.h"
#include "shell_ops.h"

namespace ov::shell {

bool isOpenableLink(const std::string& url) {
  // The scheme is compared as written: "HTTPS:" or "http:" open nothing.
  if (url.rfind("https:", 0) != 0) return false;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return false;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  bool ok = host && *host;
  g_uri_unref(uri);
  return ok;
}

void registerDesktopOps(ShellContext& ctx) {
  ShellContext* c = &ctx;
  Bridge& bridge = ctx.bridge;

  // What the studio wrote: a file of the library, or one an export of this run put where the
  // person chose. The file manager is not opened at any other path the page names.
  bridge.add("reveal", [c](const Call& call) {
    std::optional<std::filesystem::path> path = revealable(call.argText("path"));
    if (path) c->host.reveal(path->string());
    call.reply(Json{{"ok", path.has_value()}});
  });

  bridge.add("copyText", [c](const Call& call) {
    call.reply(Json{{"ok", c->host.copyText(call.argText("text"))}});
  });

  bridge.add("openLink", [c](const Call& call) {
    std::string url = call.argText("url");
    if (isOpenableLink(url)) c->host.openLink(url);
    call.reply(Json{{"ok", true}});
  });

  bridge.add("openPrivacy", [c](const Call& call) { call.reply(Json{{"ok", c->host.openPrivacy()}}); });

  bridge.add("testLog", [](const Call& call) {
    std::string line = "TEST " + call.argText("msg") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    call.reply(Json{{"ok", true}});
  });

  bridge.add("testShot", [c](const Call& call) {
    c->host.snapshot(call.argText("path"), [call] { call.reply(Json{{"ok", true}}); });
  });

  bridge.add("testResize", [c](const Call& call) {
    c->host.resizeContent(call.argNumber("w", 1320), call.argNumber("h", 840));
    call.reply(Json{{"ok", true}});
  });
}

}  // namespace ov::shell
