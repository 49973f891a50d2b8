#pragma once
// JPEG files from drawn frames, written atomically (never a partial file under the name).
#include <cairo.h>

#include <filesystem>

namespace ov::publishing {

// Writes an ARGB32 or RGB24 image surface as a baseline JPEG at quality 1…100 (4:2:0).
// False, with the target untouched, when the surface cannot be read or the file written.
bool writeJpeg(cairo_surface_t* surface, const std::filesystem::path& target, int quality);

}  // namespace ov::publishing
