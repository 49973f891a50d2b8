// The fast client driving the real ovfast with the tiny Kokoro pack, from the staged prefix
// and from the support folder's copy of a worker that cannot run where it stands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "engines/support_folder.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "platform/files.h"
#include "platform/main_queue.h"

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

INSTANTIATE_TEST_SUITE_P(Launch, FastEngineIntegration,
                         ::testing::Values(Case{"InPlace", false}, Case{"FromTheHelpersCopy", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ov
