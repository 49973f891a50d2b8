// The video tools of the page: design thumbnails, the preview still, the backdrop chooser,
// and the export through the save panel with its cancel. Drawing runs off the main thread;
// every reply comes from the main queue.
#include <chrono>

#include "audio/studio.h"
#include "library/store.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "publishing/video_maker.h"
#include "publishing/video_previews.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;
using publishing::VideoMaker;

// The pictures and movies a backdrop can be made of.
const std::vector<std::string> kMediaExts = {"jpg",  "jpeg", "png", "heic", "heif", "webp", "gif",
                                             "tif",  "tiff", "bmp", "mp4",  "mov",  "m4v"};

// Wall-clock time in milliseconds since the epoch. It can jump when the system clock is set, so it
// suits a stamp, not the measuring of a duration.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void registerVideoOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  bridge.add("videoThumbs", [](const Call& call) {
    // The arguments are copied out of the call here, before the job is queued, so the worker owns
    // its strings. The call is captured by value too, because this handler returns before the
    // reply is made.
    GlobalPool::async([call, theme = call.argText("theme"), cover = call.argText("cover")] {
      Json reply = publishing::designThumbs(Store::support() / "thumbs", theme, cover);
      MainQueue::post([call, reply] { call.reply(reply); });
    });
  });

  bridge.add("videoStill", [](const Call& call) {
    GlobalPool::async([call, job = call.args()] {
      // The time is taken when the worker reaches the job, not when the page asked, so a wait in
      // the pool is not counted in it.
      Json reply = publishing::previewStill(Store::support(), job, nowMs());
      MainQueue::post([call, reply] { call.reply(reply); });
    });
  });

  bridge.add("chooseMedia", [c](const Call& call) {
    // The page gets the same empty path and name here as when the person closes the chooser
    // without a choice.
    if (!c->panels) return call.reply(Json{{"path", ""}, {"name", ""}});
    c->panels->openFiles("Choose a picture or a video for the backdrop", "Choose", kMediaExts, false,
                         [call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"path", ""}, {"name", ""}});
                           call.reply(Json{{"path", files[0].string()}, {"name", files[0].filename().string()}});
                         });
  });

  bridge.add("videoExport", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    const std::string name = Studio::safeName(call.argText("name")) + ".mp4";
    c->panels->saveFile("Save the video", name, "mp4", [call, job = call.args()](std::optional<fs::path> file) {
      if (!file) return call.reply(Json{{"ok", false}, {"cancelled", true}});
      // Noted before the export starts, so the path is on record even if the export is later
      // cancelled. "phoneShare" takes a path from the page only inside the library's folders or
      // among the noted targets.
      noteExportTarget(*file);
      VideoMaker::shared().make(job, *file);
      // "ok" means a file was chosen and the export handed over; the result of make() is not
      // looked at here.
      call.reply(Json{{"ok", true}, {"path", file->string()}});
    });
  });

  bridge.add("videoCancel", [](const Call& call) {
    // No job is named: this acts on the same shared maker that "videoExport" uses, and the reply
    // is the same whether or not an export was running.
    VideoMaker::shared().cancel();
    call.reply(Json{{"ok", true}});
  });
}

}  // namespace ov::shell
