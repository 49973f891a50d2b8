#pragma once
// Backdrop and cover pictures from files: the size is checked before decoding, so a huge
// picture cannot exhaust memory; camera orientation is applied; big pictures are scaled down.
#include <filesystem>

#include "picture.h"

namespace ov::publishing {

// Pictures above this many pixels are refused unread.
constexpr long long kMaxPicturePixels = 40'000'000;
// The longest side a loaded picture keeps.
constexpr int kMaxPictureSide = 4096;

// The picture in the file, upright, at most kMaxPictureSide on its long side; empty when the
// file cannot be read or is too large.
Picture loadPicture(const std::filesystem::path& file);

// A clip frame turned upright: displayRotation is the counter-clockwise angle in degrees of
// the stream's display matrix (as av_display_rotation_get reports it); the frame turns by
// the nearest quarter turn that undoes it.
Picture uprightFrame(const Picture& frame, double displayRotation);

}  // namespace ov::publishing
