#pragma once
// Sizing and placing the main window inside its screen's work area.
#include <optional>

namespace ov::shell {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// With no current frame (a first launch) the window takes 92 % of the area, at most
// 1320 x 860, centred; either way the frame is then clamped into the area.
Rect fitToScreen(const Rect& visible, const std::optional<Rect>& current);

}  // namespace ov::shell
