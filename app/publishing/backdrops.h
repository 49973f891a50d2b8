#pragma once
// The moving backgrounds of the video export: procedural designs painted afresh for every
// frame from the time, the frame size and a colour theme. Every random position comes from
// generators with fixed seeds, so a frame depends on its inputs alone.
#include <cairo.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "picture.h"
#include "theme.h"

namespace ov::publishing::Backdrops {

// Design names in the order the page lists them.
const std::vector<std::string>& designs();

// 64-bit linear congruential generator; next() gives 0 … 0.99999 in steps of 0.00001.
struct RNG {
  std::uint64_t s;
  explicit RNG(std::uint64_t seed) : s(seed) {}
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((s >> 33) % 100000) / 100000.0;
  }
};

// Paints the whole w × h frame of the design at time t (seconds). cr is in Cairo's own
// device space (y down); the design flips to y-up itself. level (0…1) moves "pulse" only;
// cover feeds "cover" and may be empty. An unknown design paints "minimal"; a frame smaller
// than one pixel, or a non-finite size or time, paints nothing.
void draw(std::string_view design, const Theme& theme, cairo_t* cr, double w, double h, double t, float level,
          const Picture& cover);

}  // namespace ov::publishing::Backdrops
