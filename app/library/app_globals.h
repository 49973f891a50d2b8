#pragma once
// Module globals the shell sets up at start and the library reads.
#include <string>
#include <vector>

namespace ov {

// The application's version, sent to the page, printed by the self test and written into
// project files.
extern const std::string kAppVersion;

// Extensions (lower case, no dot) that count as manuscripts: document kinds first, then the
// page-photo extensions of Scan::imageExts in their order.
extern const std::vector<std::string> kManuscriptExts;

namespace Scan {
// Page-photo extensions, read by OCR.
extern const std::vector<std::string> imageExts;
}  // namespace Scan

}  // namespace ov
