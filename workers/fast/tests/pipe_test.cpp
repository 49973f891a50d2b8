// The real ovfast program driven through a pipe, speaking with the tiny Kokoro packs.
#include "fast_test_util.h"
#include "platform/json.h"
#include "voice_packs.h"

#include <gtest/gtest.h>

using namespace fasttest;

namespace {

const std::string kUsage = "usage: ovfast --model-dir <dir> [--ar-model-dir <dir>] [--threads N]\n";
// Compared as text, so the order of the keys counts as well. "arabic" is false because these runs
// name no Arabic pack.
const std::string kReady = R"({"event":"ready","variant":"fast","speakers":94,"sr":24000,"arabic":false,"natural":2})";

// Sixteen lower-case digits with leading zeros, as in the names of the cache files: 1 becomes
// 0000000000000001. The seventeenth byte is for the closing zero.
std::string hex16(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

struct PipeTest : ::testing::Test {
  ov::TempDir dir{"fast-pipe"};
  // Initialised from dir, so it has to be declared after it.
  fs::path root = dir.path() / "engines";
  fs::path pack;

  void SetUp() override {
    fs::create_directories(root);
    pack = copy_pack("voice-fast", root);
  }

  // Starts a new process for each call, so anything a second run reuses must have come from files
  // and not from memory. The extra arguments follow the usual ones.
  run_result run(const std::string &input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--model-dir", pack.string(), "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_ovfast(args, input, dir.path());
  }

  // The keys are a piece of JSON without braces. The name in out serves both as the id and as the
  // file in the temporary folder, so a reply can be matched to its take.
  std::string synth(const std::string &keys, const std::string &out) {
    return R"({"cmd":"synth","id":")" + out + R"(",)" + keys + R"(,"out":")" + (dir.path() / out).string() + "\"}\n";
  }
};

TEST_F(PipeTest, ProtocolLines) {
  // The parser is lenient in some places and strict in others. A comma before the closing brace
  // and words after the object are accepted, while a missing colon and an array are "bad json". An
  // empty object is readable but has no known command. The three blank lines at the top yield a
  // single reply between them.
  const std::string input =
      "\n"
      "\r\n"
      "   \n"
      R"({"cmd":"ping","id":7})" "\n"
      R"({"cmd":"ping","id":"q\"n\nt\t"})" "\n"
      R"({  })" "\n"
      R"({"cmd":"ping",})" "\n"
      R"({"cmd":"ping","id":"x"} and more)" "\n"
      R"({"cmd" "ping"})" "\n"
      R"(["cmd"])" "\n"
      R"({"cmd":"Ping","id":"c"})" "\n"
      R"({"cmd":"quit"})" "\n"
      R"({"cmd":"ping","id":"after"})" "\n";
  // The folder does not exist, yet the ready line says "arabic":true: at start the option alone
  // decides, not the pack behind it.
  run_result r = run(input, {"--ar-model-dir", (dir.path() / "nowhere").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      R"({"event":"ready","variant":"fast","speakers":94,"sr":24000,"arabic":true,"natural":2})",
      R"({"ok":false,"error":"bad json"})",
      R"({"id":"","ok":true,"variant":"fast"})",
      R"({"id":"q\"n\nt\u0009","ok":true,"variant":"fast"})",
      R"({"id":"","ok":false,"error":"unknown cmd"})",
      R"({"id":"","ok":true,"variant":"fast"})",
      R"({"id":"x","ok":true,"variant":"fast"})",
      R"({"ok":false,"error":"bad json"})",
      R"({"ok":false,"error":"bad json"})",
      R"({"id":"c","ok":false,"error":"unknown cmd"})",
  };
  // Comparing the whole list also shows that the ping after "quit" gets no answer.
  EXPECT_EQ(r.lines, want);
}

// Under a memory limit a text far beyond a paragraph is refused with a reply, and the
// worker is still there for the next request.
TEST_F(PipeTest, OverlongTextIsRefusedUnderAMemoryLimit) {
  const std::string text(40000, 'a');
  const std::string input = synth(R"("text":")" + text + "\"", "long.wav") + R"({"cmd":"ping","id":"after"})" "\n";
  // Calls run_ovfast directly because run() has no argument for the memory limit.
  run_result r = run_ovfast({"--model-dir", pack.string(), "--threads", "2"}, input, dir.path(), 3L << 20);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  EXPECT_EQ(r.lines[1], R"({"id":"long.wav","ok":false,"error":"text too long"})");
  EXPECT_EQ(r.lines[2], R"({"id":"after","ok":true,"variant":"fast"})");
  EXPECT_FALSE(fs::exists(dir.path() / "long.wav"));
}

TEST_F(PipeTest, CommandLineAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
    std::string err;
  } cases[] = {
      {{}, 2, {}, kUsage},
      {{"--model-dir"}, 2, {}, kUsage},
      {{"Y", "--model-dir"}, 2, {}, "error: unknown option Y\n" + kUsage},
      {{"--model-dir", ""}, 2, {}, kUsage},
      {{"--threads", "6", "--model-dir", pack.string()}, 0, {kReady}, ""},
      {{"X", "--model-dir", pack.string()}, 2, {}, "error: unknown option X\n" + kUsage},
      {{"--model-dir", pack.string(), "--thread", "2"}, 2, {}, "error: unknown option --thread\n" + kUsage},
      {{"--model-dir", "/nowhere", "--model-dir", pack.string(), "--threads", "x"}, 0, {kReady}, ""},
      {{"--model-dir", (dir.path() / "no-pack").string()}, 1, {R"({"event":"error","error":"model"})"}, ""},
  };
  for (const Case &c : cases) {
    // The input is empty, so a program that starts well prints its ready line, meets the end of
    // input and leaves with status 0.
    run_result r = run_ovfast(c.args, "", dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.lines, c.lines);
    // The error output is compared only where a text is given, so other cases may print there
    // without failing.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(PipeTest, TakeMatchesItsReplyAndRequestKeysShapeIt) {
  const std::string text = R"("text":"hello world, this is a test.")";
  const std::string input = synth(text, "a.wav") + synth(text + R"(,"sid":200)", "b.wav") +
                            synth(text + R"(,"sid":0,"pitch":12)", "c.wav") +
                            synth(text + R"(,"pitch":8)", "d.wav") + synth(text + R"(,"speed":2)", "e.wav") +
                            synth(text + R"(,"sid":80)", "f.wav") + synth(R"("text":"")", "g.wav") +
                            synth(R"("text":"hello","model":"nope")", "h.wav") +
                            synth(R"("text":"hello","lang":"ar")", "i.wav") +
                            synth(text + R"(,"pitch":0.005)", "j.wav") +
                            synth(text + R"(,"speed":nan,"pitch":nan)", "k.wav");
  run_result r = run(input);
  ASSERT_EQ(r.lines.size(), 12u) << r.err;
  std::vector<ov::Json> replies;
  // The ready line is skipped, so replies[i] belongs to r.lines[i + 1]: replies[4] is "e.wav",
  // while "g.wav" is r.lines[7].
  for (size_t i = 1; i < r.lines.size(); ++i) replies.push_back(ov::parseJson(r.lines[i]).value());

  ov::Json a = replies[0];
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["sr"], 24000);
  EXPECT_EQ(a["made"], 1);
  EXPECT_EQ(a["exact"], false);
  const std::string wav = slurp(dir.path() / "a.wav");
  const uint32_t samples = a["samples"].get<uint32_t>();
  EXPECT_GT(samples, 24000u);
  EXPECT_EQ(wav.size(), 44 + 2 * size_t(samples));
  EXPECT_EQ(u32_at(wav, 24), 24000u);
  // In the WAV header the rate stands at byte 24 and the length of the sample data at byte 40, two
  // bytes per sample.
  EXPECT_EQ(u32_at(wav, 40), 2 * samples);

  EXPECT_EQ(slurp(dir.path() / "b.wav"), wav) << "a speaker the pack lacks speaks as speaker 0";
  // One request names speaker 0 and the other none, so equal files also show that 0 is the default
  // speaker.
  EXPECT_EQ(slurp(dir.path() / "c.wav"), slurp(dir.path() / "d.wav")) << "pitch is limited to 8";
  EXPECT_NE(slurp(dir.path() / "c.wav"), wav);
  // Double speed should halve the length; 2 % of the original length is allowed as a difference.
  EXPECT_NEAR(replies[4]["samples"].get<double>(), samples / 2.0, samples * 0.02) << "speed 2";
  EXPECT_NE(slurp(dir.path() / "f.wav"), wav);
  EXPECT_EQ(r.lines[7], R"({"id":"g.wav","ok":false,"error":"empty"})");
  EXPECT_EQ(r.lines[8], R"({"id":"h.wav","ok":false,"error":"pack nope missing"})");
  EXPECT_EQ(r.lines[9], R"({"id":"i.wav","ok":false,"error":"no arabic model"})");
  EXPECT_EQ(slurp(dir.path() / "j.wav"), wav) << "a pitch below 0.01 is none";
  // Plain JSON has no nan, but the request is still read and spoken with the usual values.
  EXPECT_EQ(slurp(dir.path() / "k.wav"), wav) << "speed and pitch that are not numbers count as absent";
}

TEST_F(PipeTest, SecondIdenticalSynthReusesEveryPart) {
  const fs::path parts = dir.path() / "parts";
  auto req = [&](const std::string &out) {
    std::string files = (parts / "0.wav").string() + "\\u001f" + (parts / "1.wav").string() + "\\u001f" +
                        (parts / "2.wav").string();
    return synth(R"("partText":"hello world.\u001fthis is a test.\u001fonce upon a time.","partFiles":")" +
                     files + R"(","partGaps":"200,400","range":1.2)",
                 out);
  };
  run_result r1 = run(req("one.wav"));
  ASSERT_EQ(r1.lines.size(), 2u) << r1.err;
  ov::Json first = ov::parseJson(r1.lines[1]).value();
  EXPECT_EQ(first["made"], 3);
  EXPECT_EQ(first["reused"], 0);
  // A separate process with the same parts: it has to find all three in the files the first one
  // left.
  run_result r2 = run(req("two.wav"));
  ASSERT_EQ(r2.lines.size(), 2u) << r2.err;
  ov::Json second = ov::parseJson(r2.lines[1]).value();
  EXPECT_EQ(second["made"], 0);
  EXPECT_EQ(second["reused"], 3);
  EXPECT_EQ(second["samples"], first["samples"]);
  EXPECT_EQ(slurp(dir.path() / "one.wav"), slurp(dir.path() / "two.wav"));
}

TEST_F(PipeTest, DerivedTableCacheIsNamedByKeyAndStaleOnesGo) {
  // The name has the form of a cache file but carries another key, so the program must recognise
  // it as out of date by its name.
  spit(pack / "voices.ov-0000000000000001.bin", "stale");
  run_result r = run("");
  ASSERT_EQ(r.lines, std::vector<std::string>{kReady}) << r.err;
  const fs::path cache = pack / ("voices.ov-" + hex16(ovfast::kokoro_cache_key(pack.string())) + ".bin");
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(pack / "voices.ov-0000000000000001.bin"));
  // The derived table holds as much as voices.bin itself, so a cache that was cut short would show
  // here.
  EXPECT_EQ(fs::file_size(cache), fs::file_size(pack / "voices.bin"));
  // A rebuilt file would get a new time, so an unchanged one shows that the second start only read
  // it.
  const auto built = fs::last_write_time(cache);
  run_result again = run("");
  EXPECT_EQ(again.lines, std::vector<std::string>{kReady});
  EXPECT_EQ(fs::last_write_time(cache), built) << "a fresh cache is reused";
}

TEST_F(PipeTest, ExtendedVoicesOfTheArabicPackAndTheirFallback) {
  const fs::path ps = copy_pack("voice-fast-ar-ps", root);
  const std::string keys = R"("text":"hello world.","model":"voice-fast-ar-ps")";
  // Speaker 31 comes from the extended table and speaker 2 from the pack itself, so the two takes
  // must differ.
  run_result r = run(synth(keys + R"(,"sid":31)", "ext.wav") + synth(keys + R"(,"sid":2)", "own.wav"));
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  EXPECT_NE(r.lines[1].find(R"("ok":true)"), std::string::npos) << r.lines[1];
  const fs::path ext = ps / ("voices.oen-" + hex16(ovfast::extended_cache_key(ps.string())) + ".bin");
  EXPECT_TRUE(fs::exists(ext));
  EXPECT_NE(slurp(dir.path() / "ext.wav"), slurp(dir.path() / "own.wav"));

  // Without the English pack the extended table cannot be made: row 2 falls back to the
  // pack's own speaker 2.
  const fs::path lone = dir.path() / "lone";
  // The new folder holds this one pack, so no English pack lies beside it.
  fs::create_directories(lone);
  const fs::path lone_ps = copy_pack("voice-fast-ar-ps", lone);
  run_result f = run_ovfast({"--model-dir", lone_ps.string()},
                            synth(keys + R"(,"sid":31)", "fb.wav") + synth(keys + R"(,"sid":2)", "fb2.wav"),
                            dir.path());
  // Both requests still get a reply; the missing table changes the voice but does not fail the
  // request.
  ASSERT_EQ(f.lines.size(), 3u) << f.err;
  EXPECT_EQ(slurp(dir.path() / "fb.wav"), slurp(dir.path() / "fb2.wav"));
}

}  // namespace
