// The real ovfast through a pipe: the chain's request keys reach the take it writes.
#include "fast_test_util.h"
#include "platform/json.h"

#include <gtest/gtest.h>

using namespace fasttest;

namespace {

// Skips the 44 bytes of a plain WAV header and reads the rest as 16-bit samples, two bytes each.
// The size is unsigned, so the input must hold at least 44 bytes; a file of 48044 bytes gives
// 24000 samples.
std::vector<int16_t> pcm(const std::string &wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

size_t silent_samples(const std::vector<int16_t> &x) {
  size_t count = 0;
  for (int16_t v : x) count += v == 0;
  return count;
}

TEST(PostChainPipe, ChainKeysShapeTheTake) {
  ov::TempDir dir{"fast-post-pipe"};
  const fs::path pack = copy_pack("voice-fast", dir.path() / "engines");
  const std::string statement = R"("text":"hello world, this is a test.")";
  const std::string question = R"("text":"hello world, is this a test?")";
  struct Ask {
    const char *name;
    std::string keys;
  } asks[] = {
      {"plain", statement},
      {"nan", statement + R"(,"gate":"nan","lowcut":nan,"lines":nan)"},
      {"gated", statement + R"(,"gate":1,"gateRun":10,"gateMargin":0,"gateRamp":1)"},
      {"nolines", statement + R"(,"lines":0)"},
      {"nolowcut", statement + R"(,"lowcut":0)"},
      {"denoised", statement + R"(,"denoise":12)"},
      {"fall", statement + R"(,"fall":3)"},
      {"drop", statement + R"(,"drop":3)"},
      {"question", question},
      {"questiondrop", question + R"(,"drop":3)"},
  };
  // All requests travel in one input, one JSON line each, so a single process and a single model
  // load serve every case.
  std::string input;
  for (const Ask &a : asks)
    input += R"({"cmd":"synth","id":")" + std::string(a.name) + "\"," + a.keys + R"(,"out":")" +
             (dir.path() / (std::string(a.name) + ".wav")).string() + "\"}\n";
  run_result r = run_ovfast({"--model-dir", pack.string(), "--threads", "2"}, input, dir.path());
  // One line comes before the replies, hence the extra one here and the i + 1 below. The count
  // must hold before the loop may index the lines.
  ASSERT_EQ(r.lines.size(), 1 + std::size(asks)) << r.err;
  std::map<std::string, std::vector<int16_t>> take;
  for (size_t i = 0; i < std::size(asks); ++i) {
    const ov::Json reply = ov::parseJson(r.lines[i + 1]).value();
    ASSERT_EQ(reply["ok"], true) << r.lines[i + 1];
    take[asks[i].name] = pcm(slurp(dir.path() / (std::string(asks[i].name) + ".wav")));
    EXPECT_EQ(reply["samples"].get<size_t>(), take[asks[i].name].size());
  }
  const std::vector<int16_t> &plain = take["plain"];
  ASSERT_GT(plain.size(), 24000u);

  // A "nan" string is no number and a bare nan counts as absent: defaults apply.
  EXPECT_EQ(take["nan"], plain);
  // These steps rewrite samples in place, so the take must differ in content yet keep its length.
  for (const char *changed : {"gated", "nolines", "nolowcut", "denoised", "drop"}) {
    EXPECT_NE(take[changed], plain) << changed;
    EXPECT_EQ(take[changed].size(), plain.size()) << changed;
  }
  // At the pack's 24 kHz, 240 samples are 10 ms: the gate must add more exact zeros than a few
  // chance ones.
  EXPECT_GT(silent_samples(take["gated"]), silent_samples(plain) + 240) << "quiet windows gated";
  EXPECT_GT(take["fall"].size(), plain.size()) << "the end fall lengthens the last 400 ms";
  // Compared with the plain question rather than the plain statement, since the text itself
  // already changes the take.
  EXPECT_EQ(take["questiondrop"], take["question"]) << "the drop is for statements only";
}

}  // namespace
