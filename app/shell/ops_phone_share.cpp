// Sending a finished file to a phone: "phoneShare" and "phoneShareStop".
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "library/store.h"
#include "page_paths.h"
#include "path_within.h"
#include "publishing/phone_share.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

// What goes to a phone: the kinds of file the studio exports (audiobooks, videos, books).
const std::vector<std::string> kShareExts = {"m4b", "m4a", "mp3", "wav", "flac", "mp4", "epub"};

// The file itself, links resolved, when it is a regular file of a kind the studio exports.
std::optional<fs::path> exportedKindFile(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string ext = target.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (std::find(kShareExts.begin(), kShareExts.end(), ext) == kShareExts.end()) return std::nullopt;
  return target;
}

// A path the page names is shared only when it is such a file inside the library or where
// an export of this run was put: the page may name anything, /etc/shadow and devices too.
std::optional<fs::path> shareableFromPage(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<fs::path> target = exportedKindFile(path);
  if (!target) return std::nullopt;
  std::vector<fs::path> allowed = {Store::books(), Store::support(), Store::myVoices(), Store::previews()};
  allowed.insert(allowed.end(), exportTargets().begin(), exportTargets().end());
  for (const fs::path& root : allowed) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(root, ec);
    if (!ec && within(*target, resolved)) return target;
  }
  return std::nullopt;
}

void share(const Call& call, const fs::path& file) {
  PhoneShare::shared().start(file, Store::support() / "phone-qr.png", [call](const Json& result) { call.reply(result); });
}
}  // namespace

void registerPhoneShareOps(ShellContext& ctx) {
  ShellContext* c = &ctx;
  ctx.bridge.add("phoneShare", [c](const Call& call) {
    // A path that may not be shared is treated as no path: the user picks the file.
    if (const std::optional<fs::path> file = shareableFromPage(call.argText("path"))) return share(call, *file);
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->openFiles("Choose the audiobook, video or e-book to send to your phone", "Choose", kShareExts, false,
                         [call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
                           const std::optional<fs::path> file = exportedKindFile(files[0]);
                           if (!file) return call.reply(Json{{"ok", false}, {"reason", "file"}});
                           share(call, *file);
                         });
  });
  ctx.bridge.add("phoneShareStop", [](const Call& call) {
    PhoneShare::shared().stop();
    call.reply(Json{{"ok", true}});
  });
}

}  // namespace ov::shell
