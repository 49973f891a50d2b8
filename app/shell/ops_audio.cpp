// Chapter previews, book export through the save and folder panels, the music chooser and
// the built-in sound library.
#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "audio/playback.h"
#include "audio/sound_lib.h"
#include "audio/studio.h"
#include "library/store.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "platform/regular_file.h"
#include "publishing/epub_maker.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

// The folder the chapter files go to: a new one, named after the book, made right inside the
// folder the person chose ("Tales 2", "Tales 3", ... when the name is taken), so no file of
// theirs is replaced unasked. The error when no folder can be made there.
std::variant<fs::path, std::error_code> newFolderIn(const fs::path& chosen, const std::string& base) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base : base + " " + std::to_string(n);
    if (!isPlainFileName(name)) break;
    const fs::path out = chosen / name;
    if (::mkdir(out.c_str(), 0777) == 0) return out;
    if (errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace

const std::vector<std::string>& audioPanelExts() {
  static const std::vector<std::string> exts = {"m4a", "mp3", "wav", "aiff", "aif", "caf", "flac",
                                                "ogg", "opus", "aac", "m4b", "mp4", "mov"};
  return exts;
}

void registerAudioOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  SoundLib::setSupportFolder([] { return Store::support(); });
  bridge.add("soundList", [](const Call& call) {
    call.reply(Json{{"music", SoundLib::music}, {"ambience", SoundLib::ambience}, {"effects", SoundLib::effects}});
  });
  // The first request for a sound synthesises it, which takes a while: off the main thread.
  bridge.add("soundPath", [](const Call& call) {
    GlobalPool::async([call, name = call.argText("id")] {
      const std::optional<fs::path> file = SoundLib::path(name);
      MainQueue::post([call, file] {
        call.reply(Json{{"path", file ? file->string() : std::string()}, {"ok", file.has_value()}});
      });
    });
  });

  bridge.add("chooseAudio", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"path", ""}, {"name", ""}});
    c->panels->openFiles("Choose music or ambience", "Choose", audioPanelExts(), false, [call](std::vector<fs::path> files) {
      if (files.empty()) return call.reply(Json{{"path", ""}, {"name", ""}});
      call.reply(Json{{"path", files[0].string()}, {"name", files[0].filename().string()}});
    });
  });

  bridge.add("play", [](const Call& call) {
    std::string path = call.argText("path");
    // GStreamer opens the file on this thread: a FIFO would hold the window until written to.
    try {
      if (path.empty()) return call.reply(Json{{"ok", false}});
      requireRegularFile(path);
    } catch (const std::exception&) {
      return call.reply(Json{{"ok", false}});
    }
    Playback::shared().play(path, static_cast<float>(call.argNumber("rate", 1)), call.argNumber("from", 0));
    call.reply(Json{{"ok", true}});
  });
  bridge.add("pause", [](const Call& call) {
    Playback::shared().pause();
    call.reply(Json{{"ok", true}});
  });
  bridge.add("resume", [](const Call& call) {
    Playback::shared().resume();
    call.reply(Json{{"ok", true}});
  });
  bridge.add("stop", [](const Call& call) {
    Playback::shared().stop();
    call.reply(Json{{"ok", true}});
  });
  bridge.add("setRate", [](const Call& call) {
    Playback::shared().setRate(static_cast<float>(call.argNumber("rate", 1)));
    call.reply(Json{{"ok", true}});
  });
  bridge.add("seek", [](const Call& call) {
    Playback::shared().seek(call.argNumber("t", 0));
    call.reply(Json{{"ok", true}});
  });
  bridge.add("playState", [](const Call& call) { call.reply(Playback::shared().state()); });

  bridge.add("previewChapter", [](const Call& call) {
    std::string token = call.argText("token");
    // The token names the file the preview is written to: it may not lead out of the
    // support folder.
    if (!token.empty() && !isPlainFileName("listen-" + token + ".wav")) {
      call.reply(Json{{"ok", false}, {"error", "token"}});
      return;
    }
    fs::path to = Store::support() / ("listen-" + (token.empty() ? std::string("x") : token) + ".wav");
    Studio::shared().preview(call.args(), to, token);
    call.reply(Json{{"ok", true}});
  });

  // Every export, the read-along book's too.
  bridge.add("studioCancel", [](const Call& call) {
    Studio::shared().cancel();
    EpubMaker::shared().cancel();
    call.reply(Json{{"ok", true}});
  });

  bridge.add("export", [c](const Call& call) {
    std::string format = call.argText("format");
    std::string base = Studio::safeName(call.argText("name"));
    if (format == "epub" && EpubMaker::shared().busy) return call.reply(Json{{"ok", false}, {"busy", true}});
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    // The studio reads "perChapter" as a strict boolean; it gets the same answer the panel
    // was chosen by, so a 1 never writes one file where a folder was asked for.
    const bool perChapter = call.argBool("perChapter", false);
    Json job = call.args();
    job["perChapter"] = perChapter;
    if (perChapter) {
      c->panels->chooseFolder("Choose a folder for the chapter files", [call, base, job](std::optional<fs::path> folder) {
        if (!folder) return call.reply(Json{{"ok", false}, {"cancelled", true}});
        auto made = newFolderIn(*folder, base);
        if (auto* err = std::get_if<std::error_code>(&made))
          return call.reply(Json{{"ok", false}, {"error", err->message()}});
        const fs::path out = std::get<fs::path>(made);
        noteExportTarget(out);
        Studio::shared().exportBook(job, out);
        call.reply(Json{{"ok", true}, {"path", out.string()}});
      });
      return;
    }
    std::string ext = format.empty() ? std::string("m4b") : format;
    const char* title = ext == "epub" ? "Save the read-along e-book" : "Save the audiobook";
    c->panels->saveFile(title, base + "." + ext, ext, [call, job](std::optional<fs::path> file) {
      if (!file) return call.reply(Json{{"ok", false}, {"cancelled", true}});
      noteExportTarget(*file);
      if (jsonString(job, "format") == "epub") {
        // Tested again: another book may have started while the panel was open.
        if (EpubMaker::shared().busy) return call.reply(Json{{"ok", false}, {"busy", true}});
        EpubMaker::shared().make(job, *file);
        return call.reply(Json{{"ok", true}, {"path", file->string()}});
      }
      Studio::shared().exportBook(job, *file);
      call.reply(Json{{"ok", true}, {"path", file->string()}});
    });
  });
}

}  // namespace ov::shell
