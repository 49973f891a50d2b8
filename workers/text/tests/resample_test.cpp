/*
 * Checks ot::resampleTo16k on synthetic signals: the output length, the level of a constant, and
 * which tones pass or vanish.
 */
#include "resample.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Resample, OutputLengthIsTheFlooredRatio) {
  // The length is in * 16000 / rate, rounded down: 1000 samples at 44100 Hz give 362.8, so 362,
  // and 2 samples give 0.7, so none.
  struct Case {
    int rate;
    size_t in, out;
  } cases[] = {{44100, 44100, 16000}, {44100, 1000, 362}, {48000, 3, 1}, {8000, 5, 10}, {44100, 2, 0}, {22050, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(ot::resampleTo16k(std::vector<float>(c.in, 0.1f), c.rate).size(), c.out) << c.rate << " " << c.in;
}

TEST(Resample, KeepsAConstantSignalExactlyIncludingTheEdges) {
  for (int rate : {8000, 22050, 44100, 48000}) {
    std::vector<float> out = ot::resampleTo16k(std::vector<float>(4000, 0.3f), rate);
    // The first and last samples count too, so the filter must not fade where it lacks neighbours.
    for (float v : out) ASSERT_NEAR(v, 0.3f, 1e-6) << rate;
  }
}

TEST(Resample, FollowsALowToneAndRemovesOneAboveTheNewNyquist) {
  const int rate = 48000;
  std::vector<float> low(48000), high(48000);
  for (size_t i = 0; i < low.size(); ++i) {
    low[i] = static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
    // 12000 Hz lies above the new limit of 8000 Hz; unfiltered, it would fold back to 4000 Hz.
    high[i] = static_cast<float>(std::sin(2 * M_PI * 12000.0 * i / rate));
  }
  std::vector<float> a = ot::resampleTo16k(low, rate), b = ot::resampleTo16k(high, rate);
  ASSERT_EQ(a.size(), 16000u);
  double err = 0, energy = 0;
  // Skips 100 samples at each end, hence the 200 taken off the divisor below.
  for (size_t i = 100; i < a.size() - 100; ++i) {
    err = std::max(err, std::fabs(a[i] - std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    energy += b[i] * b[i];
  }
  EXPECT_LT(err, 0.02);
  EXPECT_LT(energy / (b.size() - 200), 1e-3);  // a full-scale sine would give 0.5
}

}  // namespace
