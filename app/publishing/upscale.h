#pragma once
// A picture doubled in both directions onto an image surface, bilinear with the picture's edge
// pixels carried on beyond it (the result of Cairo's bilinear filter with a padded pattern),
// composited over what the surface holds. Much faster than the general scaler for the one scale
// the half-size backdrops need.
#include <cairo.h>

namespace ov::publishing {

// False, drawing nothing, unless both are ARGB32 image surfaces and `to` is exactly twice the
// size of `from`.
bool upscaleTwice(cairo_surface_t* from, cairo_surface_t* to);

}  // namespace ov::publishing
