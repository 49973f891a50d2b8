/*
 * Reduces the argument list to one launch mode and the arguments that belong to it. The tests run
 * from the strongest switch to the weakest and the first that holds decides, so "--shot a.png
 * --selftest" runs the self test.
 */
#include "launch_mode.h"

#include <algorithm>

namespace ov::shell {

Launch chooseLaunch(const std::vector<std::string>& argv) {
  auto find = [&](const char* sw) { return std::find(argv.begin(), argv.end(), sw); };
  // Takes up to the given number of arguments after the switch, whatever they look like: "--shot
  // a.png --help" gives Shot with both "a.png" and "--help".
  auto following = [&](std::vector<std::string>::const_iterator it, std::size_t most) {
    std::vector<std::string> out;
    for (++it; it != argv.end() && out.size() < most; ++it) out.push_back(*it);
    return out;
  };

  if (find("--selftest") != argv.end()) return {LaunchMode::SelfTest, {}};
  // With nothing after the switch the test fails and the later ones still get their turn: "--help
  // --import-dump" ends as Help.
  if (auto it = find("--import-dump"); it != argv.end() && it + 1 != argv.end())
    return {LaunchMode::ImportDump, following(it, 1)};
  if (auto it = find("--backdrops"); it != argv.end() && it + 1 != argv.end())
    return {LaunchMode::Backdrops, following(it, 2)};
  if (auto it = find("--shot"); it != argv.end() && it + 1 != argv.end())
    return {LaunchMode::Shot, following(it, 3)};
  if (find("--help") != argv.end() || find("-h") != argv.end()) return {LaunchMode::Help, {}};
  return {LaunchMode::Normal, {}};
}

std::string usageText() {
  // The arguments shown per switch match the limits of 1, 2 and 3 above; change them together.
  return "Usage: orvane-studio [option] [FILE]\n"
         "Orvane Audiobook Studio: makes audiobooks from manuscripts with local voices.\n"
         "\n"
         "Without an option the studio window opens; a FILE given (a project file, a manuscript)\n"
         "is opened in it, or in the window that already runs.\n"
         "  --selftest                 run the built-in self test; exits with the number of failed checks\n"
         "  --import-dump FILE         print how a manuscript file is read, as JSON\n"
         "  --backdrops FOLDER [THEME] write video backdrop stills into FOLDER\n"
         "  --shot FILE.png [LANG] [THEME]  write a screenshot of the page and quit\n"
         "  --help                     show this text\n"
         "\n"
         "Settings are kept in $XDG_CONFIG_HOME/orvane-studio/settings.json.\n";
}

}  // namespace ov::shell
