#pragma once
// Screenshot mode: the full window and page under fixed preferences, an optional script,
// a picture of the page as PNG, then quit. The user's stored settings are neither read nor
// written.
#include <filesystem>
#include <string>
#include <vector>

namespace ov::shell {

struct ShotSize {
  double width = 1320;
  double height = 840;
};

// OV_SHOT_SIZE: pieces split at "x"; those that read as decimal numbers give the width and
// then the height, the rest falls back to 1320 x 840.
ShotSize parseShotSize(const char* text);
// OV_SHOT_WAIT: seconds as a decimal number, 3 when missing or unreadable.
double parseShotWait(const char* text);

// args: the PNG path, then optionally the language and the theme. The display is open.
// Returns the process's exit status: 0 when the picture was written, 1 otherwise.
int runShot(const std::vector<std::string>& args, const std::filesystem::path& webRoot,
            const std::filesystem::path& settingsFile);

}  // namespace ov::shell
