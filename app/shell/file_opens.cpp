/*
 * Sorts files from outside the page by their lower-case extension and reports what became of them
 * as events over the bridge. A desktop open goes to the host if the page is ready, else it waits
 * in the context. Opening a project leaves the calling thread for the pool and answers through the
 * main queue.
 */
#include "file_opens.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "library/app_globals.h"
#include "library/project.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "studio_ops.h"

namespace ov::shell {

namespace fs = std::filesystem;

namespace {
// Gives the extension without its dot: "Tale.OVAB" gives "ovab", a name without one gives an empty
// string.
std::string lowerExt(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}
}  // namespace

fs::path withProjectExt(const fs::path& file) {
  if (lowerExt(file) == "ovab") return file;
  fs::path out = file;
  // Appended, not replaced, so a dot in the title survives: "Vol.2" becomes "Vol.2.ovab", not
  // "Vol.ovab".
  out += ".ovab";
  return out;
}

void desktopOpen(ShellContext& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (ctx.bridge.ready()) {
    ctx.host.dropped(paths.front());
  } else {
    ctx.openAtLaunch = paths.front();
  }
}

void openProject(ShellContext& ctx, const fs::path& file, ResultFn reply) {
  ctx.bridge.sendObj(Json{{"event", "importing"}, {"name", file.filename().string()}});
  // Only the address goes along, so the bridge must outlive the pool job and the posted answer.
  Bridge* bridge = &ctx.bridge;
  GlobalPool::async([file, reply = std::move(reply), bridge] {
    Json result;
    try {
      std::string copyOf;
      std::string id = Project::open(file, &copyOf);
      result = Json{{"ok", true}, {"id", id}, {"name", file.stem().string()}};
      if (!copyOf.empty()) result["copyOf"] = copyOf;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvane-studio: cannot open the project %s: %s\n", file.c_str(), e.what());
      // A failure carries the full file name, a success the stem: "Tale.ovab" against "Tale".
      result = Json{{"ok", false}, {"name", file.filename().string()}};
    }
    MainQueue::post([reply, result, bridge]() mutable {
      if (reply) return reply(result);
      result["event"] = "projectOpened";
      bridge->sendObj(result);
    });
  });
}

void routeFile(ShellContext& ctx, const fs::path& file) {
  const std::string ext = lowerExt(file);
  if (ext == Project::ext) return openProject(ctx, file, nullptr);
  if (std::find(kManuscriptExts.begin(), kManuscriptExts.end(), ext) != kManuscriptExts.end()) {
    Bridge* bridge = &ctx.bridge;
    return importManuscript(ctx, file, [bridge](const Json& r) {
      Json event = r;
      event["event"] = "imported";
      bridge->sendObj(event);
    });
  }
  ctx.bridge.sendObj(Json{{"event", "droppedFile"}, {"path", file.string()}, {"ext", ext}});
}


}  // namespace ov::shell
