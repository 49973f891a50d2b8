#include "import_dump.h"

#include <filesystem>

#include "manuscript.h"

namespace ov {

int runImportDump(const std::string& path, std::ostream& out) {
  Json result;
  try {
    result = Manuscript::read(std::filesystem::absolute(path));
  } catch (...) {
    result = Json{{"error", "unreadable"}};
  }
  std::string text;
  try {
    text = toJson(result);
  } catch (...) {
    return 0;  // nothing is printed for a result that cannot be serialised
  }
  out << text;
  out.flush();
  return 0;
}

}  // namespace ov
