// The Supertonic and natural voice packs spoken end to end on tiny packs: through the real
// speech library and runtime with the retune loops steered by a scripted rise measure, and
// through the real program in a pipe.
#include "fast_test_util.h"
#include "natural_voice.h"
#include "onnx_voices.h"
#include "platform/json.h"
#include "post_chain.h"
#include "recipes.h"
#include "synth_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace fasttest;
using namespace ovfast;

namespace {

// What the tiny Supertonic pack makes of "Hello world.": the library wraps it in language
// tags ("<en>Hello world.</en>", 21 characters) and the duration model gives 1/16 s to
// each, at 44100 Hz.
constexpr int kStRate = 44100;
constexpr int kHelloChars = 21;

// Drops the fraction at the end: 21 characters are 1.3125 s or 57881.25 samples, so 57881; at
// speed 1.5 they are 0.875 s or 38587.5 samples, so 38587. chars must include the language tags.
int64_t st_samples(int chars, float speed) {
  float seconds = float(chars) * 0.0625f;
  if (speed != 1.0f) seconds /= speed;
  return int64_t(seconds * float(kStRate));
}

// The tone's frequency: 150 Hz for voice 0, moved by 10 Hz for every flow step.
double st_hz(int steps) { return 150.0 + 10.0 * steps; }

struct ScriptedRise {
  std::vector<double> rises;              // returned in turn; the last one repeats
  std::vector<std::vector<float>> takes;  // every take the loop measured
  // The returned function holds a pointer to this object, which must outlive its use in the
  // worker. Assigning a new script to the same variable keeps the pointer valid.
  std::function<double(const float *, size_t, int)> measure() {
    return [this](const float *x, size_t n, int) {
      // The take is stored before the lookup, so the first call reads index 0. Rises of {5, 4}
      // give 5, 4, 4 and so on; rises must hold at least one value.
      takes.emplace_back(x, x + n);
      return rises[std::min(takes.size(), rises.size()) - 1];
    };
  }
};

// takes counts the first generation too, and kept is an index into ScriptedRise::takes, so 3 and 2
// mean that the last of three takes was kept.
struct RetuneCase {
  const char *what;
  std::vector<double> rises;
  size_t takes;  // generations the loop made and measured
  size_t kept;   // the take it kept
};

// dir is declared before w so that the pack folder outlives the worker using it.
struct SupertonicRetune : ::testing::Test {
  ov::TempDir dir{"fast-st-retune"};
  fast_worker w;
  ScriptedRise script;

  void SetUp() override {
    copy_folder(kPacks / "voice-supertonic", dir.path() / "st");
    w.pack_root = dir.path().string();
    w.threads = 1;
  }
  void TearDown() override { w.shutdown(); }

  // keys is pasted in before the closing brace, so it is either empty or starts with a comma.
  bool speak(const std::string &keys, const std::string &text, synth_result &out, std::string &message) {
    req r;
    EXPECT_TRUE(parse(R"({"model":"st","family":"supertonic")" + keys + "}", r));
    synth_request s{r, "st", false, true, false};
    return synth_one(w, s, text, "", out, message, 0);
  }
};

TEST_F(SupertonicRetune, TheTinyPackLoadsWithItsMixedVoices) {
  tts_handle h = load_supertonic((dir.path() / "st").string(), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SherpaOnnxOfflineTtsSampleRate(h), kStRate);
  EXPECT_EQ(SherpaOnnxOfflineTtsNumSpeakers(h), 10 + int(st_mixes().size()));

  // Voice 1 ends on a rise the retune loop acts on; voice 0 stays level.
  SherpaOnnxGenerationConfig g;
  // Zeroing this plain C struct gives the fields not set below a zero or null value instead of
  // whatever was on the stack.
  std::memset(&g, 0, sizeof g);
  g.speed = 1;
  g.num_steps = 8;
  g.extra = R"({"lang":"en"})";
  for (int sid : {0, 1}) {
    g.sid = sid;
    const SherpaOnnxGeneratedAudio *a = SherpaOnnxOfflineTtsGenerateWithConfig(h, "Hello world.", &g, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->n, st_samples(kHelloChars, 1));
    // This is the real measure, not a script: voice 1 must read well past the 3 above which the
    // loop retries.
    const double rise = end_rise(a->samples, size_t(a->n), a->sample_rate);
    if (sid == 0) {
      EXPECT_LT(std::fabs(rise), 1) << "voice 0";
    } else {
      EXPECT_GT(rise, 10) << "voice 1";
    }
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(a);
  }
  SherpaOnnxDestroyOfflineTts(h);
}

// Voice 2 takes the library's random start noise into its amplitude, so every generation
// differs and the kept one can be told apart: the result must be that take after the
// trim and the chain.
TEST_F(SupertonicRetune, KeepsTheLowestRiseOfAtMostThreeTakes) {
  // Above 3 the loop retries up to twice. {5, 6, 4} goes on after a worse retry and keeps index 2,
  // while {5, 7, 5} keeps index 0 because a later take must be strictly lower to win. A second
  // rise only 0.0000005 away counts as the same and stops the loop.
  const RetuneCase cases[] = {
      {"a flat enough take is kept at once", {3}, 1, 0},
      {"two retries, each lower", {5, 4, 3.5}, 3, 2},
      {"a higher retry is dropped", {5, 6, 4}, 3, 2},
      {"a retry at 3 or below ends the loop", {5, 2, 1}, 2, 1},
      {"the same rise again ends the loop and the first take stays", {5, 5.0000005}, 2, 0},
      {"higher both times: the first stays", {5, 7, 6}, 3, 0},
      {"a tie with the best keeps the earlier take", {5, 7, 5}, 3, 0},
  };
  const std::string text = "Hello world.";
  for (const RetuneCase &c : cases) {
    // Each case needs a fresh script: takes left from the case before would shift both the lookup
    // in rises and the counts.
    script = ScriptedRise{c.rises, {}};
    w.rise = script.measure();
    synth_result out;
    std::string message;
    ASSERT_TRUE(speak(R"(,"sid":2)", text, out, message)) << c.what << ": " << message;
    ASSERT_EQ(script.takes.size(), c.takes) << c.what;
    // A retry equal to the first take would leave the final comparison unable to tell which one
    // was kept.
    for (size_t i = 1; i < script.takes.size(); ++i) EXPECT_NE(script.takes[i], script.takes[0]) << c.what;
    EXPECT_EQ(script.takes[0].size(), size_t(st_samples(kHelloChars, 1))) << c.what;

    // The expected sound comes from the recorded take through the same trim and chain, in that
    // order, so the check is on the choice of take and not on the effect of those steps.
    req r;
    ASSERT_TRUE(parse(R"({"sid":2})", r));
    std::vector<float> want = script.takes[c.kept];
    trim_supertonic(want, kStRate);
    post_chain(chain_input{r, text, true, false, 0}, want, kStRate);
    EXPECT_EQ(out.rate, kStRate) << c.what;
    EXPECT_TRUE(out.samples == want) << c.what;
  }
}

// "Hi." is 12 characters with its tags: 0.75 s, halved by speed 2 to 0.375 s, too short to retune.
// A retune of 0.5 still turns the loop on, and so does leaving the key out.
TEST_F(SupertonicRetune, RunsOnlyForStatementsOfMoreThanHalfASecondWithRetuneOn) {
  struct Case {
    const char *what, *keys, *text;
    size_t takes;
  } cases[] = {
      {"retune 0", R"(,"retune":0)", "Hello world.", 0},
      {"retune below 0", R"(,"retune":-1)", "Hello world.", 0},
      {"retune a half", R"(,"retune":0.5)", "Hello world.", 3},
      {"no full stop", "", "Hello world", 0},
      {"a question", "", "Hello world?", 0},
      {"a full stop inside quotes", "", "\"Hello world.\" ", 3},
      {"0.375 s of audio", R"(,"speed":2)", "Hi.", 0},
      {"0.656 s of audio", R"(,"speed":2)", "Hello world.", 3},
  };
  for (const Case &c : cases) {
    // These rises stay above 3 and keep falling, so a loop that runs at all makes three takes, and
    // a count of 0 means it was not entered.
    script = ScriptedRise{{9, 8, 7}, {}};
    w.rise = script.measure();
    synth_result out;
    std::string message;
    ASSERT_TRUE(speak(c.keys, c.text, out, message)) << c.what << ": " << message;
    EXPECT_EQ(script.takes.size(), c.takes) << c.what;
  }
}

struct NaturalRetune : ::testing::Test {
  ov::TempDir dir{"fast-nat-retune"};
  fast_worker w;
  ScriptedRise script;

  void SetUp() override {
    // The runtime has to be up before a natural pack is loaded; a failure here stops the test
    // before its body.
    ASSERT_TRUE(ort_init());
    copy_folder(kPacks / "voice-natural-tone", dir.path() / "nat");
    w.pack_root = dir.path().string();
    w.threads = 1;
  }

  static std::vector<float> take(const Natural &n, int sid) {
    std::vector<float> out;
    EXPECT_TRUE(natural_say(n, "Hello world.", sid, 1, 0, out, 1.25f, 8, 1, 1));
    return out;
  }

  // Calls natural_path rather than synth_one because it hands back the drop floor along with the
  // samples. keys has the same form as in SupertonicRetune::speak.
  bool say(const std::string &keys, const std::string &text, std::vector<float> &out, float &floor,
           std::string &message) {
    req r;
    EXPECT_TRUE(parse(R"({"model":"nat","family":"natural")" + keys + "}", r));
    synth_request s{r, "nat", false, false, true};
    return natural_path(w, s, text, 1, out, floor, message);
  }
};

TEST_F(NaturalRetune, TheTonePackRisesOnlyWithVoice1) {
  auto n = natural_load((dir.path() / "nat").string(), 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->voice_count, 3);
  for (int sid : {0, 1, 2}) {
    const std::vector<float> x = take(*n, sid);
    // 12 characters of 2400 samples are 28800, or 1.2 s at 24000 Hz; no language tags are counted
    // here.
    ASSERT_EQ(x.size(), 12u * 2400) << sid;
    const double rise = end_rise(x.data(), x.size(), 24000);
    if (sid == 1) {
      EXPECT_GT(rise, 10);
    } else {
      EXPECT_LT(std::fabs(rise), 1) << sid;
    }
    EXPECT_EQ(take(*n, sid), x) << "noise 0 makes the same take again";
  }
}

// With noise 1 the tone pack's amplitude moves at random, so every take differs; the one
// handed back is the kept take times the default gain 0.7.
TEST_F(NaturalRetune, KeepsTheLowestRiseAndSetsTheDropFloorWhileItStaysAbove3) {
  // The floor is 4 when the kept take still rises by more than 3, else 0: {5, 4, 2} keeps the 2
  // and gives 0, {5, 4, 3.5} keeps the 3.5 and gives 4. {5, 5, 5} uses all three takes, where the
  // Supertonic loop would stop at the second.
  struct Case {
    RetuneCase loop;
    float floor;
  } cases[] = {
      {{"a flat enough take is kept at once", {3}, 1, 0}, 0},
      {{"two retries, each lower, the last at 3 or below", {5, 4, 2}, 3, 2}, 0},
      {{"two retries, each lower, still rising", {5, 4, 3.5}, 3, 2}, 4},
      {{"a retry at 3 or below ends the loop", {5, 2, 1}, 2, 1}, 0},
      {{"higher both times: the first stays", {5, 6, 7}, 3, 0}, 4},
      {{"the same rise again does not end the loop; ties keep the earlier take", {5, 5, 5}, 3, 0}, 4},
      {{"just above 3 counts as rising", {3.01}, 3, 0}, 4},
  };
  for (const Case &c : cases) {
    script = ScriptedRise{c.loop.rises, {}};
    w.rise = script.measure();
    std::vector<float> out;
    // Starts at neither of the two expected values, so a path that left floor unset would fail the
    // check.
    float floor = -1;
    std::string message;
    ASSERT_TRUE(say(R"(,"noise":1)", "Hello world.", out, floor, message)) << c.loop.what << ": " << message;
    ASSERT_EQ(script.takes.size(), c.loop.takes) << c.loop.what;
    for (size_t i = 1; i < script.takes.size(); ++i) EXPECT_NE(script.takes[i], script.takes[0]) << c.loop.what;
    std::vector<float> want = script.takes[c.loop.kept];
    // The loop measured the take before the gain was applied, so the gain is added here for an
    // exact comparison.
    for (float &x : want) x *= 0.7f;
    EXPECT_TRUE(out == want) << c.loop.what;
    EXPECT_EQ(floor, c.floor) << c.loop.what;
  }
}

TEST_F(NaturalRetune, RunsOnlyForStatementsWithRetuneOn) {
  // "Hi." is 3 characters, 7200 samples or 0.3 s, and is still retuned: this loop has no
  // half-second minimum.
  struct Case {
    const char *what, *keys, *text;
    size_t takes;
  } cases[] = {
      {"retune 0", R"(,"retune":0)", "Hello world.", 0},
      {"retune below 0", R"(,"retune":-0.5)", "Hello world.", 0},
      {"no full stop", "", "Hello world", 0},
      {"a short statement", "", "Hi.", 3},
  };
  for (const Case &c : cases) {
    // The 9 repeats for each retry, so a loop that runs makes three takes and leaves the floor at
    // 4.
    script = ScriptedRise{{9}, {}};
    w.rise = script.measure();
    std::vector<float> out;
    float floor = -1;
    std::string message;
    ASSERT_TRUE(say(c.keys, c.text, out, floor, message)) << c.what << ": " << message;
    EXPECT_EQ(script.takes.size(), c.takes) << c.what;
    EXPECT_EQ(floor, c.takes ? 4 : 0) << c.what;
  }
}

// The real program, speaking the tiny Supertonic and natural packs.
struct KindsPipe : ::testing::Test {
  ov::TempDir dir{"fast-kinds-pipe"};
  // The packs lie side by side in this folder: the program starts on the voice-fast one, and
  // requests name the others as st and nat.
  fs::path root = dir.path() / "engines";
  fs::path kokoro;
  // Counts on across calls of run, so a second run in a test does not write over the files of the
  // first.
  int n = 0;

  void SetUp() override {
    fs::create_directories(root);
    kokoro = copy_pack("voice-fast", root);
    copy_folder(kPacks / "voice-supertonic", root / "st");
    copy_folder(kPacks / "voice-natural-tone", root / "nat");
  }

  // Every request gets a take file of its own; the replies come back in order.
  std::vector<ov::Json> run(const std::vector<std::string> &keys, std::vector<std::string> *takes = nullptr) {
    std::string input;
    std::vector<fs::path> outs;
    for (const std::string &k : keys) {
      outs.push_back(dir.path() / ("take" + std::to_string(n++) + ".wav"));
      // The id is the same in each request, so replies are matched to requests by order alone.
      input += R"({"cmd":"synth","id":"x",)" + k + R"(,"out":")" + outs.back().string() + "\"}\n";
    }
    run_result r = run_ovfast({"--model-dir", kokoro.string(), "--threads", "1"}, input, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<ov::Json> replies;
    // The first output line does not answer a request, so reading starts at the second.
    for (size_t i = 1; i < r.lines.size(); ++i) replies.push_back(ov::parseJson(r.lines[i]).value());
    EXPECT_EQ(replies.size(), keys.size()) << r.err;
    // A missing file becomes an empty string, which keeps takes in step with keys.
    if (takes)
      for (const fs::path &p : outs) takes->push_back(fs::exists(p) ? slurp(p) : std::string());
    return replies;
  }
};

// text goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string st(const std::string &keys, const std::string &text = "Hello world.") {
  return R"("model":"st","family":"supertonic","text":")" + text + "\"" + keys;
}

// noise 0 makes takes repeatable, which the comparisons of whole files rely on.
std::string nat(const std::string &keys) {
  return R"("model":"nat","family":"natural","text":"Hello world.","noise":0)" + keys;
}

// Skips the 44-byte header. wav must be at least that long, because the unsigned subtraction would
// wrap on an empty take.
std::vector<int16_t> pcm(const std::string &wav) {
  std::vector<int16_t> x((wav.size() - 44) / 2);
  std::memcpy(x.data(), wav.data() + 44, x.size() * 2);
  return x;
}

// Frequency of a steady tone from its zero crossings over [from, to) seconds.
double tone_hz(const std::vector<int16_t> &x, int rate, double from, double to) {
  const size_t a = size_t(from * rate), b = std::min(x.size(), size_t(to * rate));
  int crossings = 0;
  for (size_t i = a + 1; i < b; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  // A tone crosses zero twice per period: 184 crossings in 0.4 s are 230 Hz. One crossing more or
  // less shifts this by 1.25 Hz, inside the tests' tolerance of 2 and far below the 10 Hz between
  // steps.
  return crossings / 2.0 / (double(b - a) / rate);
}

TEST_F(KindsPipe, SupertonicKeepsItsOwnRateWithNative1AndComesAt24000With0OrBelow) {
  const int64_t full = st_samples(kHelloChars, 1);
  // Cuts a count that was already cut: 57881 / 1.8375 is 31499.9, so 31499 samples, where 1.3125 s
  // at 24000 Hz would be 31500.
  const auto at_24k = [](int64_t n) { return int64_t(double(n) / (kStRate / 24000.0)); };
  struct Case {
    const char *keys;
    int rate;
    int64_t samples;
  } cases[] = {
      {"", kStRate, full},
      {R"(,"native":1)", kStRate, full},
      {R"(,"native":0.5)", kStRate, full},
      {R"(,"native":0)", 24000, at_24k(full)},
      {R"(,"native":-3)", 24000, at_24k(full)},
      {R"(,"speed":1.5)", kStRate, st_samples(kHelloChars, 1.5f)},
      {R"(,"speed":1.5,"native":0)", 24000, at_24k(st_samples(kHelloChars, 1.5f))},
  };
  std::vector<std::string> keys, takes;
  for (const Case &c : cases) keys.push_back(st(c.keys));
  const std::vector<ov::Json> replies = run(keys, &takes);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < replies.size(); ++i) {
    const Case &c = cases[i];
    ASSERT_EQ(replies[i]["ok"], true) << c.keys << " " << replies[i].dump();
    EXPECT_EQ(replies[i]["exact"], false) << c.keys;
    EXPECT_EQ(replies[i]["sr"], c.rate) << c.keys;
    EXPECT_EQ(replies[i]["samples"].get<int64_t>(), c.samples) << c.keys;
    ASSERT_EQ(takes[i].size(), 44 + 2 * size_t(c.samples)) << c.keys;
    EXPECT_EQ(u32_at(takes[i], 24), uint32_t(c.rate)) << c.keys;
    // 8 steps give 230 Hz at either rate and speed; samples merely relabelled from 44100 to 24000
    // would sound at about 125 Hz. The shortest clip lasts 0.875 s, so the window up to 0.6 s is
    // filled.
    EXPECT_NEAR(tone_hz(pcm(takes[i]), c.rate, 0.2, 0.6), st_hz(8), 2) << c.keys;
  }
}

TEST_F(KindsPipe, SupertonicStepsAreTruncatedAndHeldTo2Through32) {
  // The step count is read back from the pitch: 2.9 becomes 2 and sounds at 170 Hz, 32.9 and 100
  // become 32 at 470 Hz, and a request without the key gets 8 at 230 Hz.
  struct Case {
    const char *keys;
    int steps;
  } cases[] = {
      {"", 8},
      {R"(,"steps":0)", 2},
      {R"(,"steps":1)", 2},
      {R"(,"steps":2.9)", 2},
      {R"(,"steps":5)", 5},
      {R"(,"steps":32.9)", 32},
      {R"(,"steps":100)", 32},
      {R"(,"steps":-7)", 2},
  };
  std::vector<std::string> keys, takes;
  for (const Case &c : cases) keys.push_back(st(c.keys));
  const std::vector<ov::Json> replies = run(keys, &takes);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i]["ok"], true) << cases[i].keys;
    EXPECT_NEAR(tone_hz(pcm(takes[i]), kStRate, 0.2, 0.6), st_hz(cases[i].steps), 2) << cases[i].keys;
  }
}

// Only a plain code reaches the library; anything else speaks as English. The library
// itself knows a list of languages and gives no audio for the others.
TEST_F(KindsPipe, SupertonicLanguageIsAPlainCodeElseEnglish) {
  const std::string letters64(64, 'a');
  // 64 letters still count as a plain code and reach the library, which gives no audio; 65 do not
  // and speak as English. The value with escaped quotes decodes to text holding quotes and commas,
  // so it is not a plain code either.
  struct Case {
    std::string lang;  // the JSON value, or empty for no key
    bool spoken;
    bool as_english;
  } cases[] = {
      {"", true, true},
      {R"("en")", true, true},
      {R"("fr")", true, false},
      {R"("ar")", true, false},
      {R"("")", true, true},
      {R"("e n")", true, true},
      {R"("en_US")", true, true},
      {R"("en\",\"seed\":\"7")", true, true},
      {R"(5)", true, true},
      {"\"" + letters64 + "a\"", true, true},
      {"\"" + letters64 + "\"", false, false},
      {R"("xx")", false, false},
      {R"("en-us")", false, false},
  };
  std::vector<std::string> keys, takes;
  for (const Case &c : cases) keys.push_back(st(c.lang.empty() ? "" : R"(,"lang":)" + c.lang));
  const std::vector<ov::Json> replies = run(keys, &takes);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < replies.size(); ++i) {
    const Case &c = cases[i];
    if (!c.spoken) {
      EXPECT_EQ(replies[i]["ok"], false) << c.lang;
      EXPECT_EQ(replies[i]["error"], "no audio") << c.lang;
      continue;
    }
    ASSERT_EQ(replies[i]["ok"], true) << c.lang << " " << replies[i].dump();
    // The tags of every two-letter code are as long, so only the language differs.
    EXPECT_EQ(replies[i]["samples"].get<int64_t>(), st_samples(kHelloChars, 1)) << c.lang;
    if (c.as_english) {
      EXPECT_EQ(takes[i], takes[0]) << c.lang;
    }
  }
}

TEST_F(KindsPipe, SupertonicTakesRepeatAndSpeakersOutsideThePackSpeakAsVoice0) {
  const std::vector<std::string> keys = {
      st(""), st(""), st(R"(,"sid":99)"), st(R"(,"sid":-3)"), st(R"(,"sid":3)"), st(R"(,"sid":2)"), st(R"(,"sid":2)")};
  std::vector<std::string> first, second;
  // Each run is a new process, so comparing first with second checks across processes, and
  // comparing within first checks across requests.
  run(keys, &first);
  run(keys, &second);
  ASSERT_EQ(first.size(), keys.size());
  EXPECT_FALSE(first[0].empty());
  EXPECT_EQ(first[1], first[0]) << "the same request in the same process";
  EXPECT_EQ(second[0], first[0]) << "the same request in another process";
  EXPECT_EQ(first[2], first[0]) << "sid 99 of 24 voices";
  EXPECT_EQ(first[3], first[0]) << "sid -3";
  EXPECT_NEAR(tone_hz(pcm(first[4]), kStRate, 0.2, 0.6), st_hz(8) + 10, 2) << "voice 3 is 10 Hz higher";
  // Voice 2 takes the library's random start noise into its sound: no two takes alike.
  EXPECT_NE(first[5], first[6]);
  EXPECT_NE(first[5], second[5]);
}

// A rising voice that stays rising after its retries gets a drop of at least 4 semitones,
// exactly as if the request had asked for that drop itself.
TEST_F(KindsPipe, NaturalRetuneLeavesADropFloorOf4OnARisingEnd) {
  // Voice 1 rises and noise 0 makes its retries identical, so the floor applies: a requested drop
  // of 2 becomes 4, while 5 stays 5. Voice 0 is level and gets no floor. The differs_from request
  // shows that the files can tell such settings apart.
  struct Case {
    const char *keys, *same_as, *differs_from;
  } cases[] = {
      {R"(,"sid":1)", R"(,"sid":1,"retune":0,"drop":4)", R"(,"sid":1,"retune":0)"},
      {R"(,"sid":1,"drop":2)", R"(,"sid":1,"retune":0,"drop":4)", R"(,"sid":1,"retune":0,"drop":2)"},
      {R"(,"sid":1,"drop":5)", R"(,"sid":1,"retune":0,"drop":5)", R"(,"sid":1,"retune":0,"drop":4)"},
      {R"(,"sid":0)", R"(,"sid":0,"retune":0)", R"(,"sid":2,"retune":0)"},
  };
  std::vector<std::string> keys, takes;
  for (const Case &c : cases)
    for (const char *k : {c.keys, c.same_as, c.differs_from}) keys.push_back(nat(k));
  const std::vector<ov::Json> replies = run(keys, &takes);
  ASSERT_EQ(replies.size(), keys.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i]["ok"], true) << keys[i] << " " << replies[i].dump();
    EXPECT_EQ(replies[i]["exact"], true);
    EXPECT_EQ(replies[i]["sr"], 24000);
    EXPECT_EQ(replies[i]["samples"], 12 * 2400) << "2400 samples for each of the 12 characters";
  }
  // Each case sent three requests in a row, so its own take, same_as and differs_from sit at 3c,
  // 3c + 1 and 3c + 2.
  for (size_t c = 0; c < std::size(cases); ++c) {
    EXPECT_EQ(takes[3 * c], takes[3 * c + 1]) << cases[c].keys;
    EXPECT_NE(takes[3 * c], takes[3 * c + 2]) << cases[c].keys;
  }
}

}  // namespace
