// Spectral-line removal, low cut, treble control and de-noise on synthetic signals.
#include "post_signals.h"
#include "noise_cleanup.h"

#include <gtest/gtest.h>

using namespace ovfast;
using namespace posttest;

namespace {

// Each cleanup step runs on noise and sines of known level, and its effect is read as the change
// in amplitude at chosen frequencies between the input and the processed copy. Every step is
// checked both ways: the part it should lower goes down by the expected number of decibels, and
// the rest of the spectrum stays put. Inputs that are too short, too quiet or already good enough
// must come back sample for sample equal, as must settings that turn a step off.
constexpr int kSr = 24000;

double db(double ratio) { return 20 * std::log10(ratio); }

TEST(SpectralLines, SteadyToneAbove1500HzIsPulledDown) {
  std::vector<float> x = noise(2 * kSr, 0.05);
  add_sine(x, kSr, 3000, 0.05);
  add_sine(x, kSr, 700, 0.05);
  const std::vector<float> in = x;
  remove_lines(x, kSr, 8);
  // Only the middle second of the two is measured, which keeps the edges of the take out of the
  // result.
  const size_t a = kSr / 2, b = 3 * kSr / 2;
  EXPECT_LT(db(amplitude_at(x, kSr, 3000, a, b) / amplitude_at(in, kSr, 3000, a, b)), -12);
  EXPECT_NEAR(db(amplitude_at(x, kSr, 700, a, b) / amplitude_at(in, kSr, 700, a, b)), 0, 0.1) << "below 1500 Hz";
  EXPECT_NEAR(db(amplitude_at(x, kSr, 5000, a, b) / amplitude_at(in, kSr, 5000, a, b)), 0, 0.5) << "elsewhere";
}

TEST(SpectralLines, LeftAlone) {
  std::vector<float> low = noise(2 * kSr, 0.05);
  add_sine(low, kSr, 1000, 0.05);  // a line, but below 1500 Hz
  std::vector<float> faint = noise(2 * kSr, 0.05);
  add_sine(faint, kSr, 3000, 0.002);  // not 8 dB above its neighbourhood
  // The tone is far above the noise, so a case using it can be left alone only because of its
  // length or its setting.
  auto strong = [](size_t n, int sr) {
    std::vector<float> x = noise(n, 0.05);
    add_sine(x, sr, 3000, 0.3);
    return x;
  };
  struct Case {
    const char *name;
    std::vector<float> x;
    int sr;
    double lines;
  } cases[] = {
      {"1000 Hz tone", low, kSr, 8},
      {"faint tone", faint, kSr, 8},
      {"lines 0", strong(2 * kSr, kSr), kSr, 0},
      {"shorter than 4096", strong(4095, 16000), 16000, 8},
      {"not over a fifth of a second", strong(kSr / 5, kSr), kSr, 8},
  };
  for (Case &c : cases) {
    std::vector<float> y = c.x;
    remove_lines(y, c.sr, c.lines);
    EXPECT_EQ(y, c.x) << c.name;
  }
}

TEST(LowCut, OffsetDecaysAndTheCornerIsTwiceThreeDecibels) {
  std::vector<float> offset(2 * kSr, 0.5f);
  low_cut(offset, kSr, 20);
  EXPECT_LT(std::fabs(offset.back()), 1e-3);
  EXPECT_LT(rms(offset, kSr, 2 * kSr), 1e-3);

  struct Case {
    double hz, want_db;
  } cases[] = {{20, -6.02}, {1000, 0}, {5, -48.3}};
  for (const Case &c : cases) {
    std::vector<float> x(4 * kSr, 0.0f);
    add_sine(x, kSr, c.hz, 0.5);
    low_cut(x, kSr, 20);
    // Measuring from 2 s on skips the settling of the filter, and the two seconds hold whole
    // periods of each test tone.
    EXPECT_NEAR(db(amplitude_at(x, kSr, c.hz, 2 * kSr, 4 * kSr) / 0.5), c.want_db, 0.3) << c.hz;
  }

  const std::vector<float> x = noise(kSr, 0.3);
  // 12000 Hz and above cannot be designed at 24000 Hz: the filter would run away.
  for (double off : {0.0, -20.0, std::nan(""), 12000.0, 15000.0, 1e300}) {
    std::vector<float> y = x;
    low_cut(y, kSr, off);
    EXPECT_EQ(y, x) << off;
  }
  std::vector<float> empty;
  low_cut(empty, kSr, 20);
  EXPECT_TRUE(empty.empty());
}

// Speech-like low band with a 11000 Hz component of the given level in dB.
std::vector<float> toned(double high_db, size_t n = kSr) {
  std::vector<float> x(n, 0.0f);
  add_sine(x, kSr, 500, 0.3);
  add_sine(x, kSr, 1500, 0.1);
  // The level is relative to the 500 Hz tone: -20 dB gives an amplitude of 0.03.
  add_sine(x, kSr, 11000, 0.3 * std::pow(10, high_db / 20));
  return x;
}

TEST(Treble, RatioOfTheBands) {
  // 500 and 1500 Hz carry 0.3² + 0.1² of power; the 11000 Hz tone carries 0.3²·10^(h/10).
  const double low = 0.09 + 0.01;
  for (double h : {-10.0, -20.0, -30.0}) {
    // For h = -10 this is 10·log10(0.009 / 0.1), about -10.5 dB.
    const double want = 10 * std::log10(0.09 * std::pow(10, h / 10) / low);
    EXPECT_NEAR(treble_ratio(toned(h), kSr), want, 0.3) << h;
  }
  // -99 marks a take with nothing to measure: too short, silent, or loud too briefly.
  EXPECT_EQ(treble_ratio(toned(-10, 4095), kSr), -99);
  EXPECT_EQ(treble_ratio(std::vector<float>(kSr, 0.0f), kSr), -99);
  std::vector<float> click(kSr, 0.0f);
  click[100] = 1;
  EXPECT_EQ(treble_ratio(click, kSr), -99) << "loud in fewer than 4 frames";
}

TEST(Treble, CutsTheHighsByTheExcessUpTo14dB) {
  const std::vector<float> x = toned(-10);
  const double ratio = treble_ratio(x, kSr);
  struct Case {
    double treble, want_cut;
  } cases[] = {{ratio - 6, 6}, {ratio - 2, 2}, {-60, 14}, {ratio + 1, 0}};
  for (const Case &c : cases) {
    std::vector<float> y = x;
    treble_control(y, kSr, c.treble);
    const size_t a = kSr / 4, b = 3 * kSr / 4;
    // The shelf reaches its full depth towards the top of the band; 11000 Hz is close.
    EXPECT_NEAR(db(amplitude_at(y, kSr, 11000, a, b) / amplitude_at(x, kSr, 11000, a, b)), -c.want_cut,
                0.15 * c.want_cut + 0.01)
        << c.treble;
    EXPECT_NEAR(db(amplitude_at(y, kSr, 500, a, b) / amplitude_at(x, kSr, 500, a, b)), 0, 0.05) << c.treble;
    if (c.want_cut == 0) {
      EXPECT_EQ(y, x);
    }
  }
}

TEST(Treble, LeftAlone) {
  const std::vector<float> dull = toned(-30), bright_short = toned(0, 4095);
  for (double t : {-99.0, -20.0, -0.5, 0.0}) {
    std::vector<float> y = bright_short;
    treble_control(y, kSr, t);
    EXPECT_EQ(y, bright_short) << "shorter than 4096, treble " << t;
  }
  std::vector<float> y = dull;
  treble_control(y, kSr, -20);
  EXPECT_EQ(y, dull) << "already duller than asked";
  // 12000 samples pass the 4096 limit, so this bright take is spared by its duration alone:
  // exactly half a second is still too short.
  y = toned(0, kSr / 2);
  treble_control(y, kSr, -20);
  EXPECT_EQ(y, toned(0, kSr / 2)) << "not over half a second";
}

TEST(Denoise, LowersTheNoiseFloorAboveOneKilohertzOnly) {
  std::vector<float> x = noise(2 * kSr, 0.02);
  add_sine(x, kSr, 300, 0.2);
  std::vector<float> y = x;
  denoise(y, kSr, 12);
  const size_t a = kSr / 2, b = 3 * kSr / 2;
  EXPECT_NEAR(amplitude_at(y, kSr, 300, a, b) / amplitude_at(x, kSr, 300, a, b), 1.0, 1e-3);
  // Stationary noise sits at its own floor: it is pulled down towards the 12 dB limit.
  for (double hz : {3000.0, 6000.0, 9000.0}) {
    double before = 0, after = 0;
    // The amplitude of noise at one frequency varies widely, so 21 probes across 80 Hz are summed
    // before the ratio is taken.
    for (double d = -40; d <= 40; d += 4) {
      before += amplitude_at(x, kSr, hz + d, a, b);
      after += amplitude_at(y, kSr, hz + d, a, b);
    }
    EXPECT_LT(db(after / before), -6) << hz;
    EXPECT_GT(db(after / before), -12.5) << hz;
  }
}

TEST(Denoise, LeftAlone) {
  std::vector<float> burst(kSr, 0.0f);  // active in fewer than 8 frames
  // 300 samples are 12.5 ms, so few frames see any sound although the take is a full second long.
  const std::vector<float> b = noise(300, 0.3);
  std::copy(b.begin(), b.end(), burst.begin() + 5000);
  struct Case {
    const char *name;
    std::vector<float> x;
    double db;
  } cases[] = {
      {"few active frames", burst, 12},
      {"denoise 0", noise(kSr, 0.1), 0},
      {"not over a fifth of a second", noise(kSr / 5, 0.1), 12},
  };
  for (Case &c : cases) {
    std::vector<float> y = c.x;
    denoise(y, kSr, c.db);
    EXPECT_EQ(y, c.x) << c.name;
  }
}

}  // namespace
