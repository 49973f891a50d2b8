// The ONNX voices run for real in ONNX Runtime on tiny probe packs whose output repeats
// what each run received, and the real program speaking Arabic phonemes through a pipe.
#include "exact_voice.h"
#include "fast_test_util.h"
#include "natural_voice.h"
#include "onnx_voices.h"
#include "platform/json.h"
#include "protocol.h"
#include "synth_dispatch.h"

#include <gtest/gtest.h>

using namespace fasttest;
using namespace ovfast;

namespace {

// 1.25 has an exact binary form, so the speed the probe repeats can be compared with == after its
// trip through the model as a float.
constexpr float kSpeed = 1.25f;

// SetUp runs before each test and its ASSERT is fatal, so when the runtime cannot be bound the
// test body is skipped instead of calling through a null gOrt.
struct OnnxVoices : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(ort_init()) << "ONNX Runtime comes with sherpa-onnx"; }
};

// What the exact probe returns for one chunk: the padded ids, dimensions 0 and 1 of the
// style row (voice, row) and the speed.
std::vector<float> exact_chunk(const std::vector<int64_t> &ids, int voice, float speed) {
  // The zeros around the ids are the pads, so n ids come back as n + 5 floats. The ids {100, 43,
  // 101, 4} with voice 0 and speed 1 give 0, 100, 43, 101, 4, 0, 0, 4, 1.
  std::vector<float> v = {0};
  for (int64_t id : ids) v.push_back(float(id));
  v.push_back(0);
  v.push_back(float(voice));
  // The row is the id count without the two pads, held at 509. The longest chunk in these tests
  // has 500 ids, so the expected row there equals the count.
  v.push_back(float(std::min<size_t>(ids.size(), 509)));
  v.push_back(speed);
  return v;
}

// Puts the chunks end to end and adds nothing between them. A test that expects silence passes
// kGap as a part of its own.
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(OnnxVoices, BindingIsMadeOnceAndKept) {
  EXPECT_TRUE(gOrtTried);
  ASSERT_NE(gOrt, nullptr);
  EXPECT_NE(gEnv, nullptr);
  // The pointer is kept so that the second ort_init() can be shown to return the same binding, not
  // merely another one that works.
  const OrtApi *api = gOrt;
  EXPECT_TRUE(ort_init());
  EXPECT_EQ(gOrt, api);
}

TEST_F(OnnxVoices, ExactLoadReadsNamesAndVoices) {
  auto e = exact_load((kPacks / "voice-exact-probe").string(), 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->voice_count, 3);
  EXPECT_EQ(e->input_names, (std::array<std::string, 3>{"tokens", "style", "speed"}));
  EXPECT_EQ(e->output_name, "audio");
  EXPECT_EQ(e->tokens.at("ħ"), 101);
  EXPECT_EQ(e->tokens.at(" "), 16);
}

TEST_F(OnnxVoices, ExactChunksRunWithTheirStyleRowsAndJoinWithoutGaps) {
  auto e = exact_load((kPacks / "voice-exact-probe").string(), 1);
  ASSERT_TRUE(e);
  std::vector<float> out;
  // 1200 ids are cut at 500, 500 and 200. Each run adds its five extra values, so 505 + 505 + 205
  // = 1215 floats are compared, and a single sample of silence between chunks would fail the test.
  ASSERT_TRUE(exact_say(*e, std::string(1200, 'a'), 2, kSpeed, out));
  EXPECT_EQ(out, join({exact_chunk(std::vector<int64_t>(500, 43), 2, kSpeed),
                       exact_chunk(std::vector<int64_t>(500, 43), 2, kSpeed),
                       exact_chunk(std::vector<int64_t>(200, 43), 2, kSpeed)}));

  // A break 21 ids in cuts there; one 20 ids in does not.
  std::vector<float> at21, at20;
  // Twenty letters and the comma make 21 ids, which is just enough for a cut after the comma. The
  // comma (id 3) stays in the first chunk.
  ASSERT_TRUE(exact_say(*e, std::string(20, 'a') + "," + std::string(600, 'b'), 1, 1, at21));
  std::vector<int64_t> first(20, 43);
  first.push_back(3);
  // The first chunk covers 26 values: a pad, 21 ids, a pad, the voice, the row and the speed. What
  // follows belongs to the b's and is not compared here.
  EXPECT_EQ(std::vector<float>(at21.begin(), at21.begin() + 26), exact_chunk(first, 1, 1));
  // With 19 letters the comma is id 20, too early for a cut, so the chunk fills up to 500 ids.
  // Index 0 is the pad, which puts the 500th id at index 500, the closing pad at 501, the voice at
  // 502 and the row at 503.
  ASSERT_TRUE(exact_say(*e, std::string(19, 'a') + "," + std::string(600, 'b'), 1, 1, at20));
  EXPECT_EQ(at20[500], 44) << "the first chunk runs to 500 ids";
  EXPECT_EQ(at20[501], 0);
  EXPECT_EQ(at20[502], 1);
  EXPECT_EQ(at20[503], 500);

  // Speakers the pack lacks speak as voice 0; the same input gives the same output.
  std::vector<float> odd, zero, again;
  ASSERT_TRUE(exact_say(*e, "ʔaħ.", 99, 1, odd));
  ASSERT_TRUE(exact_say(*e, "ʔaħ.", -4, 1, zero));
  ASSERT_TRUE(exact_say(*e, "ʔaħ.", 0, 1, again));
  EXPECT_EQ(odd, exact_chunk({100, 43, 101, 4}, 0, 1));
  EXPECT_EQ(zero, odd);
  EXPECT_EQ(again, odd);

  std::vector<float> none;
  EXPECT_FALSE(exact_say(*e, "", 0, 1, none));
  // None of these characters gives an id. "Ħ" is the capital of "ħ", which is id 101 in this pack,
  // so the lookup does not fold case. Text without ids is a failure and not an empty success.
  EXPECT_FALSE(exact_say(*e, "#ÉĦ", 0, 1, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(OnnxVoices, ExactLoadRefusesPacksItCannotUse) {
  ov::TempDir dir{"fast-exact"};
  const fs::path probe = kPacks / "voice-exact-probe";
  struct Case {
    const char *what;
    // Breaks one thing in a fresh copy of a pack that loads. A std::function is used because some
    // of the lambdas capture, which a plain function pointer cannot hold.
    std::function<void(const fs::path &)> spoil;
  } cases[] = {
      {"no tokens", [](const fs::path &p) { fs::remove(p / "tokens.txt"); }},
      {"tokens without ids", [](const fs::path &p) { spit(p / "tokens.txt", "a\nb \n"); }},
      {"no whole voice", [&](const fs::path &p) { fs::resize_file(p / "voices.bin", 522239); }},
      {"small model", [&](const fs::path &p) { fs::resize_file(p / "model.int8.onnx", 1000000); }},
      {"not a model", [&](const fs::path &p) { spit(p / "model.int8.onnx", std::string(1000001, 'x')); }},
      {"four inputs",
       [&](const fs::path &p) {
         // The file is a real model that loads elsewhere, so it is the number of inputs that must
         // be refused: the exact voice binds three. Without overwrite_existing, copy_file would
         // report an error because the copy already has a model.
         fs::copy_file(kPacks / "voice-natural-4" / "model.int8.onnx", p / "model.int8.onnx",
                       fs::copy_options::overwrite_existing);
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each case gets its own numbered folder, so damage from one case cannot cause the refusal in
    // the next, and the shared probe pack stays whole.
    const fs::path p = dir.path() / std::to_string(n++);
    copy_folder(probe, p);
    c.spoil(p);
    EXPECT_EQ(exact_load(p.string(), 1), nullptr) << c.what;
  }
}

TEST_F(OnnxVoices, AnOutputOfAnotherTypeIsNotReadAsSamples) {
  // Loading succeeds with this pack. The output type is found wrong only when a run returns its
  // tensor.
  auto e = exact_load((kPacks / "voice-exact-bytes").string(), 1);
  ASSERT_TRUE(e);
  std::vector<float> out;
  testing::internal::CaptureStderr();
  // 400 ids stay under the 500 cut, so there is one run and one message, and the whole captured
  // text can be compared.
  EXPECT_FALSE(exact_say(*e, std::string(400, 'a'), 0, 1, out));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err, "ovfast: the model's output is not a float tensor\n");
}

TEST_F(OnnxVoices, ExactPathRemembersAPackThatFailed) {
  ov::TempDir dir{"fast-exact"};
  const fs::path p = dir.path() / "ar";
  fast_worker w;
  w.threads = 1;
  // The old samples show that a failed call empties the output, so a caller cannot play what was
  // left from an earlier request.
  std::vector<float> out = {1, 2};
  EXPECT_FALSE(exact_path(w, "ar", p.string(), "ab", 0, 1, out)) << "no pack yet";
  EXPECT_TRUE(out.empty());
  copy_folder(kPacks / "voice-exact-probe", p);
  EXPECT_FALSE(exact_path(w, "ar", p.string(), "ab", 0, 1, out)) << "the failure stays for the key";
  // count() has to come before operator[], which would insert a null entry itself and make the
  // next check pass for a key that was never stored.
  ASSERT_EQ(w.exact_models.count("ar"), 1u);
  EXPECT_EQ(w.exact_models["ar"], nullptr);
  // The failure is remembered by key and not by folder: the same path loads at once under another
  // key.
  EXPECT_TRUE(exact_path(w, "other", p.string(), "ab", 0, 1, out));
  EXPECT_EQ(out, exact_chunk({43, 44}, 0, 1));
}

// What the natural probe returns for one chunk.
std::vector<float> natural_chunk(const std::vector<int64_t> &ids, const std::vector<float> &scales, int sid,
                                 float speed, float noise, const float *tail) {
  // A null tail stands for the four-input model, which returns only ids, sid, speed and noise.
  // With a tail the scales follow the ids and the tail comes last, so n ids give 2n + 4 values.
  std::vector<float> v;
  for (int64_t id : ids) v.push_back(float(id));
  if (tail) v.insert(v.end(), scales.begin(), scales.end());
  v.insert(v.end(), {float(sid), speed, noise});
  if (tail) v.push_back(*tail);
  return v;
}

// 2880 samples at 24000 Hz are 120 ms of silence.
const std::vector<float> kGap(2880, 0.0f);

TEST_F(OnnxVoices, NaturalChunksJoinWithGapsAndCarryTheirScales) {
  auto six = natural_load((kPacks / "voice-natural-6").string(), 2);
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->has_tail);
  EXPECT_EQ(six->voice_count, 3);
  EXPECT_EQ(six->stamp, "1\n");
  const float tail = 8;
  std::vector<float> out;
  // 500 letters are cut at 220, 220 and 60. The two last arguments are 1, so every duration scale
  // stays 1. The result has 444 + 2880 + 444 + 2880 + 124 = 6772 values.
  ASSERT_TRUE(natural_say(*six, std::string(500, 'a'), 2, kSpeed, 0.5f, out, 1.25f, tail, 1, 1));
  auto a_run = [&](size_t n) {
    return natural_chunk(std::vector<int64_t>(n, 11), std::vector<float>(n, 1), 2, kSpeed, 0.5f, &tail);
  };
  EXPECT_EQ(out, join({a_run(220), kGap, a_run(220), kGap, a_run(60)}));

  // A cut at a space leaves the space out of both chunks.
  std::vector<float> spaced;
  // The 301 symbols exceed the 220 limit and the cut moves back to the space at index 150. Had
  // either chunk kept the space, it would hold 151 ids.
  ASSERT_TRUE(natural_say(*six, std::string(150, 'a') + " " + std::string(150, 'a'), 0, 1, 0, spaced, 1, tail, 1, 1));
  auto plain = [&](size_t n) {
    return natural_chunk(std::vector<int64_t>(n, 11), std::vector<float>(n, 1), 0, 1, 0, &tail);
  };
  EXPECT_EQ(spaced, join({plain(150), kGap, plain(150)}));

  // Duration scales reach the model: the comma and its space, the stressed a of "make".
  std::vector<float> scaled;
  // The 2 is the scale for the comma and the space after it, the 1.5 the one for stressed vowels,
  // here both a's. Speaker 9 is outside the three voices and becomes 0.
  ASSERT_TRUE(natural_say(*six, "a, make", 9, 1, 0.25f, scaled, 1, 3, 2, 1.5f));
  const float three = 3;
  EXPECT_EQ(scaled, natural_chunk({11, 3, 1, 23, 11, 21, 15}, {1.5f, 2, 2, 1, 1.5f, 1, 1}, 0, 1, 0.25f, &three));

  std::vector<float> one, two;
  // One known symbol is too little to speak. "#a#" also comes down to one, since "#" has no id,
  // while the two ids of "ab" are enough.
  EXPECT_FALSE(natural_say(*six, "a", 0, 1, 0, one, 1, 0, 1, 1));
  EXPECT_FALSE(natural_say(*six, "#a#", 0, 1, 0, one, 1, 0, 1, 1));
  EXPECT_TRUE(natural_say(*six, "ab", 0, 1, 0, two, 1, 0, 1, 1));
}

TEST_F(OnnxVoices, FourInputModelsGetNoScalesOrTail) {
  auto four = natural_load((kPacks / "voice-natural-4").string(), 1);
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->has_tail);
  std::vector<float> out;
  // The scale and tail arguments differ from 1 on purpose: none of them may show in the output.
  // "A" has its own id 37, apart from the 11 of "a".
  ASSERT_TRUE(natural_say(*four, "Ab!", 1, 1, 0.5f, out, 2, 8, 2, 1.5f));
  EXPECT_EQ(out, natural_chunk({37, 12, 2}, {}, 1, 1, 0.5f, nullptr));
}

// Each test works on its own copy of the pack under pack_root, so it may rewrite, rename or cut
// files there.
struct NaturalPath : OnnxVoices {
  ov::TempDir dir{"fast-natural"};
  fast_worker w;
  std::string message;

  void SetUp() override {
    // This override hides the base SetUp, so the runtime check has to be called by hand.
    OnnxVoices::SetUp();
    w.pack_root = dir.path().string();
    w.threads = 1;
    copy_folder(kPacks / "voice-natural-6", dir.path() / "nat");
  }

  // Runs one request line through natural_path with speed 1. The message is cleared first, so what
  // a test reads afterwards comes from this call.
  bool say(const std::string &line, const std::string &text, std::vector<float> &out, float &floor) {
    req r;
    EXPECT_TRUE(parse(line, r));
    synth_request s{r, r.str("model"), false, false, true};
    message.clear();
    return natural_path(w, s, text, 1, out, floor, message);
  }
};

TEST_F(NaturalPath, GainTokensAndReloadOnANewStamp) {
  std::vector<float> out;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  float floor = -1;
  ASSERT_TRUE(say(R"({"model":"nat"})", "ab", out, floor)) << message;
  EXPECT_EQ(floor, 0);
  const float tail = 8;
  // These are the values used when the request names none: speaker 0, noise 0.667, tail 8 and a
  // gain of 0.7. The gain is applied in float here as well, because the comparison is exact.
  std::vector<float> want = natural_chunk({11, 12}, {1, 1}, 0, 1, 0.667f, &tail);
  for (float &x : want) x *= 0.7f;
  EXPECT_EQ(out, want);

  // Out-of-range values are limited: gain 0.01 to 0.1, noise 3 to 1, tail 99 to 40. Counted from
  // the end, the output holds the tail, noise, speed and speaker.
  ASSERT_TRUE(say(R"({"model":"nat","natGain":0.01,"noise":3,"tail":99,"sid":2})", "ab", out, floor));
  EXPECT_FLOAT_EQ(out[0], 11 * 0.1f);
  EXPECT_FLOAT_EQ(out.back(), 40 * 0.1f);
  EXPECT_FLOAT_EQ(out[out.size() - 2], 1 * 0.1f);
  EXPECT_FLOAT_EQ(out[out.size() - 4], 2 * 0.1f);

  // New tokens count only once ".ok" changes.
  spit(dir.path() / "nat" / "tokens.txt", " 1\na 50\nb 51\n");
  ASSERT_TRUE(say(R"({"model":"nat","natGain":1})", "ab", out, floor));
  EXPECT_EQ(out[0], 11);
  spit(dir.path() / "nat" / ".ok", "2\n");
  ASSERT_TRUE(say(R"({"model":"nat","natGain":1})", "ab", out, floor));
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(w.natural_models.at("nat")->stamp, "2\n");
}

TEST_F(NaturalPath, FailuresNameThePack) {
  std::vector<float> out;
  float floor = 0;
  // Loads the model first, so the later steps also show what happens to a model already in memory.
  ASSERT_TRUE(say(R"({"model":"nat"})", "ab", out, floor));
  EXPECT_FALSE(say(R"({"model":"nat"})", "", out, floor));
  EXPECT_EQ(message, "no audio");
  EXPECT_TRUE(out.empty());

  // A missing model file is noticed although the model is loaded, and its entry is dropped.
  fs::rename(dir.path() / "nat" / "model.int8.onnx", dir.path() / "model.keep");
  EXPECT_FALSE(say(R"({"model":"nat"})", "ab", out, floor));
  EXPECT_EQ(message, "pack nat missing");
  EXPECT_EQ(w.natural_models.count("nat"), 0u);

  fs::rename(dir.path() / "model.keep", dir.path() / "nat" / "model.int8.onnx");
  // Now the file is there but too small to load, so the message lacks the word "missing".
  fs::resize_file(dir.path() / "nat" / "model.int8.onnx", 1000000);
  EXPECT_FALSE(say(R"({"model":"nat"})", "ab", out, floor));
  EXPECT_EQ(message, "pack nat");
  EXPECT_EQ(w.natural_models.count("nat"), 0u) << "a failed load is tried again next time";

  copy_folder(kPacks / "voice-natural-6", dir.path() / "silent");
  spit(dir.path() / "silent" / "voices.txt", "");
  EXPECT_FALSE(say(R"({"model":"silent"})", "ab", out, floor));
  EXPECT_EQ(message, "pack silent");
}

TEST_F(OnnxVoices, DispatchMarksOnnxAudioAsExactAndFallsBackSilently) {
  ov::TempDir dir{"fast-onnx-dispatch"};
  fast_worker w;
  w.threads = 1;
  w.pack_root = dir.path().string();
  copy_pack("voice-fast-ar-ps", dir.path());
  copy_folder(kPacks / "voice-natural-6", dir.path() / "nat");
  // Derives the flags from the request keys: "lang" makes it Arabic and "family" makes it natural.
  auto speak = [&](const std::string &line, const std::string &text, const std::string &ph, synth_result &out,
                   std::string &message) {
    req r;
    EXPECT_TRUE(parse(line, r));
    synth_request s{r, r.str("model"), r.str("lang") == "ar", false, r.str("family") == "natural"};
    return synth_one(w, s, text, ph, out, message, 0);
  };
  synth_result nat, exact, fallback;
  std::string message;
  ASSERT_TRUE(speak(R"({"model":"nat","family":"natural"})", "hello world", "", nat, message)) << message;
  EXPECT_TRUE(nat.exact);
  EXPECT_EQ(nat.rate, 24000);
  EXPECT_FALSE(nat.samples.empty());

  // The ar-ps pack's phoneme table knows Latin letters only: "ʕʕ" yields nothing, and the
  // text goes to sherpa-onnx instead, which has no Arabic lexicon in the tiny pack.
  const std::string ar = R"({"model":"voice-fast-ar-ps","lang":"ar"})";
  ASSERT_TRUE(speak(ar, "hello world.", "hello", exact, message)) << message;
  EXPECT_TRUE(exact.exact);
  EXPECT_FALSE(speak(ar, "hello world.", "ʕʕ", fallback, message));
  EXPECT_EQ(message, "no audio");
  EXPECT_EQ(w.voices.count("voice-fast-ar-ps"), 1u) << "the sherpa-onnx pack was loaded";
  ASSERT_TRUE(speak(ar, "hello world.", "hello", exact, message)) << "the exact model stays";
  w.shutdown();
}

TEST(OnnxPipe, ArabicPhonemesAndANaturalPackAreSpoken) {
  ov::TempDir dir{"fast-onnx-pipe"};
  const fs::path root = dir.path() / "engines";
  fs::create_directories(root);
  const fs::path pack = copy_pack("voice-fast", root);
  copy_folder(kPacks / "voice-natural-6", root / "nat");
  auto synth = [&](const std::string &id, const std::string &keys) {
    return R"({"cmd":"synth","id":")" + id + R"(",)" + keys + R"(,"out":")" + (dir.path() / (id + ".wav")).string() +
           "\"}\n";
  };
  // "marħaba." is eight symbols, which with the two pads gives the ten units counted at the end of
  // the test.
  const std::string input = synth("ar", R"("text":"مرحبا.","ph":"marħaba.","lang":"ar")") +
                            synth("nat", R"("text":"hello world","model":"nat","family":"natural")") +
                            R"({"cmd":"quit"})" "\n";
  run_result r = run_ovfast({"--model-dir", pack.string(), "--ar-model-dir", (kPacks / "voice-ar-exact").string()},
                            input, dir.path());
  // The three lines are the ready event and one reply per request. Quitting prints nothing.
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  for (size_t i = 1; i < 3; ++i) {
    const ov::Json reply = ov::parseJson(r.lines[i]).value();
    const std::string id = reply["id"].get<std::string>();
    EXPECT_EQ(id, i == 1 ? "ar" : "nat");
    EXPECT_EQ(reply["ok"], true) << r.lines[i];
    EXPECT_EQ(reply["exact"], true) << id;
    EXPECT_EQ(reply["sr"], 24000) << id;
    const uint32_t samples = reply["samples"].get<uint32_t>();
    const std::string wav = slurp(dir.path() / (id + ".wav"));
    ASSERT_EQ(wav.size(), 44 + 2 * size_t(samples)) << id;
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    int peak = 0;
    // Reads the samples after the 44-byte header as little-endian signed 16-bit values, low byte
    // first, and keeps the largest magnitude.
    for (size_t k = 44; k + 1 < wav.size(); k += 2)
      peak = std::max(peak, std::abs(int(int16_t(uint16_t(uint8_t(wav[k])) | uint16_t(uint8_t(wav[k + 1])) << 8))));
    EXPECT_GT(peak, 1000) << id << " is not silent";
  }
  // The tone pack speaks 1200 samples per id and pad: ten of them here.
  EXPECT_NEAR(ov::parseJson(r.lines[1]).value()["samples"].get<double>(), 12000, 1200);
}

}  // namespace
