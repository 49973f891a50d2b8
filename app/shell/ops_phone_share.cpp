// Sending a finished file to a phone: "phoneShare" and "phoneShareStop".
#include "library/store.h"
#include "publishing/phone_share.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

// What a phone can take: the audio the studio reads, its videos and its books.
const std::vector<std::string> kShareExts = {"m4a", "mp3", "wav", "aiff", "aif", "caf", "flac", "ogg",
                                             "opus", "aac", "m4b", "mp4", "mov", "epub"};

void share(const Call& call, const fs::path& file) {
  PhoneShare::shared().start(file, Store::support() / "phone-qr.png", [call](const Json& result) { call.reply(result); });
}
}  // namespace

void registerPhoneShareOps(ShellContext& ctx) {
  ShellContext* c = &ctx;
  ctx.bridge.add("phoneShare", [c](const Call& call) {
    const std::string path = call.argText("path");
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) return share(call, path);
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->openFiles("Choose the audiobook, video or e-book to send to your phone", "Choose", kShareExts, false,
                         [call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
                           share(call, files[0]);
                         });
  });
  ctx.bridge.add("phoneShareStop", [](const Call& call) {
    PhoneShare::shared().stop();
    call.reply(Json{{"ok", true}});
  });
}

}  // namespace ov::shell
