// Synthetic signals and measurements for the post-processing tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace posttest {

// Deterministic white noise in [-amp, amp).
inline std::vector<float> noise(size_t n, double amp, uint32_t seed = 1) {
  std::vector<float> x(n);
  uint32_t s = seed;
  for (float &v : x) {
    s = s * 1664525u + 1013904223u;
    v = float(amp * (double(s >> 8) / double(1u << 24) * 2 - 1));
  }
  return x;
}

inline void add_sine(std::vector<float> &x, int sr, double hz, double amp, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < x.size() && i < to; ++i) x[i] += float(amp * std::sin(2 * M_PI * hz * double(i) / sr));
}

// A voice-like buzz whose pitch follows hz(seconds), harmonics falling as 1/h.
template <class Pitch>
std::vector<float> buzz(size_t n, int sr, Pitch hz, double amp = 0.3) {
  std::vector<float> x(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    phase += 2 * M_PI * hz(double(i) / sr) / sr;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    x[i] = float(amp * v / 2);
  }
  return x;
}

// Amplitude of the hz component over [from, to), by projection on a sine and a cosine.
inline double amplitude_at(const std::vector<float> &x, int sr, double hz, size_t from, size_t to) {
  double c = 0, s = 0;
  for (size_t i = from; i < to; ++i) {
    const double ph = 2 * M_PI * hz * double(i) / sr;
    c += x[i] * std::cos(ph);
    s += x[i] * std::sin(ph);
  }
  return 2 * std::hypot(c, s) / double(to - from);
}

inline double rms(const std::vector<float> &x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

// Mean pitch of a stretch from the upward zero crossings of its fundamental, after a
// strong low-pass that leaves the first harmonic.
inline double pitch_of(const std::vector<float> &x, size_t from, size_t to, int sr) {
  std::vector<double> y(x.begin() + long(from), x.begin() + long(to));
  const double a = std::exp(-2 * M_PI * 250.0 / sr);
  for (int pass = 0; pass < 4; ++pass) {
    double s = 0;
    for (double &v : y) v = s = (1 - a) * v + a * s;
  }
  std::vector<double> ups;
  for (size_t i = 1; i < y.size(); ++i)
    if (y[i - 1] < 0 && y[i] >= 0) ups.push_back(double(i) - y[i] / (y[i] - y[i - 1]));
  if (ups.size() < 3) return 0;
  return sr * double(ups.size() - 1) / (ups.back() - ups.front());
}

}  // namespace posttest
