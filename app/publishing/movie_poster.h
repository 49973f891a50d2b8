#pragma once
// The poster picture of a movie file: the frame shown at a given time, upright as the
// stream's display matrix says, checked for size before decoding and scaled down as
// pictures are.
#include <filesystem>

#include "picture.h"

struct AVFrame;

namespace ov::publishing {

// A decoded frame as a picture, scaled down to at most kMaxPictureSide on its long side.
Picture framePicture(const AVFrame* frame);

// The frame at `at` seconds (the last one when the movie is shorter); empty when the file
// has no decodable video or its frames are too large.
Picture moviePoster(const std::filesystem::path& file, double at = 0.5);

}  // namespace ov::publishing
