// Loudness meter, limiter and gain.
#include <gtest/gtest.h>

#include <ebur128.h>

#include "audio/dsp.h"
#include "bs1770.h"
#include "platform/files.h"
#include "test_audio.h"

namespace ov {
namespace {

TEST(LoudnessTest, FullScaleSineAtBothRates) {
  for (double sr : {44100.0, 48000.0}) {
    EXPECT_NEAR(DSP::loudness(test::sine(1000, 1.0, 2.0, sr), sr), -3.05, 0.01) << sr;
  }
}

TEST(LoudnessTest, KWeightingShelfAt48k) {
  const DSP::Coeffs c = DSP::highShelf(48000);
  EXPECT_NEAR(c.b0, 1.5351248595869702, 1e-14);
  EXPECT_NEAR(c.b1, -2.6916961894063807, 1e-14);
  EXPECT_NEAR(c.b2, 1.19839281085285, 1e-14);
  EXPECT_NEAR(c.a1, -1.6906592931824103, 1e-14);
  EXPECT_NEAR(c.a2, 0.7324807742158501, 1e-14);
  // The high-pass numerator is scaled by a0 as well: b = (1, -2, 1) / a0.
  const DSP::Coeffs h = DSP::highPass(48000);
  EXPECT_DOUBLE_EQ(h.b1, -2 * h.b0);
  EXPECT_DOUBLE_EQ(h.b2, h.b0);
  EXPECT_LT(h.b0, 1.0);
}

TEST(LoudnessTest, IsTheMeanSquareOfTheTwoWeightingStages) {
  // Below one block the measure is ungated, so it shows the weighting exactly: the shelf,
  // then the high-pass, each through the biquad with 32-bit results.
  const double sr = 44100;
  Samples x(size_t(0.3 * sr));
  uint32_t seed = 7;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = float(seed >> 8) / float(1 << 24) - 0.5f;
  }
  const Samples w = DSP::biquad(DSP::biquad(x, DSP::highShelf(sr)), DSP::highPass(sr));
  double sum = 0;
  for (float v : w) sum += double(v) * double(v);
  const float m = float(sum / double(w.size()));
  EXPECT_DOUBLE_EQ(DSP::loudness(x, sr), 10 * std::log10(double(m)) - 0.691);
}

TEST(LoudnessTest, SilenceAndShortBuffers) {
  const double sr = 44100;
  // Gated: every block under the absolute gate.
  EXPECT_EQ(DSP::loudness(Samples(size_t(sr * 3), 0.0f), sr), -70.0);
  // One block or less: measured ungated over the whole buffer, floored at 1e-12.
  EXPECT_NEAR(DSP::loudness(Samples(size_t(0.4 * sr), 0.0f), sr), -120.691, 1e-3);
  const Samples shortTone = test::sine(1000, 1.0, 0.4, sr);
  EXPECT_NEAR(DSP::loudness(shortTone, sr), -3.05, 0.05);
}

TEST(LoudnessTest, RelativeGateIgnoresQuietStretches) {
  const double sr = 48000;
  // A stretch 40 dB down is above the absolute gate but below the relative one: the
  // result matches the same tone followed by digital silence, which the absolute gate drops.
  Samples withQuiet = test::sine(1000, 0.5, 3.0, sr);
  Samples withSilence = withQuiet;
  const Samples quiet = test::sine(1000, 0.5 * 0.01, 3.0, sr);
  withQuiet.insert(withQuiet.end(), quiet.begin(), quiet.end());
  withSilence.resize(withQuiet.size(), 0.0f);
  EXPECT_NEAR(DSP::loudness(withQuiet, sr), DSP::loudness(withSilence, sr), 0.01);
  EXPECT_NEAR(DSP::loudness(Samples(quiet.begin(), quiet.end()), sr), -49.1, 0.05);
}

TEST(LoudnessTest, BiquadStartsFromZeroState) {
  const Samples x = test::sine(300, 0.5, 0.05, 44100);
  const DSP::Coeffs c = DSP::highPass(44100);
  const Samples whole = DSP::biquad(x, c);
  const Samples secondHalf = DSP::biquad(Samples(x.begin() + 1000, x.end()), c);
  EXPECT_EQ(whole.size(), x.size());
  EXPECT_NE(secondHalf[0], whole[1000]);
  EXPECT_TRUE(DSP::biquad({}, c).empty());
}

// Real speech, measured by libebur128 as an independent reference.
TEST(LoudnessTest, AgreesWithLibebur128OnSpeech) {
  TempDir dir("loudness-test");
  const fs::path wav = dir.path() / "speech.wav";
  ASSERT_TRUE(test::speak(wav, "The old lighthouse keeper climbed the stairs every evening, "
                               "counting each step, and lit the lamp before the storm arrived."));
  for (double sr : {44100.0, 48000.0}) {
    const Samples speech = AudioIO::read(wav, sr);
    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(sr), EBUR128_MODE_I);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(st, speech.data(), speech.size()), EBUR128_SUCCESS);
    double reference = 0;
    ASSERT_EQ(ebur128_loudness_global(st, &reference), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    EXPECT_NEAR(DSP::loudness(speech, sr), reference, 0.05) << sr;
  }
}

TEST(LimiterTest, HoldsTheCeiling) {
  const double sr = 44100;
  const float ceiling = float(std::pow(10.0, -3.0 / 20.0));
  Samples s = test::sine(220, 1.0, 1.0, sr);
  for (size_t i = 20000; i < 20100; ++i) s[i] *= 1.6f;  // a burst beyond full scale
  DSP::limit(s, sr, -3);
  EXPECT_LE(test::peakOf(s), ceiling);
  EXPECT_EQ(ceiling, 0.7079457843841379f);
  EXPECT_GT(test::peakOf(s), 0.99f * ceiling);
}

TEST(LimiterTest, LooksAheadFiveMilliseconds) {
  // A lone peak: the gain starts to fall exactly one window (220 samples at 44100 Hz)
  // before it, and not a sample earlier.
  const double sr = 44100;
  const size_t window = 220, at = 5000;
  Samples s(10000, 0.5f);
  s[at] = 1.0f;
  DSP::limit(s, sr, -3);
  EXPECT_EQ(s[at - window - 1], 0.5f);
  EXPECT_LT(s[at - window], 0.5f);
  EXPECT_LT(s[at - window / 2], s[at - window]);
  EXPECT_LE(s[at], 0.7079457843841379f);
}

TEST(LimiterTest, BelowTheCeilingIsUntouched) {
  const double sr = 44100;
  const Samples quiet = test::sine(440, 0.7, 0.5, sr);
  Samples s = quiet;
  DSP::limit(s, sr, -3);
  EXPECT_EQ(s, quiet);
  Samples empty;
  DSP::limit(empty, sr, -3);
  EXPECT_TRUE(empty.empty());
  // Below 400 Hz the window is one sample; the ceiling still holds.
  Samples slow = {0.9f, -1.0f, 0.2f, 1.2f};
  DSP::limit(slow, 300, -6);
  EXPECT_LE(test::peakOf(slow), float(std::pow(10.0, -6.0 / 20.0)));
}

// The meter and the limiter run in one pass over long chapters without chapter-long work
// buffers; a book's levels must stay exactly what the plain forms below (every weighted
// sample, need and minimum computed first) give, down to the last bit.
double plainLoudness(const Samples& x, double sr) {
  const Samples w = DSP::biquad(DSP::biquad(x, DSP::highShelf(sr)), DSP::highPass(sr));
  const size_t block = 0.4 * sr >= 1 && 0.4 * sr < double(x.size()) ? size_t(0.4 * sr) : 0;
  const size_t hop = size_t(0.1 * sr);
  const auto meanSquare = [&](size_t from, size_t n) {
    double sum = 0;
    for (size_t i = from; i < from + n; ++i) sum += double(w[i]) * double(w[i]);
    return float(sum / double(n));
  };
  if (block == 0) return bs1770::blockLoudness(std::max(x.empty() ? 0.0f : meanSquare(0, x.size()), 1e-12f));
  std::vector<double> blocks;
  for (size_t start = 0; start + block <= x.size(); start += hop) blocks.push_back(meanSquare(start, block));
  return bs1770::gatedLoudness(blocks).value_or(-70.0);
}

void plainLimit(Samples& x, double sr, double ceilingDB) {
  const size_t n = x.size();
  const float c = float(std::pow(10.0, ceilingDB / 20.0));
  const size_t w = 0.005 * sr >= 1 ? size_t(0.005 * sr) : 1;
  const float release = float(std::exp(-1.0 / (0.08 * sr)));
  std::vector<float> need(n), low(n);
  for (size_t i = 0; i < n; ++i) need[i] = std::fabs(x[i]) > c ? c / std::fabs(x[i]) : 1.0f;
  for (size_t i = 0; i < n; ++i) {
    float m = need[i];
    // Within the first window the look-ahead sees samples from w on only, as it always has.
    for (size_t k = std::max(i + 1, w); k <= i + w && k < n; ++k) m = std::min(m, need[k]);
    low[i] = m;
  }
  double sum = double(w);
  float g = 1.0f;
  for (size_t j = 0; j < n; ++j) {
    sum += double(low[j]) - (j >= w ? double(low[j - w]) : 1.0);
    const float v = std::min(need[j], float(sum / double(w)));
    g = v < g ? v : v - (v - g) * release;
    x[j] *= g;
    if (std::fabs(x[j]) > c) x[j] = x[j] > 0 ? c : -c;
  }
}

TEST(LevelsTest, OnePassMeterAndLimiterMatchThePlainFormsBitForBit) {
  struct Case {
    const char* name;
    double sr;
    Samples x;
  };
  Samples bursts = test::sine(180, 0.6, 3.0, 44100);
  uint32_t seed = 3;
  for (size_t i = 0; i < bursts.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    if ((i / 3000) % 7 == 0) bursts[i] += 1.5f * (float(seed >> 8) / float(1 << 24) - 0.5f);  // loud noise
    if ((i / 20000) % 5 == 4) bursts[i] = 0;                                                   // pauses
  }
  Samples rising(70000);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = float(std::sin(double(i) * 0.05) * double(i) / 30000.0);
  const std::vector<Case> cases = {
      {"speech-like with bursts and pauses", 44100, bursts},
      {"a rising sine beyond full scale at 48 kHz", 48000, rising},
      {"shorter than a block", 44100, test::sine(300, 1.3, 0.2, 44100)},
      {"shorter than the look-ahead", 44100, Samples{0.2f, 1.5f, -2.0f, 0.1f}},
      {"silence", 24000, Samples(24000, 0.0f)},
  };
  for (const Case& c : cases) {
    const double ours = DSP::loudness(c.x, c.sr), plain = plainLoudness(c.x, c.sr);
    EXPECT_EQ(ours, plain) << c.name;
    for (double ceiling : {-3.0, -1.0}) {
      Samples a = c.x, b = c.x;
      DSP::limit(a, c.sr, ceiling);
      plainLimit(b, c.sr, ceiling);
      EXPECT_TRUE(a == b) << c.name << " at " << ceiling << " dB";
    }
  }
}

TEST(GainTest, DecibelsToAFactor) {
  Samples s = {1.0f, -0.5f, 0.25f};
  DSP::gain(s, 0);
  EXPECT_EQ(s, (Samples{1.0f, -0.5f, 0.25f}));
  DSP::gain(s, -6);
  EXPECT_EQ(s[0], 0.5011872336272722f);
  EXPECT_EQ(s[1], -0.5f * 0.5011872336272722f);
}

}  // namespace
}  // namespace ov
