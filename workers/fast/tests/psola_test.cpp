// Pitch-range PSOLA on synthetic voiced signals.
#include "psola.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace ovfast;

namespace {

// A voice-like buzz: harmonics of f0 with falling amplitudes.
std::vector<float> buzz(size_t n, int sr, double f0, double amp = 0.3) {
  std::vector<float> x(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    phase += 2 * M_PI * f0 / sr;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    x[i] = float(amp * v / 2);
  }
  return x;
}

// Mean pitch of a stretch from its upward zero crossings of the fundamental, after a
// strong low-pass that leaves the first harmonic.
double pitch_of(const std::vector<float> &x, size_t from, size_t to, int sr) {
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

TEST(Psola, LeavesTheBufferAloneWhenThereIsNothingToDo) {
  const int sr = 24000;
  const std::vector<float> voiced = buzz(sr, sr, 150);
  struct Case {
    const char *why;
    std::vector<float> x;
    int sr;
    double r;
  } cases[] = {
      {"factor too close to 1", voiced, sr, 1.004},
      {"rate below 100", voiced, 99, 1.4},
      {"shorter than a quarter second", buzz(sr / 4 - 1, sr, 150), sr, 1.4},
      {"digital silence", std::vector<float>(sr, 0.0f), sr, 1.4},
      {"too few voiced frames", [&] {
         std::vector<float> x(sr, 0.0f);
         std::vector<float> b = buzz(size_t(sr * 0.08), sr, 150);
         std::copy(b.begin(), b.end(), x.begin() + sr / 2);
         return x;
       }(), sr, 1.4},
  };
  for (const Case &c : cases) {
    std::vector<float> y = c.x;
    psola_range(y, c.sr, c.r);
    EXPECT_EQ(y, c.x) << c.why;
  }
}

TEST(Psola, WidensAndNarrowsAroundTheMedianPitch) {
  const int sr = 24000;
  // Half a second low, half a second high: the reference lies between them.
  std::vector<float> x = buzz(sr / 2, sr, 140);
  std::vector<float> hi = buzz(sr / 2, sr, 200);
  x.insert(x.end(), hi.begin(), hi.end());
  const double low0 = pitch_of(x, 2000, 10000, sr), high0 = pitch_of(x, 14000, 22000, sr);

  std::vector<float> wide = x;
  psola_range(wide, sr, 1.4);
  ASSERT_EQ(wide.size(), x.size());
  std::vector<float> narrow = x;
  psola_range(narrow, sr, 0.7);
  ASSERT_EQ(narrow.size(), x.size());

  const double spread0 = high0 / low0;
  const double spread_wide = pitch_of(wide, 14000, 22000, sr) / pitch_of(wide, 2000, 10000, sr);
  const double spread_narrow = pitch_of(narrow, 14000, 22000, sr) / pitch_of(narrow, 2000, 10000, sr);
  EXPECT_GT(spread_wide, spread0 * 1.05);
  EXPECT_LT(spread_narrow, spread0 / 1.05);
  for (float v : wide) ASSERT_TRUE(std::isfinite(v));
}

std::vector<float> sine(size_t n, int sr, double f0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(0.4 * std::sin(2 * M_PI * f0 * double(i) / sr));
  return x;
}

// A clearly voiced stretch at the reference pitch keeps it; one an octave above moves by
// 2^(1 x (1.4 - 1)), about 1.32.
TEST(Psola, ScaleFollowsDistanceFromTheReference) {
  const int sr = 24000;
  // Two voiced regions apart: a jump of an octave inside one region ends its pitch marks.
  std::vector<float> x = sine(size_t(sr) * 2 / 3, sr, 150);
  x.insert(x.end(), size_t(sr) / 16, 0.0f);
  std::vector<float> octave = sine(size_t(sr) / 3, sr, 300);
  x.insert(x.end(), octave.begin(), octave.end());
  std::vector<float> y = x;
  psola_range(y, sr, 1.4);
  const double base0 = pitch_of(x, 3000, 12000, sr), base1 = pitch_of(y, 3000, 12000, sr);
  const double top0 = pitch_of(x, 19500, 24500, sr), top1 = pitch_of(y, 19500, 24500, sr);
  EXPECT_NEAR(base1 / base0, 1.0, 0.01);
  EXPECT_NEAR(top1 / top0, std::pow(2.0, 0.4), 0.04);
}

TEST(Psola, SamplesFarFromVoiceStayBitForBit) {
  const int sr = 24000;
  std::vector<float> x(2 * size_t(sr));
  // A faint hiss in the first half second, a voiced second in the middle.
  uint32_t seed = 1;
  for (size_t i = 0; i < size_t(sr / 2); ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = float(int32_t(seed >> 8) % 1000) * 1e-7f;
  }
  std::vector<float> voiced = buzz(sr, sr, 120);
  std::vector<float> rising = buzz(sr / 2, sr, 180);
  std::copy(voiced.begin(), voiced.end(), x.begin() + sr / 2);
  std::copy(rising.begin(), rising.end(), x.begin() + sr);
  const std::vector<float> before = x;
  psola_range(x, sr, 1.3);
  ASSERT_EQ(x.size(), before.size());
  EXPECT_NE(x, before);
  for (size_t i = 0; i < size_t(sr / 2) - 2000; ++i) ASSERT_EQ(x[i], before[i]) << i;
}

}  // namespace
