#include "app_globals.h"

namespace ov {

// The project version of the build (CMakeLists.txt), the one place it is written.
const std::string kAppVersion = OV_APP_VERSION;

namespace Scan {
const std::vector<std::string> imageExts = {"png", "jpg", "jpeg", "heic", "heif", "tif", "tiff", "bmp", "gif", "webp"};
}  // namespace Scan

namespace {
std::vector<std::string> manuscriptExts() {
  std::vector<std::string> exts = {"txt", "text", "md",  "markdown", "rtf", "rtfd",       "doc",
                                   "docx", "odt", "html", "htm",     "pdf", "epub", "webarchive"};
  exts.insert(exts.end(), Scan::imageExts.begin(), Scan::imageExts.end());
  return exts;
}
}  // namespace

// Defined after Scan::imageExts in this file, so the static initialisation order holds.
const std::vector<std::string> kManuscriptExts = manuscriptExts();

}  // namespace ov
