// The page's handshake, facts about the installation, the open-book report and preferences.
#include "neighbours.h"
#include "shell_ops.h"
#include "ui_lang.h"
#include "studio_ops.h"
#include "platform/memory.h"
#include "platform/queues.h"

namespace ov::shell {

void registerAppOps(ShellContext& ctx) {
  ShellContext* c = &ctx;
  Bridge& bridge = ctx.bridge;

  bridge.add("ready", [c](const Call& call) {
    c->bridge.markReady();
    if (c->openAtLaunch) {
      std::string path = std::move(*c->openAtLaunch);
      c->openAtLaunch.reset();
      c->host.dropped(path);
    }
    Json answer{{"ok", true}};
    if (std::optional<Json> restored = c->recovery.ready()) answer["restored"] = std::move(*restored);
    call.reply(answer);
    c->host.catchUpVoices();
  });

  bridge.add("appInfo", [](const Call& call) {
    call.reply(Json{{"platform", "linux"},
                    {"version", neighbours::appVersion()},
                    {"appleSilicon", neighbours::arm64()},
                    {"threads", neighbours::workerThreads()},
                    {"booksDir", neighbours::booksDir().string()},
                    {"enginesDir", neighbours::enginesDir().string()}});
  });

  bridge.add("bookOpen", [c](const Call& call) {
    const Json& args = call.args();
    auto it = args.find("open");
    const bool open = it != args.end() && it->is_boolean() && it->get<bool>();
    c->closeQuit->setBookOpen(open);
    // Which book, so a page loaded again after its process ended can reopen it.
    c->openBook = open ? call.argText("id") : std::string();
    call.reply(Json{{"ok", true}});
    // A book closed: what the studio freed of it (its stored text read and written through the
    // bridge, its jobs) goes back to the system, off the main thread.
    if (!open) GlobalPool::async([] { returnFreedMemory(); });
  });

  bridge.add("prefsGet", [c](const Call& call) { call.reply(c->prefs.get()); });

  bridge.add("prefsSet", [c](const Call& call) {
    c->prefs.set(call.argsText(), call.args());
    const Json& args = call.args();
    if (auto it = args.find("lang"); it != args.end() && it->is_string()) {
      std::string lang = it->get<std::string>();
      if (lang != uiLang()) {
        setUiLang(lang);
        c->host.languageChanged();
      }
    }
    if (auto it = args.find("theme"); it != args.end() && it->is_string())
      c->host.applyTheme(it->get<std::string>());
    call.reply(Json{{"ok", true}});
  });
}

void registerShellOps(ShellContext& ctx) {
  registerAppOps(ctx);
  registerDesktopOps(ctx);
  registerStudioOps(ctx);
}

}  // namespace ov::shell
