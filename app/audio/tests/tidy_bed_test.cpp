// Pause tidying and bed mixing.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/dsp.h"
#include "test_audio.h"

namespace ov {
namespace {

constexpr double kSr = 44100;
constexpr size_t kFrame = 441;  // 10 ms

// Frames of speech (a steady 200 Hz tone, two periods per frame), silence or a quiet burst.
struct Take {
  Samples s;
  Take& speech(size_t frames) { return tone(frames, 0.5); }
  Take& silence(size_t frames) {
    s.resize(s.size() + frames * kFrame, 0.0f);
    return *this;
  }
  Take& tone(size_t frames, double amp) {
    const Samples t = test::sine(200, amp, double(frames * kFrame) / kSr, kSr);
    s.insert(s.end(), t.begin(), t.end());
    return *this;
  }
};

TEST(TidyTest, ShortOrSilentTakesComeBackUnchanged) {
  const Samples shortTake = Take().speech(8).s;
  EXPECT_EQ(DSP::tidy(shortTake, kSr, true), shortTake);
  Samples quiet = Take().speech(50).s;
  for (float& v : quiet) v *= 0.00015f;  // loudest frame RMS about 0.0001
  EXPECT_EQ(DSP::tidy(quiet, kSr, true), quiet);
}

TEST(TidyTest, KeepsFourFramesAroundTheSpeech) {
  const Take t = Take().silence(100).speech(100).silence(100);
  const Samples out = DSP::tidy(t.s, kSr, true);
  ASSERT_EQ(out.size(), 108 * kFrame);
  // The speech itself is untouched; the pads are silence.
  for (size_t i = 0; i < 100 * kFrame; ++i) ASSERT_EQ(out[4 * kFrame + i], t.s[100 * kFrame + i]) << i;
}

TEST(TidyTest, FadesAndThePartialLastFrame) {
  // Speech to the very end: the tail reaches the last whole frame, so the 100 samples of
  // the partial frame after it stay; the edges get a 10 ms fade-in and a 25 ms fade-out.
  Take t = Take().speech(50);
  t.s.resize(t.s.size() + 100, 0.3f);
  const Samples out = DSP::tidy(t.s, kSr, true);
  ASSERT_EQ(out.size(), t.s.size());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out.back(), 0.0f);
  EXPECT_EQ(out[kFrame], t.s[kFrame]);
  EXPECT_EQ(out[out.size() - 1103], t.s[out.size() - 1103]);
  EXPECT_NE(out[out.size() - 1102], t.s[out.size() - 1102]);
}

TEST(TidyTest, LongInnerPausesBecomeThirtyFrames) {
  struct Case {
    size_t pause;
    bool inner;
    size_t keptPause;
  } cases[] = {{40, true, 40}, {41, true, 30}, {120, true, 30}, {120, false, 120}};
  for (const auto& c : cases) {
    const Take t = Take().speech(50).silence(c.pause).speech(50);
    const Samples out = DSP::tidy(t.s, kSr, c.inner);
    EXPECT_EQ(out.size(), (100 + c.keptPause) * kFrame) << c.pause << " " << c.inner;
  }
}

TEST(TidyTest, ALateBurstExtendsTheTail) {
  // A quiet burst 20 frames after the speech: below the speech threshold, well above the
  // silence threshold and the quietest frame before it.
  const Take withBurst = Take().speech(50).silence(20).tone(3, 0.005 * std::sqrt(2.0)).silence(60);
  EXPECT_EQ(DSP::tidy(withBurst.s, kSr, true).size(), (50 + 25) * kFrame);
  const Take without = Take().speech(50).silence(83);
  EXPECT_EQ(DSP::tidy(without.s, kSr, true).size(), (50 + 4) * kFrame);
}

TEST(BedMixTest, EmptyBedOrVoice) {
  const Samples voice = test::sine(300, 0.3, 0.5, kSr);
  EXPECT_EQ(DSP::mixBed(voice, {}, kSr, -24, -9, 3, 4), voice);
  EXPECT_TRUE(DSP::mixBed({}, voice, kSr, -24, -9, 3, 4).empty());
}

TEST(BedMixTest, LoopsFadesAndDucks) {
  const double vol = std::pow(10.0, -24.0 / 20), ducked = std::pow(10.0, -33.0 / 20);
  // Silent voice, constant bed: the output is the fade weight times the bed level.
  const Samples silent(size_t(10 * kSr), 0.0f);
  const Samples bed(1000, 1.0f);
  const Samples mix = DSP::mixBed(silent, bed, kSr, -24, -9, 3, 4);
  ASSERT_EQ(mix.size(), silent.size());
  EXPECT_EQ(mix[0], 0.0f);
  EXPECT_NEAR(mix[66150], 0.5 * vol, 1e-6);          // half-way up the 3 s fade-in
  EXPECT_NEAR(mix[132300], vol, 1e-6);               // fully in after 132300 samples
  EXPECT_NEAR(mix[size_t(5 * kSr)], vol, 1e-6);      // looped bed, no fade
  EXPECT_NEAR(mix[silent.size() - 88200], 0.5 * vol, 1e-6);  // half-way down the 4 s fade-out
  EXPECT_NEAR(mix.back(), vol / (4 * kSr), 1e-9);

  // A bed shorter than the voice repeats by index.
  Samples ramp(100);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 100.0f;
  const Samples looped = DSP::mixBed(Samples(1000, 0.0f), ramp, kSr, 0, 0, 0, 0);
  for (size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(looped[i], ramp[i % 100]) << i;

  // While the voice speaks the bed slews down by the duck.
  const Samples voice(size_t(3 * kSr), 0.3f);
  const Samples under = DSP::mixBed(voice, bed, kSr, -24, -9, 0, 0);
  EXPECT_NEAR(under.back() - 0.3f, ducked, 1e-5);
}

}  // namespace
}  // namespace ov
