#include "platform/child_process.h"
#include "platform/main_queue.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

using namespace std::chrono_literals;

struct ChildRun {
  std::string out, err;
  int status = -1;
  bool exited = false;
  std::shared_ptr<ChildProcess> proc;

  explicit ChildRun(const std::string& script, std::map<std::string, std::string> env = {}) {
    ChildProcess::Options o;
    o.executable = "/bin/sh";
    o.args = {"-c", script};
    o.setEnv = std::move(env);
    proc = ChildProcess::spawn(
        o, [this](std::string_view b) { out += b; }, [this](std::string_view b) { err += b; },
        [this](int s) {
          status = s;
          exited = true;
        });
  }
  bool wait() { return MainQueue::runUntil([this] { return exited; }, 10s); }
};

TEST(ChildProcess, EchoesLinesAndReportsExitAfterAllOutput) {
  MainQueue::markMainThread();
  ChildRun r("while read line; do echo \"got $line\"; done; echo bye >&2; exit 3");
  ASSERT_TRUE(r.proc);
  EXPECT_TRUE(r.proc->write("{\"cmd\":\"ping\"}\n"));
  EXPECT_TRUE(r.proc->write("second\n"));
  r.proc->closeStdin();
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.out, "got {\"cmd\":\"ping\"}\ngot second\n");
  EXPECT_EQ(r.err, "bye\n");
  EXPECT_EQ(r.status, 3);
}

TEST(ChildProcess, LargeOutputArrivesWhole) {
  ChildRun r("head -c 1000000 /dev/zero | tr '\\0' 'a'");
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.status, 0);
}

TEST(ChildProcess, TerminateReportsTheSignal) {
  ChildRun r("exec sleep 30");
  ASSERT_TRUE(r.proc);
  MainQueue::runFor(50ms);
  r.proc->terminate();
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status, 128 + 15);
  EXPECT_FALSE(r.proc->running());
}

TEST(ChildProcess, ExitIsReportedEvenWhenAGrandchildKeepsThePipes) {
  ChildRun r("sleep 5 & echo started; exit 4");
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "started\n");
}

TEST(ChildProcess, WritingToADeadChildFailsQuietly) {
  ChildRun r("exec 0<&-; exit 0");  // closes its input at once
  ASSERT_TRUE(r.wait());
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(r.proc->write(big));  // EPIPE, not a signal that ends the test
}

TEST(ChildProcess, EnvironmentIsPassed) {
  ChildRun r("printf %s \"$OV_TEST_VALUE\"", {{"OV_TEST_VALUE", "hello"}});
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.out, "hello");
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildProcess::Options o;
  o.executable = "/nonexistent/ovfast";
  std::string error;
  auto p = ChildProcess::spawn(o, nullptr, nullptr, nullptr, &error);
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(ChildProcess, DroppingTheHandleStopsCallbacks) {
  bool called = false;
  {
    ChildProcess::Options o;
    o.executable = "/bin/sh";
    o.args = {"-c", "echo hi"};
    auto p = ChildProcess::spawn(o, [&](std::string_view) { called = true; }, nullptr, [&](int) { called = true; });
    ASSERT_TRUE(p);
  }
  MainQueue::runFor(200ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ov
