// The fast client driving the real ovfast with the tiny Kokoro pack, from the staged prefix
// and from the support folder's copy of a worker that cannot run where it stands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "engines/support_folder.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

struct Case {
  const char* name;
  bool copied;  // the installed ovfast lacks its execute permission
};

class FastEngineIntegration : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    fs::create_directories(pack);
    fs::copy(fs::path(OV_FAST_PACKS) / "voice-fast", pack, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    engines::setSupportFolderForTesting(dir.path() / "support");
  }
  void TearDown() override {
    Install::setPrefix(std::nullopt);
    engines::setSupportFolderForTesting(std::nullopt);
    Busy::setPlatformForTesting({});
  }

  // A prefix of our own whose ovfast cannot run in place; its private libraries are the
  // staged ones.
  fs::path unrunnablePrefix() {
    const fs::path prefix = dir.path() / "prefix";
    fs::create_directories(prefix / "libexec/orvane-studio");
    fs::create_directories(prefix / "lib");
    fs::copy_file(fs::path(OV_STAGE_DIR) / "libexec/orvane-studio/ovfast", prefix / "libexec/orvane-studio/ovfast");
    ::chmod((prefix / "libexec/orvane-studio/ovfast").c_str(), 0644);
    fs::create_directory_symlink(fs::path(OV_STAGE_DIR) / "lib/orvane-studio", prefix / "lib/orvane-studio");
    return prefix;
  }

  TempDir dir{"engines-fast"};
  fs::path pack = dir.path() / "engines/voice-fast";
};

TEST_P(FastEngineIntegration, SynthRequestBecomesADoneEventWithAReadableTake) {
  Install::setPrefix(GetParam().copied ? unrunnablePrefix() : fs::path(OV_STAGE_DIR));
  const fs::path take = dir.path() / "take.wav";

  std::vector<Json> events;
  VoiceEngine engine("fast");
  engine.onEvent = [&](const Json& e) { events.push_back(e); };
  engine.configureFast(pack.string(), std::nullopt);
  engine.enqueue({Json{{"cmd", "synth"}, {"id", "line-1"}, {"text", "hello world, this is a test."},
                       {"out", take.string()}}});
  ASSERT_TRUE(MainQueue::runUntil(
      [&] { return !events.empty() && jsonString(events.back(), "event") == "voice" &&
                   jsonString(events.back(), "state") != "start"; },
      std::chrono::seconds(120)))
      << "last error: " << engine.lastError;

  const Json& done = events.back();
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["id"], "line-1");
  EXPECT_EQ(done["cmd"], "synth");
  EXPECT_EQ(done["out"], take.string());
  EXPECT_EQ(done["engine"], "fast");
  EXPECT_EQ(done["sr"], 24000);
  ASSERT_TRUE(done["samples"].is_number_integer());

  Samples samples = AudioIO::read(take, 24000);
  EXPECT_EQ(static_cast<long long>(samples.size()), done["samples"].get<long long>());
  EXPECT_GT(samples.size(), 0u);
  if (GetParam().copied) {
    EXPECT_TRUE(fs::exists(helpersExecutable(dir.path() / "support", "ovfast")));
  } else {
    EXPECT_FALSE(fs::exists(dir.path() / "support/helpers"));
  }

  engine.shutdown();
  EXPECT_FALSE(Busy::held("narrating-fast"));
}

// The real worker is sent a line and, before it can answer, the line is called off (an undo
// that brings back the words of the take the book keeps): the file of the kept take keeps its
// bytes and the line is never told done, though the worker speaks it to the end. The next line
// lands its take, and the line asked for again lands the take of that request.
TEST_F(FastEngineIntegration, ALineCalledOffAsTheWorkerTakesItLeavesTheKeptTakeAlone) {
  Install::setPrefix(fs::path(OV_STAGE_DIR));
  const fs::path audio = dir.path() / "book" / "audio";
  fs::create_directories(audio);
  const fs::path kept = audio / "c1l1.wav", next = audio / "c1l2.wav";
  atomicWrite(kept, "the kept take");
  const auto line = [](const char* id, const fs::path& out) {
    return Json{{"cmd", "synth"}, {"id", id}, {"text", "hello world, this is a test."}, {"out", out.string()}};
  };

  std::vector<Json> events;
  VoiceEngine engine("fast");
  bool calledOff = false;
  engine.onEvent = [&](const Json& e) {
    events.push_back(e);
    // Called off once it went to the worker, before the worker's answer can be read.
    if (jsonString(e, "state") == "start" && jsonString(e, "id") == "a" && !calledOff) {
      calledOff = true;
      MainQueue::post([&engine] { engine.cancel(std::vector<std::string>{"a"}); });
    }
  };
  const auto finished = [&](const std::string& id) {
    return std::count_if(events.begin(), events.end(), [&](const Json& e) {
      return jsonString(e, "id") == id && (jsonString(e, "state") == "done" || jsonString(e, "state") == "error");
    });
  };
  engine.configureFast(pack.string(), std::nullopt);
  engine.enqueue({line("a", kept), line("b", next)});
  ASSERT_TRUE(MainQueue::runUntil([&] { return finished("b") == 1; }, std::chrono::seconds(120)))
      << "last error: " << engine.lastError;
  // Its answer to the line called off has come before the next one's.
  EXPECT_EQ(finished("a"), 0);
  EXPECT_EQ(readRegularFile(kept, 1 << 20), "the kept take");
  EXPECT_GT(AudioIO::read(next, 24000).size(), 0u);
  bool held = false;
  engine.visitRequests([&](const Json&) { held = true; });
  EXPECT_FALSE(held);

  engine.enqueue({line("a", kept)});
  ASSERT_TRUE(MainQueue::runUntil([&] { return finished("a") == 1; }, std::chrono::seconds(120)));
  EXPECT_EQ(events.back()["state"], "done") << events.back().dump();
  EXPECT_EQ(static_cast<long long>(AudioIO::read(kept, 24000).size()), events.back()["samples"].get<long long>());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(audio)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c1l1.wav", "c1l2.wav"})) << "no temporary is left";
  engine.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Launch, FastEngineIntegration,
                         ::testing::Values(Case{"InPlace", false}, Case{"FromTheHelpersCopy", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ov
