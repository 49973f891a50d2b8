// Voice render: time-pitch, tone EQ and the small room.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/dsp.h"
#include "audio/tone_eq.h"
#include "test_audio.h"

namespace ov {
namespace {

constexpr double kSr = 44100;

// A speech-like test signal: a few harmonics with a slow swell.
Samples voiceLike(double seconds, double sr = kSr) {
  Samples s(size_t(seconds * sr));
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / sr;
    const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
    s[i] = float(0.3 * env *
                 (std::sin(2 * std::numbers::pi * 180 * t) + 0.5 * std::sin(2 * std::numbers::pi * 360 * t) +
                  0.25 * std::sin(2 * std::numbers::pi * 1100 * t)));
  }
  return s;
}

// Upward zero crossings per second over the middle of the buffer.
double pitchOf(const Samples& s, double sr) {
  const size_t from = s.size() / 4, to = s.size() * 3 / 4;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings / (double(to - from) / sr);
}

TEST(ToneTest, Flatness) {
  EXPECT_TRUE(Tone().isFlat());
  EXPECT_TRUE(Tone(0.009f, -0.009f, 0.009f).isFlat());
  EXPECT_TRUE(Tone(0, 0, -0.5f).isFlat());  // a negative room is no room
  EXPECT_FALSE(Tone(-0.01f, 0, 0).isFlat());
  EXPECT_FALSE(Tone(0, 0, 0.01f).isFlat());
}

TEST(RenderTest, IdentitySettingsReturnTheInput) {
  const Samples in = voiceLike(0.5);
  struct Case {
    float rate, cents;
    Tone tone;
  } cases[] = {{1, 0, {}}, {1.0005f, 0.4f, {}}, {1, 0, {0, 0, -0.5f}}, {0.9995f, -0.5f, {0.005f, 0.005f, 0}}};
  for (const auto& c : cases) EXPECT_EQ(DSP::render(in, kSr, c.rate, c.cents, c.tone), in) << c.rate;
}

TEST(RenderTest, SettingsItCannotHonourLeaveTheAudioUnchanged) {
  const Samples in = voiceLike(0.2);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  for (float rate : {0.0f, -1.0f, nan, inf, -inf}) EXPECT_EQ(DSP::render(in, kSr, rate, 0, {0.5f, 0, 0.5f}), in) << rate;
  EXPECT_EQ(DSP::render(in, kSr, 1, nan), in);
  EXPECT_EQ(DSP::render(in, 0, 1.5f), in);
  // A tiny positive rate is held at the time-pitch unit's limit instead of sizing a buffer
  // thousands of times the input.
  EXPECT_EQ(DSP::render(in, kSr, 1e-6f).size(), in.size() * 32);
}

TEST(RenderTest, LengthsFollowTheRate) {
  const Samples in = voiceLike(1.0);
  const size_t n = in.size();
  struct Case {
    float rate;
    size_t length;
  } cases[] = {{2, n / 2}, {0.5f, n * 2}, {1.25f, size_t(double(n) / double(1.25f))}, {0.8f, size_t(double(n) / double(0.8f))}};
  for (const auto& c : cases) {
    const Samples out = DSP::render(in, kSr, c.rate);
    EXPECT_EQ(out.size(), c.length) << c.rate;
    // The time-pitch unit's edges are faded to silence.
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 0.0f);
  }
}

TEST(RenderTest, PitchAloneKeepsTheLength) {
  const Samples in = test::sine(220, 0.5, 1.0, kSr);
  const Samples small = DSP::render(in, kSr, 1, 0.6f);
  EXPECT_EQ(small.size(), in.size());
  EXPECT_EQ(small.front(), 0.0f);
  EXPECT_EQ(small.back(), 0.0f);

  const Samples octave = DSP::render(in, kSr, 1, 1200);
  ASSERT_EQ(octave.size(), in.size());
  EXPECT_NEAR(pitchOf(octave, kSr), 440, 8);
  // Speed alone keeps the pitch.
  EXPECT_NEAR(pitchOf(DSP::render(in, kSr, 2), kSr), 220, 6);
}

TEST(RenderTest, ShortOutputsGetNoFades) {
  const Samples in(size_t(0.03 * kSr), 0.25f);
  const Samples out = DSP::render(in, kSr, 1, 0.6f);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_NE(out.front(), 0.0f);
}

TEST(RenderTest, RoomAddsItsTailAndNoFades) {
  const Samples in = voiceLike(1.0);
  const Samples out = DSP::render(in, kSr, 1, 0, Tone(0, 0, 0.5f));
  ASSERT_EQ(out.size(), in.size() + size_t(0.6 * kSr));
  // No time-pitch unit: the first sample is the dry signal at 86 percent.
  EXPECT_NEAR(out[0], in[0] * 0.86f, 1e-6);
  const double body = test::rmsOf(in, 0, in.size());
  const double tailStart = test::rmsOf(out, in.size(), in.size() + 2205);
  const double tailEnd = test::rmsOf(out, out.size() - 2205, out.size());
  EXPECT_GT(tailStart, body * 0.01);  // the room rings on
  EXPECT_LT(tailEnd, tailStart * 0.05);  // and has died away by the end of its tail
}

// Gain of the tone EQ in dB at one frequency, from a steady sine.
double eqGainDB(const Tone& tone, double freq, double sr) {
  const Samples in = test::sine(freq, 0.25, 1.0, sr);
  Samples out = in;
  ToneEQ::apply(out, sr, tone);
  return 20 * std::log10(test::rmsOf(out, in.size() / 2, in.size()) / test::rmsOf(in, in.size() / 2, in.size()));
}

TEST(ToneEQTest, BandsAtTheirFrequenciesAndGains) {
  const double sr = 48000;
  struct Case {
    Tone tone;
    double freq, db;
  } cases[] = {
      {{1, 0, 0}, 25, 4},        // warmth: low shelf +4 dB
      {{1, 0, 0}, 22000, -1.5},  // positive warmth lowers the top shelf
      {{-1, 0, 0}, 25, -4},      // negative warmth does not raise the highs
      {{-1, 0, 0}, 22000, 0},
      {{0, 1, 0}, 3500, 4},      // clarity: presence peak
      {{0, 1, 0}, 22000, 2},     // and the top shelf
      {{0, -1, 0}, 3500, -4},
      {{0, 1, 0}, 100, 0},
      {{0.5f, 0.5f, 0}, 1000, 0.3},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(eqGainDB(c.tone, c.freq, sr), c.db, 0.3) << c.tone.warmth << " " << c.tone.clarity << " @" << c.freq;
}

TEST(ToneEQTest, ShelfCoefficientsFollowTheCookbook) {
  // At 0 dB every band is a plain wire.
  for (const DSP::Coeffs& c : {ToneEQ::lowShelf(44100, 180, 0), ToneEQ::highShelf(44100, 9000, 0),
                               ToneEQ::peaking(44100, 3500, 1.2, 0)}) {
    EXPECT_NEAR(c.b0, 1, 1e-12);
    EXPECT_NEAR(c.b1, c.a1, 1e-12);
    EXPECT_NEAR(c.b2, c.a2, 1e-12);
  }
  // DC gain of the low shelf and Nyquist gain of the high shelf are the band gains.
  const DSP::Coeffs low = ToneEQ::lowShelf(44100, 180, 4);
  EXPECT_NEAR(20 * std::log10((low.b0 + low.b1 + low.b2) / (1 + low.a1 + low.a2)), 4, 1e-9);
  const DSP::Coeffs high = ToneEQ::highShelf(44100, 9000, -3);
  EXPECT_NEAR(20 * std::log10((high.b0 - high.b1 + high.b2) / (1 - high.a1 + high.a2)), -3, 1e-9);
}

}  // namespace
}  // namespace ov
