// The self test's frame: its check, skip and summary lines, the exit status, the scratch
// folder, wait on the studio list, textRun without an engine and the project stage's book text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engines/text_engine.h"
#include "platform/files.h"
#include "selftest.h"

namespace ov::shell {
namespace {

// Exercises SelfTest inside the test process instead of launching the program. Each test gets its
// own temporary folder and a string stream, so printed lines can be compared exactly. Static
// helpers are called directly, while checks, waits and text runs go through an instance built on
// that stream and folder. The wait scale lives in the process environment, which all tests here
// share, so tests that change it do so before building the instance.
class SelfTestFrame : public ::testing::Test {
 protected:
  // A value inherited from the calling shell would stretch or shrink the limits, so every test
  // starts unset.
  void SetUp() override { ::unsetenv("OV_SELFTEST_WAIT_SCALE"); }
  // Runs even when an ASSERT ends a test early, so a scale cannot leak into the next one.
  void TearDown() override { ::unsetenv("OV_SELFTEST_WAIT_SCALE"); }
  TempDir dir{"selftest-frame"};
  std::ostringstream out;
};

TEST_F(SelfTestFrame, CheckAndSkipLinesAndTheCount) {
  SelfTest run(out, dir.path());
  run.check(true, "first");
  run.check(false, "second");
  run.skip("write (engine not downloaded)");
  run.check(false, "third");
  EXPECT_EQ(out.str(), "  ok   first\n  FAIL second\n  skip write (engine not downloaded)\n  FAIL third\n");
  // Four lines were printed, but only the two FAIL lines count; a skip is not a failure.
  EXPECT_EQ(run.failures(), 2);
}

TEST_F(SelfTestFrame, ExitStatusIsTheFailureCountCappedSoItNeverWrapsToZero) {
  // A parent process sees only the low eight bits of an exit status, so an uncapped 256 or 512
  // would read as success.
  const std::pair<int64_t, int> cases[] = {{0, 0}, {1, 1}, {3, 3}, {255, 255}, {256, 255}, {512, 255},
                                           {int64_t{1} << 40, 255}};
  for (auto [failures, status] : cases) EXPECT_EQ(SelfTest::exitStatus(failures), status) << failures;
}

TEST_F(SelfTestFrame, RunsInTheSameSecondGetFoldersOfTheirOwn) {
  // The same timestamp three times forces the name collision that the numbered suffixes resolve.
  const fs::path a = SelfTest::makeScratchFolder(dir.path(), 1700000000);
  const fs::path b = SelfTest::makeScratchFolder(dir.path(), 1700000000);
  const fs::path c = SelfTest::makeScratchFolder(dir.path(), 1700000000);
  EXPECT_EQ(a.filename(), "ovab-selftest-1700000000");
  EXPECT_EQ(b.filename(), "ovab-selftest-1700000000-2");
  EXPECT_EQ(c.filename(), "ovab-selftest-1700000000-3");
  for (const auto& p : {a, b, c}) EXPECT_TRUE(fs::is_directory(p)) << p;
  // The parent is made when missing.
  const fs::path deeper = SelfTest::makeScratchFolder(dir.path() / "x" / "y", 5);
  EXPECT_TRUE(fs::is_directory(deeper));
}

TEST_F(SelfTestFrame, WaitScaleComesFromTheEnvironmentWhenItIsAPositiveNumber) {
  // Zero, negatives, trailing text, overflow and nan all fall back to 1 rather than giving a
  // useless limit.
  const std::pair<const char*, double> cases[] = {{nullptr, 1}, {"0.25", 0.25}, {"3", 3},     {"0", 1},
                                                  {"-1", 1},    {"abc", 1},     {"0.5x", 1}, {"1e400", 1},
                                                  {"", 1},      {"nan", 1}};
  for (auto [value, scale] : cases) {
    if (value)
      ::setenv("OV_SELFTEST_WAIT_SCALE", value, 1);
    else
      ::unsetenv("OV_SELFTEST_WAIT_SCALE");
    EXPECT_DOUBLE_EQ(SelfTest::waitScaleFromEnvironment(), scale) << (value ? value : "(unset)");
    EXPECT_DOUBLE_EQ(SelfTest(out, dir.path()).limit(600), 600 * scale);
  }
}

TEST_F(SelfTestFrame, WaitTakesTheFinalEventOfItsKindAndEmptiesTheList) {
  ::setenv("OV_SELFTEST_WAIT_SCALE", "0.001", 1);  // 600 s become 0.6 s
  SelfTest run(out, dir.path());
  run.studioList() = {Json{{"event", "export"}, {"state", "progress"}},
                      Json{{"event", "preview"}, {"state", "done"}, {"token", "t"}},
                      Json{{"event", "export"}, {"state", "done"}, {"ms", 12}},
                      Json{{"event", "export"}, {"state", "error"}}};
  // The third event wins: the first is only progress, the second is another kind. The later error
  // is not reported, and is dropped with the rest.
  auto ev = run.wait("export");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["state"], "done");
  EXPECT_EQ((*ev)["ms"], 12);
  EXPECT_TRUE(run.studioList().empty());

  // Only other kinds, a non-final state or a state that is not text: nothing, list kept.
  run.studioList() = {Json{{"event", "preview"}, {"state", "done"}}, Json{{"event", "export"}, {"state", "progress"}},
                      Json{{"event", "export"}, {"state", 1}}, Json{{"state", "done"}}};
  // Nothing here can end the wait, so it runs to its limit; the small scale keeps that short.
  EXPECT_FALSE(run.wait("export"));
  EXPECT_EQ(run.studioList().size(), 4u);

  // "busy" and "cancelled" end a wait too.
  for (const char* state : {"busy", "cancelled"}) {
    run.studioList() = {Json{{"event", "export"}, {"state", state}}};
    ev = run.wait("export");
    ASSERT_TRUE(ev) << state;
    EXPECT_EQ((*ev)["state"], state);
  }
}

TEST_F(SelfTestFrame, TextRunWithoutTheEngineSkipsAndQueuesNothing) {
  SelfTest run(out, dir.path());
  Json job{{"cmd", "chat"}, {"id", "pc"}};
  EXPECT_FALSE(run.textRun(job, "write", 900));
  EXPECT_EQ(out.str(), "  skip write (engine not downloaded)\n");
  // The shared engine outlives this run, so a job queued by mistake would show here.
  EXPECT_FALSE(TextEngine::shared().busy());
}

TEST_F(SelfTestFrame, ProjectBookTextKeepsItsPathsIntactAsJson) {
  // Quotes and a backslash pasted unescaped would break the JSON string; parsing the text back
  // shows they survive.
  const fs::path book = dir.path() / "Books" / "say \"hi\" \\ there";
  const fs::path music = dir.path() / "music \"1\".wav";
  const std::string text = SelfTest::projectBookText(book, music);
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ((*parsed)["cover"], (book / "cover.jpg").string());
  EXPECT_EQ((*parsed)["settings"]["music"]["path"], music.string());
  EXPECT_EQ((*parsed)["chapters"], Json::array());
  // Compact, keys in the book's order, "/" as written.
  EXPECT_EQ(text.rfind("{\"id\":\"bselftest1\",\"title\":\"Self-test Book\",\"cover\":\"" + dir.path().string(), 0), 0u)
      << text;
}

}  // namespace
}  // namespace ov::shell
