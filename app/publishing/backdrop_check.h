#pragma once
// The backdrop check of the command line: a still of every design in two video shapes,
// and a motion measure per design that flags sudden jumps between consecutive frames.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ov::publishing {

// The line printed for a design from its frame-to-frame motion values (value k compares
// frame k + 1 with frame k, at 30 frames per second), without the newline.
std::string motionLine(std::string_view design, const std::vector<double>& motion);

// Writes design-16x9.jpg and design-9x16.jpg for every design into folder (created when
// missing; failures to write are silent) and prints one motion line per design to out.
// Always 0, the process's exit status.
int runBackdropCheck(const std::filesystem::path& folder, std::string_view theme, std::ostream& out);

}  // namespace ov::publishing
