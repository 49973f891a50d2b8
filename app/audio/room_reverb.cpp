#include "room_reverb.h"

#include <algorithm>
#include <array>
#include <cmath>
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

struct Comb {
  std::vector<float> line;
  size_t pos = 0;
  float store = 0;
  float tick(float in) {
    const float out = line[pos];
    // The decaying loop would otherwise sink into denormal numbers, which are many times
    // slower to compute with; the offset is far below anything audible.
    store = out * (1 - kDamp) + store * kDamp + kAntiDenormal;
    line[pos] = in + store * kFeedback;
    if (++pos == line.size()) pos = 0;
    return out;
  }
};

struct Allpass {
  std::vector<float> line;
  size_t pos = 0;
  float tick(float in) {
    const float delayed = line[pos];
    const float out = delayed - in;
    line[pos] = in + delayed * kAllpassFeedback;
    if (++pos == line.size()) pos = 0;
    return out;
  }
};

size_t scaled(int tuning, double sr) {
  return std::max<size_t>(1, size_t(std::lround(double(tuning) * kRoomScale * sr / 44100.0)));
}

}  // namespace

void smallRoom(Samples& samples, double sr, double wetPercent) {
  const float mix = float(std::clamp(std::isfinite(wetPercent) ? wetPercent : 0.0, 0.0, 100.0) / 100.0);
  if (mix <= 0 || !(sr >= 1 && sr < 1e7)) return;
  std::vector<Comb> combs(kCombTuning.size());
  for (size_t i = 0; i < combs.size(); ++i) combs[i].line.assign(scaled(kCombTuning[i], sr), 0.0f);
  std::vector<Allpass> allpasses(kAllpassTuning.size());
  for (size_t i = 0; i < allpasses.size(); ++i) allpasses[i].line.assign(scaled(kAllpassTuning[i], sr), 0.0f);

  for (float& v : samples) {
    const float in = v * kInputGain;
    float wet = 0;
    for (auto& c : combs) wet += c.tick(in);
    for (auto& a : allpasses) wet = a.tick(wet);
    v = v * (1 - mix) + wet * kWetGain * mix;
  }
}

}  // namespace ov
