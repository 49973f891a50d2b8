#pragma once
// Helpers shared by the sound library tests: a spectral probe and a private support folder.
#include <cmath>
#include <filesystem>
#include <numbers>

#include "audio/sound_lib.h"
#include "platform/files.h"

namespace ov::test {

// Power of one frequency over a stretch of samples (Goertzel), normalised by length.
inline double toneAt(const Samples& s, double hz, size_t from, size_t to, double sr = 44100) {
  const double w = 2 * std::numbers::pi * hz / sr;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = double(s[i]) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double len = double(to - from);
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (len * len);
}

// The frequency with the most power among whole hertz from lo to hi.
inline double strongestHz(const Samples& s, double lo, double hi, size_t from, size_t to) {
  double best = lo, bestPower = -1;
  for (double f = lo; f <= hi; f += 1) {
    const double p = toneAt(s, f, from, to);
    if (p > bestPower) {
      bestPower = p;
      best = f;
    }
  }
  return best;
}

// Points the sound cache at a fresh support folder for the life of the object.
class SoundSupport {
 public:
  SoundSupport() : temp_("sounds-test") {
    const std::filesystem::path root = temp_.path();
    SoundLib::setSupportFolder([root] { return root; });
  }
  ~SoundSupport() { SoundLib::setSupportFolder({}); }
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path sounds() const { return temp_.path() / "sounds"; }

 private:
  TempDir temp_;
};

}  // namespace ov::test
