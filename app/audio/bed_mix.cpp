// A music or ambience bed looped under the voice, ducked while the voice speaks.
#include <algorithm>
#include <cmath>

#include "dsp.h"

namespace ov::DSP {

namespace {

// Seconds to a sample count; fade lengths come from the page, so nonsense counts as none.
size_t fadeSamples(double seconds, double sr) {
  const double v = seconds * sr;
  // NaN and negative values fail the comparison and give 0; the upper bound keeps the cast to
  // size_t defined.
  return v >= 1 && v < 9.0e15 ? size_t(v) : 0;
}

}  // namespace

Samples mixBed(const Samples& voice, const Samples& bed, double sr, double volumeDB, double duckDB,
               double fadeIn, double fadeOut) {
  Samples out = voice;
  mixBedInPlace(out, bed, sr, volumeDB, duckDB, fadeIn, fadeOut);
  return out;
}

void mixBedInPlace(Samples& voice, const Samples& bed, double sr, double volumeDB, double duckDB,
                   double fadeIn, double fadeOut) {
  BedMixer(bed, sr, volumeDB, duckDB, fadeIn, fadeOut).process(voice.data(), voice.size(), voice.size());
}

BedMixer::BedMixer(const Samples& bed, double sr, double volumeDB, double duckDB, double fadeIn, double fadeOut)
    : bed_(bed) {
  if (bed.empty() || !(sr >= 1 && sr < 1e7)) return;
  active_ = true;
  vol_ = float(std::pow(10.0, volumeDB / 20.0));
  const float duck = float(std::pow(10.0, duckDB / 20.0));
  fi_ = fadeSamples(fadeIn, sr);
  fo_ = fadeSamples(fadeOut, sr);
  // One-pole smoothing with time constants of 30 ms up and 450 ms down: at 48000 Hz, 1440 and
  // 21600 samples to close about 63% of a gap.
  attack_ = float(std::exp(-1.0 / (0.03 * sr)));
  release_ = float(std::exp(-1.0 / (0.45 * sr)));
  ducked_ = vol_ * duck;
  g_ = vol_;
}

// Carries envelope, gain and positions over to the next call, so blocks must come in order. n is
// the whole length, or 0 while unknown, which leaves out the fade-out.
void BedMixer::process(float* voice, size_t count, size_t n) {
  if (!active_) return;
  const float vol = vol_, ducked = ducked_, attack = attack_, release = release_;
  const size_t fi = fi_, fo = fo_, bedSize = bed_.size();
  const float* bed = bed_.data();
  float env = env_, g = g_;
  size_t b = bedPos_;
  const size_t first = pos_;
  for (size_t j = 0; j < count; ++j) {
    const size_t i = first + j;
    const float t = std::fabs(voice[j]);
    const float k = t > env ? attack : release;
    env = (1 - k) * t + k * env;
    const float target = env > 0.02f ? ducked : vol;
    // The gain closes 0.06% of the gap per sample, so crossing the threshold makes no sudden step
    // in level.
    g = g + (target - g) * 0.0006f;
    double w = fi > 0 && i < fi ? double(i) / double(fi) : 1.0;
    // Testing fo > n first keeps the unsigned n - fo from wrapping. With n = 1000 and fo = 200,
    // sample 900 gets at most 100 / 200 = 0.5.
    if (n > 0 && fo > 0 && (fo > n || i > n - fo)) w = std::min(w, double(n - i) / double(fo));
    voice[j] = voice[j] + float(w * double(bed[b] * g));
    if (++b == bedSize) b = 0;
  }
  env_ = env;
  g_ = g;
  bedPos_ = b;
  pos_ = first + count;
}

}  // namespace ov::DSP
