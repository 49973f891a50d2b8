#pragma once
// Which of the command-line modes runs. The four switches take effect in a fixed order
// whatever their order on the command line; one that lacks its following argument is ignored.
#include <string>
#include <vector>

namespace ov::shell {

enum class LaunchMode { SelfTest, ImportDump, Backdrops, Shot, Help, Normal };

struct Launch {
  LaunchMode mode = LaunchMode::Normal;
  std::vector<std::string> args;  // the switch's following arguments (0 to 3 of them)
};

// argv with the program path first; every argument is compared, the program path included.
Launch chooseLaunch(const std::vector<std::string>& argv);

std::string usageText();

}  // namespace ov::shell
