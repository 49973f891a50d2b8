#include "options.h"

namespace ovw {

bool take_value(int argc, char **argv, int &i, std::string &out) {
  if (i + 1 >= argc) return false;
  out = argv[++i];
  return true;
}

std::optional<std::string> last_value(int argc, char **argv, const std::string &name) {
  std::optional<std::string> found;
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) found = argv[i + 1];
  return found;
}

}  // namespace ovw
