/*
 * Picks a starting frame, trims its size to the area, then shifts it inside; the far-edge limits
 * need the trimmed size.
 */
#include "window_fit.h"

#include <algorithm>

namespace ov::shell {

Rect fitToScreen(const Rect& v, const std::optional<Rect>& current) {
  Rect f;
  if (!current) {
    // A 1920 x 1080 area at 0, 0 gives 1320 x 860 at 300, 110.
    f.w = std::min(0.92 * v.w, 1320.0);
    f.h = std::min(0.92 * v.h, 860.0);
    f.x = v.x + v.w / 2 - f.w / 2;
    f.y = v.y + v.h / 2 - f.h / 2;
  } else {
    f = *current;
  }
  f.w = std::min(f.w, v.w);
  f.h = std::min(f.h, v.h);
  f.x = std::min(v.x + v.w - f.w, std::max(f.x, v.x));
  f.y = std::min(v.y + v.h - f.h, std::max(f.y, v.y));
  return f;
}

}  // namespace ov::shell
