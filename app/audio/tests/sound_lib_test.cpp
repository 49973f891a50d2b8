// The sound library: its fixed constants, the primitives' edge cases, the effects' lengths and
// defining frequencies, and the cache's rules. The long beds are checked in the integration
// tests.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "audio/audio_io.h"
#include "audio/dsp.h"
#include "sound_test_support.h"
#include "test_audio.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace SoundLib;

// The multiplicative inverse of the generator's multiplier mod 2^64 (Newton's iteration), so
// a test can choose the state the next draw will reach.
uint64_t inverseMultiplier() {
  const uint64_t a = 6364136223846793005ULL;
  uint64_t x = a;  // correct to 3 bits for odd a
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

uint64_t stateBefore(uint64_t next) { return (next - 1442695040888963407ULL) * inverseMultiplier(); }

TEST(SoundRngTest, SeedOfANameAndTheFirstDraws) {
  EXPECT_EQ(seed("abc"), 0xe16801510db89efdULL);
  EXPECT_EQ(seed(""), 0x14650fb0739d0383ULL);  // the starting value, not FNV's usual one
  Rng rng{seed("abc")};
  for (float expected : {-0.705986f, 0.343715f, -0.663642f}) EXPECT_NEAR(rng.f(), expected, 5e-7f);
}

TEST(SoundRngTest, DrawsReachMinusOneButNeverOne) {
  struct Case {
    uint64_t shifted;  // the next state shifted right by 11
    float draw;
  };
  const Case cases[] = {{0, -1.0f}, {2000000ULL * 12345, -1.0f}, {1999999, 0.999999f}, {2000000ULL * 7 + 1999999, 0.999999f}};
  for (const Case& c : cases) {
    Rng rng{stateBefore(c.shifted << 11)};
    const float draw = rng.f();
    EXPECT_FLOAT_EQ(draw, c.draw) << c.shifted;
    EXPECT_LT(draw, 1.0f);
  }
}

TEST(SoundFilterTest, CoefficientsOfTheFixedExamples) {
  EXPECT_FLOAT_EQ(coef(25), 0.0035555605f);
  EXPECT_FLOAT_EQ(coef(500), 0.0687597f);
  BP bp;
  bp.set(3500, 0.7);
  EXPECT_FLOAT_EQ(bp.b0, 0.2546269f);
  EXPECT_FLOAT_EQ(bp.b2, -0.2546269f);
  EXPECT_FLOAT_EQ(bp.a1, -1.3092055f);
  EXPECT_FLOAT_EQ(bp.a2, 0.4907462f);
}

TEST(SoundFilterTest, BandPassPassesItsCentreAndKeepsItsHistoryWhenReset) {
  BP bp;
  bp.set(1000, 2);
  const Samples centre = test::sine(1000, 1, 0.5, sr), far = test::sine(8000, 1, 0.5, sr);
  auto through = [](BP f, const Samples& x) {
    Samples y;
    for (float v : x) y.push_back(f.run(v));
    return test::rmsOf(y, y.size() / 2, y.size());
  };
  EXPECT_NEAR(through(bp, centre), std::sqrt(0.5), 0.01);  // 0 dB at the centre
  EXPECT_LT(through(bp, far), 0.05);
  BP running = bp;
  running.run(0.5f);
  running.set(2000, 1);
  EXPECT_EQ(running.x1, 0.5f);  // new coefficients, same history
}

TEST(SoundConversionTest, SamplesNotesAndEnvelope) {
  EXPECT_EQ(n(1), 44100);
  EXPECT_EQ(n(0.03), 1323);
  EXPECT_EQ(n(-0.5), -22050);
  EXPECT_DOUBLE_EQ(hz(69), 440);
  EXPECT_DOUBLE_EQ(hz(26) / sr, 0.000832383129017595);
  struct Case {
    int64_t i, len;
    float gain;
  };
  // att 0.1 s = 4410 samples, rel 0.2 s = 8820 samples, length 44100.
  const Case cases[] = {{0, 44100, 0}, {2205, 44100, 0.5f}, {4410, 44100, 1}, {35280, 44100, 1},
                        {39690, 44100, 0.5f}, {44100, 44100, 0}, {50000, 44100, 0}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(env(c.i, c.len, 0.1, 0.2), c.gain) << c.i;
}

TEST(SoundMixTest, AddExtendsTheTargetEvenForAnEmptyPart) {
  Samples target(10, 1.0f);
  add(target, {}, 1.0);
  EXPECT_EQ(target.size(), 44100u);
  EXPECT_EQ(target[9], 1.0f);
  EXPECT_EQ(target[10], 0.0f);
  add(target, {2.0f, 2.0f}, 0, 0.5f);
  EXPECT_EQ(target[0], 2.0f);
  EXPECT_EQ(target.size(), 44100u);
}

// Counts how many draws a call took by comparing generator states.
int drawsTaken(const std::function<void(Rng&)>& fn) {
  Rng used{seed("draws")};
  fn(used);
  Rng fresh{seed("draws")};
  for (int k = 0; k < 10000; ++k) {
    if (fresh.s == used.s) return k;
    fresh.f();
  }
  return -1;
}

TEST(SoundPrimitiveTest, DrawsAreTakenInTheirFixedCounts) {
  struct Case {
    const char* what;
    std::function<void(Rng&)> fn;
    int draws;
  };
  const Case cases[] = {
      {"pad of nothing still draws thrice per note", [](Rng& r) { pad({60, 64}, 0, 500, r); }, 6},
      {"pluck at 14700 Hz fills three", [](Rng& r) { pluck(14700, 0, 0.5f, r); }, 3},
      {"pluck above 14700 Hz fills two", [](Rng& r) { pluck(14701, 0, 0.5f, r); }, 2},
      {"pluck at 441 Hz fills a period", [](Rng& r) { pluck(441, 0.01, 0.5f, r); }, 100},
      {"a noise burst of nothing draws nothing", [](Rng& r) { noiseBurst(0, 0.1, 100, 1000, r); }, 0},
      {"a noise burst draws per sample", [](Rng& r) { noiseBurst(0.001, 0.1, 100, 1000, r); }, 44},
  };
  for (const Case& c : cases) EXPECT_EQ(drawsTaken(c.fn), c.draws) << c.what;
}

TEST(SoundPrimitiveTest, EmptyLengthsGiveEmptyBuffers) {
  Rng rng{1};
  EXPECT_TRUE(pad({60}, 0, 500, rng).empty());
  EXPECT_TRUE(bell(440, 0, 1, false).empty());
  EXPECT_TRUE(pluck(440, 0, 0.5f, rng).empty());
  EXPECT_TRUE(sine(440, 0, 1).empty());
}

TEST(SoundPrimitiveTest, SineFadesInGlidesAndDecays) {
  const Samples s = sine(1000, 1, 0.2, 0.5f, 0);
  ASSERT_EQ(s.size(), 44100u);
  EXPECT_EQ(s[0], 0.0f);                        // the fade-in starts from nothing
  EXPECT_NEAR(test::peakOf(s), 0.5, 0.01);      // at most amp
  EXPECT_EQ(test::strongestHz(s, 900, 1100, 0, 4410), 1000);
  const Samples glide = sine(1000, 1, 10, 1, 1000);
  EXPECT_NEAR(test::strongestHz(glide, 1700, 2300, 40000, 44100), 1950, 30);  // 1000 Hz + ~0.95 s of glide
  EXPECT_LT(test::rmsOf(s, 40000, 44100), test::rmsOf(s, 0, 4410) * 0.02);  // e^(-0.9/0.2)
}

TEST(SoundPrimitiveTest, ReverbKeepsTheLengthAndMixZeroIsTheInput) {
  Rng rng{9};
  const Samples x = noiseBurst(0.2, 0.05, 100, 5000, rng);
  EXPECT_EQ(reverb(x, 0, 1), x);
  const Samples wet = reverb(x, 0.5f, 1.3);
  EXPECT_EQ(wet.size(), x.size());
  EXPECT_NE(wet, x);
}

TEST(SoundPrimitiveTest, LoopJoinsItsEndToItsStart) {
  Samples x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  const double fade = 100 / sr;
  const Samples y = loop(x, fade);
  ASSERT_EQ(y.size(), 900u);
  // Played end to start, the loop goes on with the sample that followed its end.
  EXPECT_EQ(y.back(), x[899]);
  EXPECT_EQ(y.front(), x[900]);
  EXPECT_NEAR(y[50], 0.5f * x[950] + 0.5f * x[50], 1e-3);
  EXPECT_EQ(loop(x, 500 / sr), x);  // 2a reaches the length: unchanged
  EXPECT_EQ(loop(x, 0), x);
}

TEST(SoundRecipeTest, EffectsHaveTheirExactLengths) {
  struct Case {
    const char* name;
    size_t samples;
  };
  const Case cases[] = {{"knock", 87759},     {"thunder", 266805}, {"bell", 198450}, {"magic", 145089},
                        {"whoosh", 48510},    {"heartbeat", 201096}, {"clock", 168903}, {"page", 26460},
                        {"steps", 123480},    {"gong", 308700},    {"sting", 132300}};
  for (const Case& c : cases) EXPECT_EQ(make(c.name).size(), c.samples) << c.name;
}

TEST(SoundRecipeTest, ToneEffectsDoNotDependOnTheSeed) {
  for (const char* name : {"bell", "magic", "heartbeat", "gong"}) {
    Rng a{1}, b{0xdeadbeef};
    EXPECT_EQ(makeEffect(name, a), makeEffect(name, b)) << name;
  }
  Rng a{1}, b{2};
  EXPECT_NE(makeEffect("page", a), makeEffect("page", b));
}

TEST(SoundRecipeTest, EffectsSoundAtTheirFrequencies) {
  const Samples bellSound = make("bell");
  EXPECT_EQ(test::strongestHz(bellSound, 800, 960, 0, 44100), 880);
  EXPECT_GT(test::toneAt(bellSound, 880 * 2.76, 0, 22050), 100 * test::toneAt(bellSound, 880 * 2.5, 0, 22050));

  // The heartbeat's two thumps: 55 Hz, then 48 Hz 0.26 s later, each gliding down a little.
  const Samples beat = make("heartbeat");
  EXPECT_NEAR(test::strongestHz(beat, 30, 80, 0, 4410), 54, 2);
  EXPECT_NEAR(test::strongestHz(beat, 30, 80, n(0.26), n(0.26) + 4410), 47, 2);

  const Samples gongSound = make("gong");
  EXPECT_EQ(test::strongestHz(gongSound, 70, 120, 0, 88200), 98);
  for (double ratio : {1.48, 2.03, 2.74})
    EXPECT_NEAR(test::strongestHz(gongSound, 98 * ratio - 8, 98 * ratio + 8, 0, 88200), 98 * ratio, 1.5) << ratio;
}

TEST(SoundLibTest, NamesKindsAndUnknownNames) {
  EXPECT_EQ(all.size(), music.size() + ambience.size() + effects.size());
  EXPECT_EQ(all.front(), "calm");
  EXPECT_EQ(all.back(), "sting");
  EXPECT_EQ(kind("oud"), "music");
  EXPECT_EQ(kind("birds"), "ambience");
  EXPECT_EQ(kind("gong"), "effect");
  EXPECT_EQ(kind("Rain"), "effect");
  EXPECT_TRUE(make("Rain").empty());
  EXPECT_TRUE(make("").empty());
}

TEST(SoundLevelTest, BedsAreMeasuredEffectsScaledToTheirPeak) {
  Samples quiet = test::sine(1000, 0.0001, 2, sr);  // far below -69 LUFS
  const Samples before = quiet;
  level(quiet, "music");
  EXPECT_EQ(quiet, before);

  Samples bed = test::sine(1000, 0.9, 3, sr);
  level(bed, "ambience");
  EXPECT_NEAR(DSP::loudness(bed, sr), -22, 0.1);
  level(bed, "music");
  EXPECT_NEAR(DSP::loudness(bed, sr), -20, 0.1);

  // A click over a quiet tone: the gain to -20 LUFS would take it far past full scale.
  Samples clicky = test::sine(1000, 0.01, 3, sr);
  clicky[sr] = 0.5f;
  level(clicky, "music");
  EXPECT_LE(test::peakOf(clicky), std::pow(10.0, -2 / 20.0) + 1e-6);
  EXPECT_GT(test::peakOf(clicky), 0.5);

  Samples silent(100, 0.0f);
  level(silent, "effect");
  EXPECT_EQ(silent, Samples(100, 0.0f));
  Samples hit = {0.1f, -0.25f, 0.05f};
  level(hit, "effect");
  EXPECT_FLOAT_EQ(hit[1], -0.7f);
  EXPECT_FLOAT_EQ(hit[0], 0.28f);
}

TEST(SoundCacheTest, UnknownNameGivesNothingAndMakesNoFolder) {
  test::SoundSupport support;
  for (const char* name : {"Rain", "", "../rain", "rain.wav"}) {
    EXPECT_FALSE(SoundLib::path(name).has_value()) << name;
  }
  EXPECT_FALSE(fs::exists(support.sounds()));
}

TEST(SoundCacheTest, WithoutASupportFolderNothingIsWritten) {
  SoundLib::setSupportFolder({});
  EXPECT_FALSE(SoundLib::path("page").has_value());
  EXPECT_TRUE(dir().empty());
}

TEST(SoundCacheTest, AnythingUnderTheCacheNameIsReturnedAsItIs) {
  test::SoundSupport support;
  fs::create_directories(support.sounds());
  std::ofstream(support.sounds() / "v1-rain.wav").close();  // empty
  fs::create_directories(support.sounds() / "v1-storm.wav");  // even a folder
  EXPECT_EQ(SoundLib::path("rain"), support.sounds() / "v1-rain.wav");
  EXPECT_EQ(fs::file_size(support.sounds() / "v1-rain.wav"), 0u);
  EXPECT_EQ(SoundLib::path("storm"), support.sounds() / "v1-storm.wav");
}

TEST(SoundCacheTest, AnEffectIsWrittenAsSixteenBitMonoAndRegeneratesIdentically) {
  test::SoundSupport support;
  fs::create_directories(support.sounds());
  std::ofstream(support.sounds() / "v0-page.wav") << "older cache";  // another version: left alone
  const auto file = SoundLib::path("page");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, url("page"));
  const std::string first = readFile(*file);
  EXPECT_EQ(first.size(), 44u + 2 * 26460u);
  const Samples back = AudioIO::read(*file, sr);
  EXPECT_EQ(back.size(), 26460u);
  EXPECT_NEAR(test::peakOf(back), 0.7, 0.001);

  // Deterministic on one build; libm's sin and exp may round differently on another machine,
  // so the bytes are compared with a file made here, never with a stored one.
  fs::remove(*file);
  ASSERT_EQ(SoundLib::path("page"), file);
  EXPECT_EQ(readFile(*file), first);
  EXPECT_EQ(readFile(support.sounds() / "v0-page.wav"), "older cache");
  for (const auto& entry : fs::directory_iterator(support.sounds()))
    EXPECT_TRUE(entry.path().filename() == "v1-page.wav" || entry.path().filename() == "v0-page.wav")
        << entry.path();  // no temporary left behind
}

TEST(SoundCacheTest, AFolderThatCannotBeMadeGivesNothing) {
  test::SoundSupport support;
  std::ofstream(support.sounds()) << "a file where the folder should be";
  EXPECT_FALSE(SoundLib::path("page").has_value());
}

TEST(SoundCacheTest, ACachedSoundDoesNotWaitForAnotherBeingMade) {
  test::SoundSupport support;
  fs::create_directories(support.sounds());
  std::ofstream(support.sounds() / "v1-bell.wav") << "cached";
  std::atomic<bool> rainDone = false;
  std::thread maker([&] {
    SoundLib::path("rain");
    rainDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SoundLib::path("bell"), support.sounds() / "v1-bell.wav");
  // Rain takes far longer than the wait above to make; the cached bell came back first.
  EXPECT_FALSE(rainDone.load());
  maker.join();
  EXPECT_TRUE(fs::exists(support.sounds() / "v1-rain.wav"));
}

}  // namespace
}  // namespace ov
