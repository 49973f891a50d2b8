// The shared meter's filters against the standard's published 48 kHz coefficients, and the
// gates on hand-made block levels.
#include "bs1770.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

double meanSquareAt(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

// The shelf's published coefficients are checked where the studio measures (level_test).
TEST(Bs1770, FiltersDesignedFromTheAnalogPrototypeMatchThePublishedOnesAt48k) {
  const bs1770::Biquad pass = bs1770::highPass(48000);
  EXPECT_NEAR(pass.a1, -1.99004745483398, 1e-12);
  EXPECT_NEAR(pass.a2, 0.99007225036621, 1e-12);
  EXPECT_DOUBLE_EQ(pass.b1, -2 * pass.b0);
  EXPECT_DOUBLE_EQ(pass.b2, pass.b0);
  // At another rate the shelf still lifts high frequencies by about 4 dB: the gain at
  // Nyquist, (b0 - b1 + b2) / (1 - a1 + a2), stays close to the prototype's.
  for (double rate : {16000.0, 24000.0, 44100.0}) {
    const bs1770::Biquad s = bs1770::highShelf(rate);
    const double nyquistGainDB = 20 * std::log10((s.b0 - s.b1 + s.b2) / (1 - s.a1 + s.a2));
    EXPECT_NEAR(nyquistGainDB, 4.0, 0.1) << rate;
  }
}

TEST(Bs1770, GatesDropSilenceThenQuietBlocks) {
  struct Case {
    std::vector<double> levels;  // LUFS of each block
    std::optional<double> expected;
  } cases[] = {
      {{-20, -20, -20}, -20},
      {{-20, -20, -80}, -20},  // below the absolute gate
      {{-20, -20, -40}, -20},  // more than 10 LU under the rest
      {{-20, -25}, 10 * std::log10((meanSquareAt(-20) + meanSquareAt(-25)) / 2) - 0.691},
      {{-75, -90}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case &c : cases) {
    std::vector<double> blocks;
    for (double l : c.levels) blocks.push_back(meanSquareAt(l));
    const std::optional<double> got = bs1770::gatedLoudness(blocks);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.levels.size();
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9);
    }
  }
}

}  // namespace
