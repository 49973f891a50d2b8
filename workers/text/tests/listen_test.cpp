// "listen" end to end: the staged worker, a tiny random-weight Whisper model written by
// tools/make_tiny_whisper_model.py, and WAV takes written here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <whisper.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "request_loop.h"
#include "worker_pipe.h"
#include "worker_state.h"

namespace {

namespace fs = std::filesystem;
using ovtest::replies;
using ovtest::runWorker;
using ovtest::testdata;

// WAV fields are little-endian, so the low byte goes first whatever the host's order: 0x1234 is
// written as 34 12.
void put16(std::ofstream& o, uint16_t v) { o.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v & 0xffff));
  put16(o, static_cast<uint16_t>(v >> 16));
}

// A tone with a soft attack, 16-bit PCM.
void writeTone(const fs::path& path, int rate, int channels, double seconds, uint16_t bits = 16) {
  // The fraction of a frame is cut off. 1.5 seconds at 44100 Hz make 66150 frames, and two
  // channels of 2-byte samples make 264600 bytes.
  const auto frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t bytes = frames * static_cast<uint32_t>(channels) * 2;
  std::ofstream o(path, std::ios::binary);
  o << "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8
  // of the data chunk's header, 36 in all, plus the samples.
  put32(o, 36 + bytes);
  o << "WAVEfmt ";
  put32(o, 16);
  // Format 1 is uncompressed PCM.
  put16(o, 1);
  put16(o, static_cast<uint16_t>(channels));
  put32(o, static_cast<uint32_t>(rate));
  put32(o, static_cast<uint32_t>(rate * channels * 2));
  put16(o, static_cast<uint16_t>(channels * 2));
  // Only the header follows this argument. The samples stay 16 bits wide, so any other value makes
  // a file whose header disagrees with its data.
  put16(o, bits);
  o << "data";
  put32(o, bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    // The volume rises linearly over the first 0.1 seconds: at 16000 Hz, frame 800 is at half
    // strength and frame 1600 at full.
    double env = std::min(1.0, i / (0.1 * rate));
    auto s = static_cast<int16_t>(8000 * env * std::sin(2 * M_PI * 220.0 * i / rate));
    // Channels are interleaved, and each gets the same sample.
    for (int c = 0; c < channels; ++c) put16(o, static_cast<uint16_t>(s));
  }
}

// Gives each test a scratch directory for its takes and the path of the tiny model. Most tests
// send request lines to a separate worker process; the last one dispatches inside the test process
// to look at the cached model.
class Listen : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("ovtext-listen-" + std::to_string(getpid()));
    fs::create_directories(dir);
    model = testdata("tiny-whisper.bin");
    ASSERT_TRUE(fs::exists(model)) << model;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The extra text is spliced in before the closing brace, so it must begin with a comma. Nothing
  // is escaped: a quote or backslash in a path would break the request. The line feed ends the
  // request.
  std::string request(const std::string& id, const std::string& wav, const std::string& extra = "") {
    return R"({"cmd":"listen","id":")" + id + R"(","model":")" + model + R"(","wav":")" + wav + "\"" + extra + "}\n";
  }
  fs::path dir;
  std::string model;
};

TEST_F(Listen, AnswersWithTextAndMonotoneWordTimings) {
  writeTone(dir / "stereo44k.wav", 44100, 2, 1.5);
  writeTone(dir / "short16k.wav", 16000, 1, 0.1);
  const std::string take = (dir / "stereo44k.wav").string();
  // Requests a and b are identical on purpose, to compare their answers below; c is a take of only
  // 0.1 seconds and d names the language.
  ovtest::WorkerRun run = runWorker(request("a", take) + request("b", take) + request("c", (dir / "short16k.wav").string()) +
                                    request("d", take, R"(,"lang":"en")"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  auto r = replies(run);
  // One reply for each request: the worker's "ready" line is not among them.
  ASSERT_EQ(r.size(), 4u);
  for (const ov::Json& reply : r) {
    SCOPED_TRACE(reply.dump());
    ASSERT_EQ(reply["ok"], true);
    const std::string text = reply["text"];
    EXPECT_FALSE(text.empty());
    ASSERT_TRUE(reply["words"].is_array());
    ASSERT_FALSE(reply["words"].empty());
    double lastStart = 0, lastEnd = 0;
    for (const ov::Json& w : reply["words"]) {
      // Each entry is an array of the word, its start and its end in seconds.
      ASSERT_EQ(w.size(), 3u);
      const std::string word = w[0];
      const double start = w[1], end = w[2];
      EXPECT_FALSE(word.empty());
      EXPECT_NE(text.find(word), std::string::npos) << word;
      EXPECT_LE(start, end);
      // Starts and ends are each compared with their own predecessor, so neighbouring words may
      // overlap but not run backwards.
      EXPECT_GE(start, lastStart);
      EXPECT_GE(end, lastEnd);
      // The bound is the length of Whisper's 30-second window, not that of the take.
      EXPECT_LE(end, 30.0);
      lastStart = start;
      lastEnd = end;
    }
  }
  EXPECT_EQ(r[0]["id"], "a");
  EXPECT_EQ(r[0]["text"], r[1]["text"]);  // greedy decoding of the same take repeats itself
  EXPECT_EQ(r[0]["words"], r[1]["words"]);
}

TEST_F(Listen, ReportsModelAndWavFailuresAndKeepsServing) {
  writeTone(dir / "good.wav", 16000, 1, 0.5);
  // The header claims 4 bits per sample, which is what gets this file refused.
  writeTone(dir / "fourbit.wav", 16000, 1, 0.5, 4);
  std::ofstream(dir / "notwav.wav") << std::string(100, 'x');
  // A FIFO nobody writes to, an endless device and a file far beyond any take are refused
  // at once, without waiting or reading them.
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  writeTone(dir / "huge.wav", 16000, 1, 0.5);
  // Growing the file leaves its header as it was, still announcing 16000 bytes of samples. The
  // cast comes before the shift because 3 << 30 does not fit a 32-bit int.
  fs::resize_file(dir / "huge.wav", uintmax_t(3) << 30);
  const std::string good = (dir / "good.wav").string();
  const std::string input =
      R"({"cmd":"listen","id":"m","model":"/nonexistent/model.bin","wav":")" + good + "\"}\n" +
      request("ok1", good) + request("w1", (dir / "missing.wav").string()) + request("w2", (dir / "notwav.wav").string()) +
      request("w3", (dir / "fourbit.wav").string()) + request("w4", (dir / "fifo.wav").string()) +
      request("w5", "/dev/zero") + request("w6", (dir / "huge.wav").string()) + request("ok2", good) +
      R"({"cmd":"unload","id":"u"})" + "\n" + request("ok3", good);
  ovtest::WorkerRun run = runWorker(input);
  ASSERT_EQ(run.exitCode, 0);
  auto r = replies(run);
  // In order: the missing model, ok1, the six bad takes w1 to w6 at indexes 2 to 7, ok2, the
  // unload at 9 and ok3 at 10.
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0], ov::Json::parse(R"({"id":"m","ok":false,"error":"model"})"));
  EXPECT_EQ(r[1]["ok"], true);
  for (size_t i = 2; i <= 7; ++i) EXPECT_EQ(r[i]["error"], "wav") << r[i].dump();
  EXPECT_EQ(r[8]["ok"], true);
  EXPECT_EQ(r[10]["ok"], true);
  EXPECT_EQ(r[1]["text"], r[10]["text"]);  // the same after unloading and loading again
  // These refusals are told in the replies alone and leave nothing in the log, unlike the refused
  // sample rate in the next test.
  EXPECT_TRUE(run.stderrText.empty()) << run.stderrText;
}

// A take of 1 Hz would be resampled into billions of samples (minutes of work and gigabytes
// for a file of a few kilobytes): it is refused at once, with its reason in the log.
TEST_F(Listen, ATakeAtARateFarBelowSpeechIsRefusedAtOnce) {
  // 20000 frames of 2 bytes behind a 44-byte header make a file of 40044 bytes, so its size gives
  // no ground for refusal; the rate must.
  writeTone(dir / "slow.wav", 1, 1, 20000.0);
  writeTone(dir / "good.wav", 16000, 1, 0.5);
  const std::string slow = (dir / "slow.wav").string();
  ovtest::WorkerRun run = runWorker(request("s", slow) + request("ok", (dir / "good.wav").string()));
  ASSERT_EQ(run.exitCode, 0);
  auto r = replies(run);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], ov::Json::parse(R"({"id":"s","ok":false,"error":"wav"})"));
  EXPECT_EQ(r[1]["ok"], true);
  // Comparing the whole log also shows that the good take after it adds no line.
  EXPECT_EQ(run.stderrText, "ovtext: listen: " + slow + ": rate 1 Hz is outside 8000 to 384000 Hz\n");
}

TEST_F(Listen, AFailureInsideRecognitionIsAnsweredAndTheWorkerGoesOn) {
  // whisper.cpp throws while decoding with a vocabulary that lacks the lone space token.
  writeTone(dir / "good.wav", 16000, 1, 0.5);
  const std::string good = (dir / "good.wav").string();
  const std::string broken = testdata("tiny-whisper-nospace.bin");
  // The request after the failure needs another model and the ping needs none, so both show that
  // the worker outlived the exception.
  ovtest::WorkerRun run = runWorker(R"({"cmd":"listen","id":"x","model":")" + broken + R"(","wav":")" + good + "\"}\n" +
                                    request("ok", good) + R"({"cmd":"ping","id":"p"})" + "\n");
  ASSERT_EQ(run.exitCode, 0);
  auto r = replies(run);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], ov::Json::parse(R"({"id":"x","ok":false,"error":"whisper"})"));
  EXPECT_EQ(r[1]["ok"], true);
  EXPECT_EQ(r[2]["ok"], true);
}

TEST_F(Listen, KeepsOneModelLoadedPerPath) {
  writeTone(dir / "good.wav", 16000, 1, 0.3);
  // This test loads the model in its own process, so Whisper's log has to be silenced here.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  ot::gThreads = 1;
  // Runs one request through the dispatcher and returns what it printed. Staying in this process
  // is what makes the cache ot::W visible to the checks.
  auto listenTo = [&](const std::string& modelPath) {
    ot::JValue req;
    size_t pos = 0;
    const std::string text = R"({"cmd":"listen","id":"x","model":")" + modelPath + R"(","wav":")" + (dir / "good.wav").string() + "\"}";
    ot::JValue::parseValue(text, pos, req);
    return ovtest::captureStdout([&] { ot::dispatch(req); });
  };
  EXPECT_NE(listenTo(model).find(R"("ok":true)"), std::string::npos);
  whisper_context* first = ot::W.ctx;
  ASSERT_NE(first, nullptr);
  listenTo(model);
  // The same pointer, with no other load in between, shows that the context was reused.
  EXPECT_EQ(ot::W.ctx, first);  // not loaded again
  const std::string other = testdata("tiny-whisper-nospace.bin");
  // The reply is not checked, since decoding with this model fails; it stays cached all the same.
  // The path is compared rather than the pointer, because a new context may get the address of a
  // freed one.
  listenTo(other);
  EXPECT_EQ(ot::W.path, other);
  EXPECT_NE(listenTo("/nonexistent/model.bin").find(R"("error":"model")"), std::string::npos);
  // A failed load leaves the cache empty instead of keeping the previous model under a path that
  // no longer fits.
  EXPECT_EQ(ot::W.ctx, nullptr);
  EXPECT_EQ(ot::W.path, "");
}

}  // namespace
