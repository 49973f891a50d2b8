// The synth jobs the page sends (tests/page/fixtures/page_jobs.json, written and checked by
// the page's Chromium test), spoken by the worker with the tiny packs: every key of a job is
// one the studio or the worker reads, and arrives with its value and kind.
#include "fast_test_util.h"
#include "platform/json.h"
#include "protocol.h"
#include "synth_dispatch.h"
#include "take.h"
#include "voice_packs.h"
#include "worker_state.h"

#include <set>

namespace {

using namespace fasttest;
using namespace ovfast;

TEST(PageSynthJobTest, EveryKeyOfThePagesSynthJobsIsRead) {
  auto fixture = ov::parseJson(slurp(OV_PAGE_JOBS));
  ASSERT_TRUE(fixture && fixture->contains("synthJobs")) << OV_PAGE_JOBS;
  const ov::Json &jobs = (*fixture)["synthJobs"];
  ASSERT_FALSE(jobs.empty());

  ov::TempDir dir("page-synth");
  const fs::path root = dir.path() / "packs";
  copy_pack("voice-fast", root);
  copy_pack("voice-fast-ar-ps", root);
  fast_worker w;
  w.threads = 2;
  w.model_dir = (root / "voice-fast").string();
  w.pack_root = root.string();
  w.default_voice = load(w.model_dir, false, w.threads, "");
  ASSERT_NE(w.default_voice, nullptr);
  w.synth = synth_one;

  // The studio takes these itself: "engine" picks the worker, "voice" names a voice folder,
  // "book" and "file" become the take's "out".
  const std::set<std::string> studioKeys = {"engine", "voice", "book", "file"};
  std::set<std::string> sent;
  for (const ov::Json &job : jobs) {
    ov::Json line = job;
    const fs::path out = dir.path() / job.value("file", std::string("take.wav"));
    line.erase("book");
    line.erase("file");
    line["out"] = out.string();
    line["cmd"] = "synth";
    req r;
    ASSERT_TRUE(parse(line.dump(), r)) << line.dump();
    std::set<std::string> asked;
    r.asked = &asked;
    const std::string reply = capture_stdout([&] { handle_synth(w, r, r.str("id")); });
    EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
    EXPECT_TRUE(fs::exists(out)) << out;

    for (const auto &[key, value] : job.items()) {
      sent.insert(key);
      if (studioKeys.count(key)) continue;
      EXPECT_TRUE(asked.count(key)) << "the worker reads no " << key;
      if (value.is_string()) {
        EXPECT_EQ(r.str(key, "(none)"), value.get<std::string>()) << key;
      } else if (value.is_number()) {
        EXPECT_DOUBLE_EQ(r.num(key, -1e9), value.get<double>()) << key;
      } else {
        ADD_FAILURE() << key << ": the worker reads flat texts and numbers only";
      }
    }
  }
  w.shutdown();

  // The page reaches every per-line control of the worker it offers.
  for (const char *key : {"lang", "sid", "model", "speed", "pitch", "range", "fall", "drop", "calm", "lines",
                          "lowcut", "treble", "denoise", "gate", "pauseMax", "ph"})
    EXPECT_TRUE(sent.count(key)) << "the page never sends " << key;
}

}  // namespace
