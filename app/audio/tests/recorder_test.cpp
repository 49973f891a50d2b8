/*
 * Runs the shared recorder on generated sources in place of a microphone and checks that the
 * answer from start(), the level meter and the files on disk tell the same story. The fixture's
 * start() runs the main queue until the answer arrives; tests then let the queue run for as long
 * as they want to record, call stop(), and parse the file's bytes with readWavHeader. The source
 * and access hooks are static and the recorder is shared, so they are set before each test and
 * reset after it. Paths of recordings are gathered in made_ and deleted in teardown.
 */
#include "audio/recorder.h"

#include <glib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "audio/audio_io.h"
#include "platform/main_queue.h"
#include "test_audio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ov {
namespace {

// A sine at half of full scale: an average power of 20·log10(0.5/√2) ≈ -9.03 dB.
constexpr const char* kTestTone = "audiotestsrc is-live=true wave=sine freq=440 volume=0.5";

// Zero means not found. A file is whole when chunksEnd equals its size: a chunk whose stated size
// runs past the end leaves chunksEnd at the chunk before it.
struct WavHeader {
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0, riffSize = 0, dataSize = 0;
  uint64_t dataOffset = 0;
  uint64_t chunksEnd = 0;  // where the last whole chunk ends
};

// Reads the RIFF chunks directly, as a check independent of any WAV library.
std::optional<WavHeader> readWavHeader(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // WAV numbers are little-endian. Each byte goes through uint8_t because char may be signed: 0x80
  // would otherwise widen to 0xFFFFFF80 and spoil the higher bytes. Neither reader checks bounds,
  // so callers must do it first.
  auto u32 = [&b](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
  };
  auto u16 = [&b](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  // compare gives 0 for equal text, so a nonzero result means the marker is wrong. The size test
  // comes first because both markers lie within the first 12 bytes.
  if (b.size() < 12 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE")) return std::nullopt;
  WavHeader h;
  h.riffSize = u32(4);
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = u32(at + 4);
    // The last field read here is bits, at bytes 22 and 23 after the chunk's start, hence the 24.
    if (id == "fmt " && at + 24 <= b.size()) {
      h.format = u16(at + 8);
      h.channels = u16(at + 10);
      h.rate = u32(at + 12);
      h.bits = u16(at + 22);
    } else if (id == "data") {
      h.dataSize = size;
      h.dataOffset = at + 8;
    }
    // Chunks start at even offsets, so an odd size is followed by one padding byte: a size of 5
    // advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
    if (at <= b.size()) h.chunksEnd = at;
  }
  // Zero can stand for a missing chunk because data begins at byte 20 at the earliest.
  if (!h.dataOffset || !h.format) return std::nullopt;
  return h;
}

// Tests take this set before and after an attempt; equal sets prove that a failed start left no
// file behind.
std::set<fs::path> recordingsInTemp() {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(g_get_tmp_dir()))
    if (e.path().filename().string().rfind("ovab-record-", 0) == 0) out.insert(e.path());
  return out;
}

// Recordings go to the temporary folder; each test process gets its own, so that checks on
// what the folder holds see only this process's files.
struct PrivateTempFolder {
  // This runs before the constructor body changes TMPDIR, so the private folder is made inside the
  // usual temporary folder.
  fs::path dir = fs::temp_directory_path() / ("ov-recorder-test-" + std::to_string(::getpid()));
  PrivateTempFolder() {
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~PrivateTempFolder() {
    // With an error code the removal reports failure without throwing, as an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
// Being a global, it sets TMPDIR before any test runs. That matters because GLib keeps the first
// answer of g_get_tmp_dir, so a later change would have no effect.
const PrivateTempFolder kTemp;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::setSourceForTesting(kTestTone);
    Recorder::setAccessForTesting(nullptr);
  }
  void TearDown() override {
    // stop() also returns the latest file when nothing is running, so a path may turn up twice;
    // the set keeps one copy. Stopping has to come before the files are removed.
    if (auto p = Recorder::shared().stop()) made_.insert(*p);
    for (const fs::path& p : made_) fs::remove(p);
    Recorder::setSourceForTesting("");
    Recorder::setAccessForTesting(nullptr);
  }

  // start() and the main loop until its callback has run; the callback's answer.
  std::optional<bool> start() {
    std::optional<bool> answer;
    Recorder::shared().start([&answer](bool ok) { answer = ok; });
    EXPECT_FALSE(answer.has_value()) << "the answer must come later, on the main queue";
    MainQueue::runUntil([&] { return answer.has_value(); }, 5s);
    if (auto u = Recorder::shared().url()) made_.insert(*u);
    // Without an answer in 5 s the result is empty, which equals neither true nor false, so
    // callers fail whichever they expected.
    return answer;
  }

  std::set<fs::path> made_;
};

TEST_F(RecorderTest, RecordsAMono48kWavWithALevelMeter) {
  EXPECT_EQ(toJson(Recorder::shared().level()), R"({"recording":false})");
  ASSERT_EQ(start(), true);
  const fs::path file = *Recorder::shared().url();
  EXPECT_EQ(file.parent_path(), kTemp.dir);
  const std::string name = file.filename().string();
  ASSERT_EQ(name.rfind("ovab-record-", 0), 0u);
  ASSERT_GT(name.size(), 16u);
  ASSERT_EQ(name.substr(name.size() - 4), ".wav");
  // The prefix has 12 characters and ".wav" has 4, so the digits between them number size - 16.
  // The earlier check for more than 16 makes sure there is at least one.
  const std::string secsText = name.substr(12, name.size() - 16);
  EXPECT_EQ(secsText.find_first_not_of("0123456789"), std::string::npos) << name;
  const long long secs = std::stoll(secsText);
  EXPECT_NEAR(double(secs), double(std::time(nullptr)), 2);

  MainQueue::runFor(550ms);
  Json lv = Recorder::shared().level();
  EXPECT_EQ(lv["recording"], true);
  EXPECT_NEAR(lv["db"].get<double>(), -9.03, 0.5);
  EXPECT_TRUE(lv["seconds"].is_number_float());
  EXPECT_GE(lv["seconds"].get<double>(), 0.5);
  EXPECT_LT(lv["seconds"].get<double>(), 2.0);
  const double seconds = lv["seconds"].get<double>();

  EXPECT_EQ(Recorder::shared().stop(), file);
  EXPECT_EQ(toJson(Recorder::shared().level()), R"({"recording":false})");
  EXPECT_EQ(Recorder::shared().stop(), file);  // the latest recording stays known
  EXPECT_EQ(Recorder::shared().url(), file);

  auto h = readWavHeader(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, 1);  // integer PCM
  EXPECT_EQ(h->channels, 1);
  EXPECT_EQ(h->rate, 48000u);
  EXPECT_EQ(h->bits, 16);
  // The sizes were filled in when the recording ended.
  EXPECT_EQ(h->chunksEnd, fs::file_size(file));
  EXPECT_LE(h->dataOffset + h->dataSize, fs::file_size(file));
  // The RIFF size leaves out its own first 8 bytes, the marker and the size field.
  EXPECT_EQ(h->riffSize + 8, fs::file_size(file));
  // Each mono sample takes 2 bytes, so 96000 bytes make one second.
  const double recorded = double(h->dataSize) / 2 / 48000;
  EXPECT_NEAR(recorded, seconds, 0.25);

  // What was recorded is the source: its level and its pitch.
  Samples s = AudioIO::read(file, 48000);
  ASSERT_GT(s.size(), 4800u);
  // A sine's RMS is its peak divided by √2, here about 0.354.
  EXPECT_NEAR(test::rmsOf(s, 0, s.size()), 0.5 / std::sqrt(2.0), 0.01);
  size_t crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  EXPECT_NEAR(double(crossings) / 2 / (double(s.size()) / 48000), 440, 5);
  EXPECT_NE(test::probeStream(file).find("sample_rate=48000"), std::string::npos);
}

// Nothing runs between the answer and stop(), so there may be hardly any sound. The amount of data
// is therefore not checked, only that the header accounts for every byte.
TEST_F(RecorderTest, StoppingAtOnceStillGivesAValidWav) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(start(), true);
    const auto file = Recorder::shared().stop();
    ASSERT_TRUE(file);
    made_.insert(*file);
    auto h = readWavHeader(*file);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rate, 48000u);
    EXPECT_EQ(h->channels, 1);
    EXPECT_EQ(h->chunksEnd, fs::file_size(*file));
  }
}

TEST_F(RecorderTest, StartingAgainClosesTheRunningRecording) {
  ASSERT_EQ(start(), true);
  const fs::path first = *Recorder::shared().url();
  MainQueue::runFor(300ms);
  // No stop() comes before this, so the second start itself has to finish the first file and fill
  // in its sizes.
  ASSERT_EQ(start(), true);
  const fs::path second = *Recorder::shared().url();
  EXPECT_NE(first, second);
  EXPECT_EQ(Recorder::shared().level()["recording"], true);
  auto h = readWavHeader(first);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunksEnd, fs::file_size(first));
  EXPECT_NEAR(double(h->dataSize) / 2 / 48000, 0.3, 0.15);
  EXPECT_EQ(Recorder::shared().stop(), second);
}

TEST_F(RecorderTest, ASourceThatEndsByItselfLeavesAWholeFile) {
  // 10 buffers of 1024 samples (at the recording's 48000 Hz), then the end of the stream.
  Recorder::setSourceForTesting("audiotestsrc is-live=true num-buffers=10 samplesperbuffer=1024");
  ASSERT_EQ(start(), true);
  // The recorder must notice the end of the stream without being stopped.
  EXPECT_TRUE(MainQueue::runUntil([] { return Recorder::shared().level()["recording"] == false; }, 3s));
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path file = *Recorder::shared().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "stopping an ended recording does not wait for more";
  auto h = readWavHeader(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunksEnd, fs::file_size(file));
  // 10 buffers of 1024 samples at 2 bytes each make 20480 bytes, so not a single sample may be
  // lost at the end.
  EXPECT_EQ(h->dataSize, 10u * 1024 * 2);
}

TEST_F(RecorderTest, SilenceMetersAtTheFloor) {
  Recorder::setSourceForTesting("audiotestsrc is-live=true wave=silence");
  ASSERT_EQ(start(), true);
  MainQueue::runFor(300ms);
  // The logarithm of zero power is minus infinity, which the meter has to replace with a finite
  // floor.
  EXPECT_FLOAT_EQ(Recorder::shared().level()["db"].get<float>(), -160.0f);
}

TEST_F(RecorderTest, RefusedAccessAnswersFalseAndKeepsTheLatestFile) {
  ASSERT_EQ(start(), true);
  const auto first = Recorder::shared().stop();
  ASSERT_TRUE(first);

  // The thread is declared outside the hook so that the test can join it; destroying a thread that
  // is still joinable would end the process.
  std::thread platform;
  Recorder::setAccessForTesting([&platform](std::function<void(bool)> answer) {
    platform = std::thread([answer] { answer(false); });  // answers on its own thread
  });
  // Taken after the first recording, so an unchanged set means that the refused attempt created
  // nothing.
  const auto before = recordingsInTemp();
  EXPECT_EQ(start(), false);
  platform.join();
  EXPECT_EQ(Recorder::shared().failure(), Recorder::Failure::Refused);
  EXPECT_EQ(Recorder::shared().url(), first);
  EXPECT_EQ(Recorder::shared().stop(), first);
  EXPECT_EQ(recordingsInTemp(), before);
  EXPECT_EQ(toJson(Recorder::shared().level()), R"({"recording":false})");
}

TEST_F(RecorderTest, ASourceThatCannotStartAnswersFalseAndLeavesNoFile) {
  const auto before = recordingsInTemp();
  // The two sources fail at different stages: the first names an element that does not exist,
  // while the second is a real element with no server to connect to.
  for (const char* source : {"no-such-element", "pulsesrc server=unix:/nonexistent/ov-no-server"}) {
    SCOPED_TRACE(source);
    Recorder::setSourceForTesting(source);
    EXPECT_EQ(start(), false);
    EXPECT_EQ(Recorder::shared().failure(), Recorder::Failure::Failed);
    EXPECT_EQ(toJson(Recorder::shared().level()), R"({"recording":false})");
    EXPECT_EQ(recordingsInTemp(), before);
  }
}

// No microphone: the automatic source's silent stand-in (it takes this name when the computer
// has no audio input) and a source that never delivers are both told as "no input" without
// waiting to be stopped, and leave no file behind.
TEST_F(RecorderTest, NoInputIsToldAtOnceAndLeavesNoFile) {
  const auto before = recordingsInTemp();
  // The first source delivers silence without pause and is recognised by its name; nobody feeds
  // the second, so no sample ever comes. Both have to be answered within the 5 s that start()
  // waits.
  const std::vector<std::string> sources = {
      "audiotestsrc name=fake-auto-audio-src is-live=true wave=silence",
      "appsrc is-live=true format=time caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1",
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    Recorder::setSourceForTesting(source);
    EXPECT_EQ(start(), false);
    EXPECT_EQ(Recorder::shared().failure(), Recorder::Failure::NoInput);
    EXPECT_EQ(toJson(Recorder::shared().level()), R"({"recording":false})");
    EXPECT_EQ(recordingsInTemp(), before);
  }
  // A real input afterwards records as usual.
  Recorder::setSourceForTesting(kTestTone);
  EXPECT_EQ(start(), true);
  // A successful start clears the reason left by the failed ones.
  EXPECT_EQ(Recorder::shared().failure(), Recorder::Failure::None);
}

TEST_F(RecorderTest, RecordingsInTheSameSecondAndPlantedLinksDoNotClobberFiles) {
  // Someone else's link at the names the next recordings would take.
  const fs::path victim = kTemp.dir / "victim";
  std::ofstream(victim) << "keep";
  const long long now = std::time(nullptr);
  std::vector<fs::path> links;
  // Three consecutive seconds are covered because the clock may tick over while the two short
  // recordings are made.
  for (long long t = now; t <= now + 2; ++t) {
    fs::path l = fs::path(g_get_tmp_dir()) / ("ovab-record-" + std::to_string(t) + ".wav");
    // symlink_status looks at the name itself and does not follow a link. Names already taken are
    // left alone, so links holds only what this test created and may delete.
    if (!fs::exists(fs::symlink_status(l))) {
      fs::create_symlink(victim, l);
      links.push_back(l);
    }
  }

  std::vector<fs::path> files;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(start(), true);
    MainQueue::runFor(150ms);
    files.push_back(*Recorder::shared().stop());
  }
  // Both recordings usually fall in the same second, so the time alone cannot keep their names
  // apart.
  EXPECT_NE(files[0], files[1]);
  for (const fs::path& f : files) {
    EXPECT_FALSE(fs::is_symlink(f)) << f;
    auto h = readWavHeader(f);
    ASSERT_TRUE(h) << f;
    EXPECT_GT(h->dataSize, 0u);
  }
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Had a recording been written through one of the links, this text would have been replaced by
  // sound data.
  EXPECT_EQ(kept, "keep");
  for (const fs::path& l : links) fs::remove(l);
  fs::remove(victim);
}

}  // namespace
}  // namespace ov
