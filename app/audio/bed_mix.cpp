// A music or ambience bed looped under the voice, ducked while the voice speaks.
#include <algorithm>
#include <cmath>

#include "dsp.h"

namespace ov::DSP {

namespace {

// Seconds to a sample count; fade lengths come from the page, so nonsense counts as none.
size_t fadeSamples(double seconds, double sr) {
  const double v = seconds * sr;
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
  if (bed.empty() || voice.empty() || !(sr >= 1 && sr < 1e7)) return;
  const float vol = float(std::pow(10.0, volumeDB / 20.0));
  const float duck = float(std::pow(10.0, duckDB / 20.0));
  const size_t fi = fadeSamples(fadeIn, sr), fo = fadeSamples(fadeOut, sr);
  const float attack = float(std::exp(-1.0 / (0.03 * sr)));
  const float release = float(std::exp(-1.0 / (0.45 * sr)));
  const float ducked = vol * duck;

  const size_t n = voice.size();
  float env = 0, g = vol;
  for (size_t i = 0; i < n; ++i) {
    const float t = std::fabs(voice[i]);
    const float k = t > env ? attack : release;
    env = (1 - k) * t + k * env;
    const float target = env > 0.02f ? ducked : vol;
    g = g + (target - g) * 0.0006f;
    double w = fi > 0 && i < fi ? double(i) / double(fi) : 1.0;
    if (fo > 0 && (fo > n || i > n - fo)) w = std::min(w, double(n - i) / double(fo));
    voice[i] = voice[i] + float(w * double(bed[i % bed.size()] * g));
  }
}

}  // namespace ov::DSP
