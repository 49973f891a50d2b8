#pragma once
// Backdrop and cover pictures from files: the size is checked before decoding, so a huge
// picture cannot exhaust memory; camera orientation is applied; big pictures are scaled down.
#include <cstdint>
#include <filesystem>

#include "picture.h"

namespace ov::publishing {

// Pictures above this many pixels are refused unread.
constexpr long long kMaxPicturePixels = 40'000'000;
// The longest side a loaded picture keeps.
constexpr int kMaxPictureSide = 4096;

// Whether file is a regular file that can be opened. Pictures and movies are read only then:
// opening a FIFO waits for a writer, for ever if none comes.
bool isReadableFile(const std::filesystem::path& file);

// The picture in the file, upright, at most kMaxPictureSide on its long side; empty when the
// file cannot be read or is too large.
Picture loadPicture(const std::filesystem::path& file);

// How a clip's stored frames are to be shown: the nearest quarter turn, mirrored or not, of
// the stream's display matrix. A stored pixel (x, y) shows at (a·x + c·y, b·x + d·y), moved
// back into view; the identity shows the frame as stored.
struct FrameTurn {
  int a = 1, b = 0, c = 0, d = 1;
  bool operator==(const FrameTurn&) const = default;
};

// The turn of a display matrix (nine 16.16 and 2.30 fixed-point numbers, as FFmpeg keeps it);
// the identity for none or for a degenerate one.
FrameTurn frameTurn(const int32_t* displayMatrix);

// A clip frame as it is meant to be seen.
Picture uprightFrame(const Picture& frame, FrameTurn turn);

}  // namespace ov::publishing
