#include "room_reverb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace ov {

namespace {

// Freeverb's delay tunings at 44100 Hz, shortened for a small room.
constexpr std::array<int, 8> kCombTuning = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> kAllpassTuning = {556, 441, 341, 225};
constexpr double kRoomScale = 0.55;
constexpr float kFeedback = 0.72f;  // about 0.5 s to fall by 60 dB at these lengths
constexpr float kDamp = 0.35f;
constexpr float kAllpassFeedback = 0.5f;
constexpr float kInputGain = 0.015f;
constexpr float kAntiDenormal = 1e-20f;
// Brings the wet signal of noise to about the dry signal's level.
constexpr float kWetGain = 2.4f;

size_t scaled(int tuning, double sr) {
  return std::max<size_t>(1, size_t(std::lround(double(tuning) * kRoomScale * sr / 44100.0)));
}

}  // namespace

// Every delay line in one allocation, with its read position.
struct SmallRoom::Lines {
  std::vector<float> memory;
  std::array<float*, kCombTuning.size()> comb{};
  std::array<size_t, kCombTuning.size()> combLen{}, combPos{};
  std::array<float, kCombTuning.size()> store{};
  std::array<float*, kAllpassTuning.size()> allpass{};
  std::array<size_t, kAllpassTuning.size()> allpassLen{}, allpassPos{};
};

SmallRoom::SmallRoom(double sr, double wetPercent) {
  const float mix = float(std::clamp(std::isfinite(wetPercent) ? wetPercent : 0.0, 0.0, 100.0) / 100.0);
  if (mix <= 0 || !(sr >= 1 && sr < 1e7)) return;
  mix_ = mix;
  lines_ = std::make_unique<Lines>();
  Lines& l = *lines_;
  size_t total = 0;
  for (size_t i = 0; i < kCombTuning.size(); ++i) total += l.combLen[i] = scaled(kCombTuning[i], sr);
  for (size_t i = 0; i < kAllpassTuning.size(); ++i) total += l.allpassLen[i] = scaled(kAllpassTuning[i], sr);
  l.memory.assign(total, 0.0f);
  float* p = l.memory.data();
  for (size_t i = 0; i < kCombTuning.size(); ++i) p = (l.comb[i] = p) + l.combLen[i];
  for (size_t i = 0; i < kAllpassTuning.size(); ++i) p = (l.allpass[i] = p) + l.allpassLen[i];
}

SmallRoom::SmallRoom(SmallRoom&&) noexcept = default;
SmallRoom& SmallRoom::operator=(SmallRoom&&) noexcept = default;
SmallRoom::~SmallRoom() = default;

void SmallRoom::process(float* x, size_t n) {
  if (!lines_) return;
  Lines& l = *lines_;
  const float mix = mix_;
  constexpr size_t kCombs = kCombTuning.size(), kAllpasses = kAllpassTuning.size();
  for (size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float in = v * kInputGain;
    float wet = 0;
    for (size_t c = 0; c < kCombs; ++c) {
      float* line = l.comb[c];
      const size_t pos = l.combPos[c];
      const float out = line[pos];
      // The decaying loop would otherwise sink into denormal numbers, which are many times
      // slower to compute with; the offset is far below anything audible.
      l.store[c] = out * (1 - kDamp) + l.store[c] * kDamp + kAntiDenormal;
      line[pos] = in + l.store[c] * kFeedback;
      l.combPos[c] = pos + 1 == l.combLen[c] ? 0 : pos + 1;
      wet += out;
    }
    for (size_t a = 0; a < kAllpasses; ++a) {
      float* line = l.allpass[a];
      const size_t pos = l.allpassPos[a];
      const float delayed = line[pos];
      const float out = delayed - wet;
      line[pos] = wet + delayed * kAllpassFeedback;
      l.allpassPos[a] = pos + 1 == l.allpassLen[a] ? 0 : pos + 1;
      wet = out;
    }
    x[i] = v * (1 - mix) + wet * kWetGain * mix;
  }
}

void smallRoom(Samples& samples, double sr, double wetPercent) {
  SmallRoom(sr, wetPercent).process(samples.data(), samples.size());
}

}  // namespace ov
