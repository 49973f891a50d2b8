/*
 * Turns times in seconds into what an export needs: a sample range, a frame rate and count, timed
 * captions and a loudness curve. Caption times are shifted to the clip's start and scaled by the
 * speaking speed, then sorted and trimmed so that neighbours don't overlap. levels() and levelAt()
 * share a rate of 50 values a second.
 */
#include "video_timing.h"

#include <algorithm>
#include <cmath>

namespace ov::publishing::video {

namespace {

constexpr double kCaptionTail = 0.35;
constexpr double kJoinGap = 0.7;

// A sample index for a time, clamped to [0, count] before the conversion.
std::size_t sampleAt(double seconds, std::size_t count, double rate) {
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined.
  const double s = std::floor(seconds * rate);
  if (!(s > 0)) return 0;  // also NaN
  if (s >= static_cast<double>(count)) return count;
  return static_cast<std::size_t>(s);
}

double number(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::optional<ClipRange> clipRange(double clipFrom, double clipTo, std::size_t count, double rate) {
  const std::size_t s0 = sampleAt(std::max(clipFrom, 0.0), count, rate);
  // An end at or before the start means up to the last sample. With 4000 samples at a rate of
  // 1000, 2 s to 5 s gives 2000 to 4000, the end exclusive.
  const std::size_t s1 = clipTo > clipFrom ? std::min(count, sampleAt(clipTo, count, rate)) : count;
  if (s1 <= s0) return std::nullopt;
  return ClipRange{s0, s1};
}

int frameRate(double duration) { return duration > 240 ? 24 : 30; }

long long frameCount(double duration, int fps) {
  // The extra frame is the one at time 0: 10 s at 30 fps gives 301 frames, the last at exactly 10
  // s.
  return static_cast<long long>(std::floor(duration * fps)) + 1;
}

std::vector<VideoMaker::Cap> captions(const Json& captionLines, const std::vector<double>& marks, double c0,
                                      double duration, float speed) {
  std::vector<VideoMaker::Cap> caps;
  if (!captionLines.is_array()) return caps;
  const double j0 = 1.0 / static_cast<double>(std::max(speed, 0.25f));
  for (const Json& line : captionLines) {
    if (!line.is_object()) continue;
    auto item = line.find("item");
    if (item == line.end() || !item->is_number_integer()) continue;
    const long long index = item->get<long long>();
    if (index < 0 || index >= static_cast<long long>(marks.size())) continue;
    const double rate = std::max(number(line, "rate", 1), 0.25);
    // Offsets within a line are divided by both speeds, the mark is not. With a mark of 12, c0 of
    // 10 and speed 2, a line from 0 to 3 runs from 2 to 3.5.
    const double k = marks[static_cast<std::size_t>(index)] - c0;
    const double j = j0 / rate;
    const double start = k + number(line, "b", 0) * j;
    const double end = k + number(line, "e", 1) * j;
    if (!(end > 0 && start < duration)) continue;

    VideoMaker::Cap cap{start, end + kCaptionTail, jsonString(line, "text", ""), {}};
    if (auto words = line.find("words"); words != line.end() && words->is_array()) {
      for (const Json& w : *words) {
        // A malformed word is dropped by itself; the caption keeps its text.
        if (!w.is_array() || w.size() < 3 || !w[0].is_string() || !w[1].is_number() || !w[2].is_number()) continue;
        cap.words.push_back({w[0].get<std::string>(), k + w[1].get<double>() * j, k + w[2].get<double>() * j});
      }
    }
    caps.push_back(std::move(cap));
  }
  std::stable_sort(caps.begin(), caps.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  for (std::size_t i = 0; i + 1 < caps.size(); ++i) {
    const double next = caps[i + 1].start;
    // A caption ending at 3.85 is stretched to a next start of 4.2, cut back to one of 3.5, and
    // left alone if the next starts at 5.
    caps[i].end = next - caps[i].end < kJoinGap ? next : std::min(caps[i].end, next);
  }
  return caps;
}

std::vector<float> levels(const float* clip, std::size_t count, double rate) {
  // At a rate of 24000 one value covers 480 samples. The minimum of 1 keeps the loop advancing at
  // rates below 50.
  const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 50));
  std::vector<float> out;
  out.reserve(count / hop + 1);
  for (std::size_t start = 0; start < count; start += hop) {
    const std::size_t end = std::min(start + hop, count);
    float peak = 0;
    for (std::size_t i = start; i < end; ++i) peak = std::max(peak, std::fabs(clip[i]));
    // A peak of 0.3 becomes 0.66; from about 0.45 upwards the level stays at 1.
    out.push_back(std::min(1.0f, 2.2f * peak));
  }
  return out;
}

float levelAt(const std::vector<float>& levels, double t) {
  // This has to come first, since size() - 1 would wrap around for an empty list.
  if (levels.empty()) return 0;
  const double i = std::floor(50 * t);
  if (!(i > 0)) return levels.front();
  if (i >= static_cast<double>(levels.size() - 1)) return levels.back();
  return levels[static_cast<std::size_t>(i)];
}

}  // namespace ov::publishing::video
