/*
 * Answers two questions about the machine: how many physical cores it has, counted from the
 * topology files under /sys, and whether its processor is 64-bit ARM.
 */
#include "hardware.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace ov {

namespace {
bool readInt(const std::filesystem::path& p, long& out) {
  std::ifstream in(p);
  return static_cast<bool>(in >> out);
}
}  // namespace

int physicalCoreCount() {
  std::set<std::pair<long, long>> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    long pkg = 0, core = 0;
    // Hardware threads of one core report the same pair, so the set keeps one: four processors
    // reading (0,0), (0,1), (0,0), (0,1) count as 2. An entry lacking either file is skipped.
    if (readInt(entry.path() / "topology/physical_package_id", pkg) && readInt(entry.path() / "topology/core_id", core))
      cores.insert({pkg, core});
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool isArm64() {
  struct utsname u {};
  if (uname(&u) != 0) return false;
  return std::string(u.machine) == "aarch64";
}

}  // namespace ov
