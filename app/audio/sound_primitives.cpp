// The building blocks of the sound recipes. The recipes must come out the same on every run,
// so each step keeps the exact mix of 64-bit and 32-bit arithmetic and the order of draws.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "audio/sound_lib.h"

namespace ov::SoundLib {

namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
}  // namespace

float Rng::f() {
  // The multiplication is meant to wrap at 64 bits, which is defined for unsigned values and is
  // the generator's modulus.
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  // The low bits of such a generator repeat after short periods, so 11 are dropped first. A
  // remainder of 1500000 becomes 0.5; all remainders are below 2^24 and convert to float exactly.
  const uint64_t r = (s >> 11) % 2000000ULL;
  return float(r) / 1000000.0f - 1.0f;
}

// The output moves toward x by the share c of the distance. It is also the state, and a caller can
// read it between runs, as wind() does with its gust.
float LP::run(float x, float c) {
  y = (x - y) * c + y;
  return y;
}

// Only the coefficients change, already divided by e; the history stays, so a running filter can
// be retuned. q must not be zero.
void BP::set(double f, double q) {
  const double w = kTwoPi * f / sr;
  const double alpha = std::sin(w) / (2 * q);
  const double e = 1 + alpha;
  b0 = float(alpha / e);
  b2 = float(-alpha / e);
  a1 = float(-2 * std::cos(w) / e);
  a2 = float((1 - alpha) / e);
}

float BP::run(float x) {
  const float y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
  // The older value has to be shifted before the newer one is overwritten, or both delays would
  // hold the same sample.
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

// Gives the share LP::run() takes per sample: 0 at 0 Hz, nearing 1 as the frequency grows, and
// about 0.51 at 5000 Hz.
float coef(double f) { return float(1 - std::exp(-kTwoPi * f / sr)); }

// Fractions of a sample are cut toward zero. The check comes before the conversion because casting
// a double outside the range of int64_t is undefined.
int64_t n(double secs) {
  const double v = secs * sr;
  // No recipe comes near these; a length past them is a programming error.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) std::abort();
  return int64_t(v);
}

// Note 69 is 440 Hz, and every 12 notes double the frequency, so 81 gives 880 Hz.
double hz(double midi) { return 440 * std::pow(2.0, (midi - 69) / 12); }

void add(Samples& target, const Samples& part, double at, float gain) {
  const int64_t c = n(at);
  if (c < 0 && !part.empty()) std::abort();
  const size_t start = size_t(std::max<int64_t>(c, 0));
  // The target grows with zeros and what it holds is kept, so parts can be added in any order and
  // may overlap. An empty part placed past the end still lengthens the target up to its start.
  if (target.size() < start + part.size()) target.resize(start + part.size(), 0.0f);
  for (size_t i = 0; i < part.size(); ++i) target[start + i] = part[i] * gain + target[start + i];
}

float env(int64_t i, int64_t len, double att, double rel) {
  const int64_t a = n(att);
  const int64_t r = n(rel);
  if (i < a) return float(i) / float(std::max<int64_t>(a, 1));
  // The release counts back from the end: the value is still 1 at len - r and reaches 0 at len.
  // The lower bound of 1 on both divisors avoids dividing by zero.
  if (i <= len - r) return 1;
  return std::max(float(len - i) / float(std::max<int64_t>(r, 1)), 0.0f);
}

Samples pad(const std::vector<double>& notes, double secs, double cutoff, Rng& rng) {
  const int64_t len = n(secs);
  Samples out(size_t(std::max<int64_t>(len, 0)), 0.0f);
  const float c = float(1 - std::exp(-kTwoPi * cutoff / sr));
  // The envelope's attack and release, as env() would compute them for 0.3 and 0.35 of secs.
  const int64_t att = int64_t(secs * 0.3 * sr);
  const int64_t rel = int64_t(secs * 0.35 * sr);
  for (double m : notes) {
    // Each note is three saws a few hundredths of a semitone apart, whose slow beating thickens
    // the sound.
    for (double detune : {-0.07, 0.0, 0.06}) {
      // The starting phase is random, mapped from [-1, 1) to [0, 1). This is one draw per voice,
      // so a three-note pad takes nine draws whatever its length.
      double p = double(rng.f() + 1.0f) * 0.5;
      const double inc = hz(m + detune) / sr;
      float a = 0, b = 0;
      for (int64_t k = 0; k < len; ++k) {
        p = p + inc;
        if (p >= 1) p = p - 1;
        const float saw = float(2 * p - 1);
        a = (saw - a) * c + a;
        // A second pass with the same coefficient steepens the low-pass, softening the saw's upper
        // harmonics further.
        b = (a - b) * c + b;
        float v = 0.06f * b;
        if (k < att)
          v = v * (float(k) / float(att));
        else if (k > len - rel)
          v = v * std::max(float(len - k) / float(std::max<int64_t>(rel, 1)), 0.0f);
        out[size_t(k)] += v;
      }
    }
  }
  return out;
}

Samples sine(double f, double secs, double decay, float amp, double sweep) {
  const int64_t len = n(secs);
  Samples out(static_cast<size_t>(std::max<int64_t>(len, 0)));
  double phi = 0;
  for (int64_t i = 0; i < len; ++i) {
    const double t = double(i) / sr;
    // The phase, in cycles, sums the momentary frequency f + t * sweep, so a sweep bends the pitch
    // without jumps in the wave. With f = 150 and sweep = -200 the frequency is 130 Hz after 0.1
    // s.
    phi = (t * sweep + f) / sr + phi;
    const double s = std::sin(kTwoPi * phi);
    const double e = std::exp(-t / decay);
    // The first 40 samples, about 0.9 ms, ramp up from zero so that the tone does not start with a
    // click.
    const float fade = float(std::min(double(i) / 40, 1.0));
    out[size_t(i)] = fade * float(e * s) * amp;
  }
  return out;
}

Samples bell(double f, double secs, double decay, bool box) {
  struct Partial {
    double ratio, decay;
    float level;
  };
  static const std::vector<Partial> kBox = {{1, 1, 1}, {2, 0.6, 0.35f}, {3, 0.4, 0.15f}, {4.2, 0.25, 0.08f}};
  static const std::vector<Partial> kBell = {
      {1, 1, 1}, {2, 0.7, 0.6f}, {2.76, 0.5, 0.45f}, {5.4, 0.3, 0.25f}, {8.93, 0.2, 0.12f}};
  const int64_t len = n(secs);
  if (len <= 0) return {};
  Samples out(size_t(len), 0.0f);
  for (const Partial& p : box ? kBox : kBell) {
    // A partial's decay is a share of the bell's, so high ones fade first: for 880 Hz and 2.2 s,
    // the ratio 5.4 gives 4752 Hz and 0.66 s. Each rendering has the same length as out, which the
    // inner loop relies on.
    const Samples s = sine(f * p.ratio, secs, decay * p.decay, p.level, 0);
    for (size_t j = 0; j < out.size(); ++j) out[j] = out[j] + s[j];
  }
  // The partial levels add up to 2.42 for the bell and 1.58 for the box, so this keeps the sum
  // below 1.
  for (float& v : out) v *= 0.3f;
  return out;
}

Samples pluck(double f, double secs, float bright, Rng& rng) {
  const double period = sr / f;
  // A plucked string as a noise-filled delay line whose length sets the pitch: 44100 / 440 gives
  // 100 samples. An unusable period falls back to 2, the shortest line that still has a neighbour
  // to average with.
  const int64_t p = std::isfinite(period) && period < 1e9 ? int64_t(period) : 2;
  const size_t b = p < 3 ? 2 : size_t(p);
  std::vector<float> line(b);
  for (float& v : line) v = rng.f();
  const int64_t len = n(secs);
  if (len <= 0) return {};
  // A brighter string averages less with its neighbour: bright 0.7 gives 0.185 and 0.3 gives
  // 0.365. More averaging removes the high partials faster.
  const float g = bright * -0.45f + 0.5f;
  Samples out(static_cast<size_t>(len));
  size_t pos = 0;
  for (size_t j = 0; j < out.size(); ++j) {
    const float v = line[pos];
    const size_t q = (pos + 1) % b;
    // Each round trip smooths the line and loses 0.4 %, so the noise settles into a fading tone.
    line[pos] = (line[q] * g + v * (1 - g)) * 0.996f;
    out[j] = v;
    pos = q;
  }
  for (float& v : out) v *= 0.5f;
  return out;
}

Samples noiseBurst(double secs, double decay, double lowHz, double highHz, Rng& rng) {
  const int64_t len = n(secs);
  if (len <= 0) return {};
  const float ch = float(1 - std::exp(-kTwoPi * highHz / sr));
  const float cl = float(1 - std::exp(-kTwoPi * lowHz / sr));
  float a = 0, b = 0;
  Samples out(static_cast<size_t>(len));
  for (int64_t i = 0; i < len; ++i) {
    const float x = rng.f();
    const double e = std::exp(-(double(i) / sr) / decay);
    a = (x - a) * ch + a;
    b = (a - b) * cl + b;
    // The difference of the two low-passes keeps the band between lowHz and highHz. The envelope
    // is 1 at the first sample, so a caller wanting a soft start ramps the result itself.
    out[size_t(i)] = float(e) * (a - b);
  }
  return out;
}

Samples reverb(const Samples& x, float mix, double size) {
  Samples wet(x.size(), 0.0f);
  auto ringLength = [](double samples) { return size_t(std::max(samples, 1.0)); };
  for (double comb : {1557.0, 1617.0, 1491.0, 1422.0}) {
    // Only the combs scale with size: 1557 * 1.3 is cut to 2024 samples. The bound of one sample
    // keeps a tiny size from giving an empty ring.
    std::vector<float> ring(ringLength(std::trunc(comb * size)), 0.0f);
    float d = 0;
    size_t pos = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      const float u = ring[pos];
      d = d * 0.2f + u * 0.8f;
      // The slot is read before it is written, so the echo returns after one full ring. The
      // damping filter passes a steady level unchanged, and the factor 0.84 makes the loop die
      // away.
      ring[pos] = d * 0.84f + x[j];
      wet[j] = u * 0.25f + wet[j];
      if (++pos == ring.size()) pos = 0;
    }
  }
  for (size_t length : {size_t(225), size_t(556)}) {
    std::vector<float> ring(length, 0.0f);
    size_t pos = 0;
    // The wet signal is rewritten in place, so the second allpass works on the output of the
    // first. Both smear the echoes in time.
    for (float& v : wet) {
      const float in = v;
      const float u = ring[pos];
      ring[pos] = u * 0.5f + in;
      v = u - in;
      if (++pos == ring.size()) pos = 0;
    }
  }
  Samples out(x.size());
  for (size_t j = 0; j < x.size(); ++j) out[j] = wet[j] * mix + x[j] * (1 - mix);
  return out;
}

Samples loop(const Samples& x, double fade) {
  const int64_t a = n(fade);
  const size_t len = x.size();
  // The faded head and tail must not overlap; a sound too short for that, or a fade of no samples,
  // comes back unchanged.
  if (a <= 0 || 2 * uint64_t(a) >= len) return x;
  const size_t af = size_t(a);
  Samples out(x.begin(), x.end() - std::ptrdiff_t(af));
  for (size_t g = 0; g < af; ++g) {
    const float w = float(g) / float(af);
    // At g = 0 this is x[len - af], the sample that followed the last one kept, so the jump from
    // end to start continues the original sound. The blend then moves over to the beginning by the
    // end of the fade.
    out[g] = (1 - w) * x[len - af + g] + w * x[g];
  }
  return out;
}

}  // namespace ov::SoundLib
