#pragma once
// The timing of a video export: which samples of the chapter the clip takes, the frame rate
// and count, the captions timed from the take marks, and the audio level track.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/json.h"
#include "video_maker.h"

namespace ov::publishing::video {

// Samples [s0, s1) of the chapter.
struct ClipRange {
  std::size_t s0 = 0, s1 = 0;
};

// The clip of a chapter of `count` samples at `rate`; none when it would be empty. Times are
// clamped to the chapter as doubles, so huge or negative values cannot overflow.
std::optional<ClipRange> clipRange(double clipFrom, double clipTo, std::size_t count, double rate);

// 24 frames per second above 240 s, else 30.
int frameRate(double duration);
// Frames 0 … ⌊duration·fps⌋, frame k shown at k / fps.
long long frameCount(double duration, int fps);

// The captions of the job's "captionLines" in clip seconds: marks are the take starts in the
// chapter, c0 the clip start, duration the clip length, speed the book's speaking speed.
std::vector<VideoMaker::Cap> captions(const Json& captionLines, const std::vector<double>& marks, double c0,
                                      double duration, float speed);

// 50 levels per second: min(1, 2.2 × the peak of each window).
std::vector<float> levels(const float* clip, std::size_t count, double rate);
float levelAt(const std::vector<float>& levels, double t);

}  // namespace ov::publishing::video
