/*
 * Looks up option values in argv by position and bounds thread counts by the processors online.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>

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

int max_threads() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // The lower bound also covers sysconf failing with -1: that gives 8, as 4 processors do.
  return int(std::clamp<long>(online, 8, 1024));
}

int limit_threads(int requested) { return std::min(requested, max_threads()); }

}  // namespace ovw
