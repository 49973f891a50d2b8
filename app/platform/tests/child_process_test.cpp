/*
 * Runs ChildProcess against real programs, mostly short /bin/sh scripts, and checks output, exit
 * status, input and lifetime. Most tests build a ChildRun, whose callbacks gather what the child
 * sends, then call wait(), which runs the main queue until the exit callback has set its flag.
 * Output and status are compared only after that.
 */
#include "platform/child_process.h"
#include "platform/main_queue.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

using namespace std::chrono_literals;

// The callbacks hold this object's address, so it must stay where it was built. The handle is
// declared last and therefore destroyed first, while the strings its callbacks append to still
// exist.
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
  // The script's read loop ends only at the end of its input; without this the shell would never
  // reach "echo bye" and the wait would run out.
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
  // exec puts sleep in the shell's place, so the signal reaches sleep itself and no grandchild is
  // left behind.
  ChildRun r("exec sleep 30");
  ASSERT_TRUE(r.proc);
  MainQueue::runFor(50ms);
  r.proc->terminate();
  ASSERT_TRUE(r.wait());
  // A death by signal is reported the way shells do it: 128 plus the number, here 143 for SIGTERM.
  EXPECT_EQ(r.status, 128 + 15);
  EXPECT_FALSE(r.proc->running());
}

TEST(ChildProcess, ExitIsReportedEvenWhenAGrandchildKeepsThePipes) {
  // The background sleep inherits stdout and stderr and holds them open after the shell has exited
  // with 4, so the end of the pipes does not mark the end of the child.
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

// A child that does not read holds no writer: the bytes its pipe cannot take wait, and go in
// order once it reads; the input ends after them.
TEST(ChildProcess, WritesNeverWaitForTheChildToRead) {
  ChildRun r("sleep 2; exec cat");
  ASSERT_TRUE(r.proc);
  std::string sent;
  const auto start = std::chrono::steady_clock::now();
  // About 1.2 MB in all, far beyond a pipe's usual 64 KiB. The number and the changing letter make
  // a lost or swapped piece show up in the comparison.
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + ":" + std::string(4000, static_cast<char>('a' + i % 26)) + "\n";
    ASSERT_TRUE(r.proc->write(piece));
    sent += piece;
  }
  EXPECT_TRUE(r.proc->inputWaitingSince().has_value()) << "more than a pipe holds waits";
  // The child reads nothing for its first 2 s, so a write that blocked on the full pipe could not
  // return sooner.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the writes did not wait for the child";
  // Called while bytes still wait: cat must get them all before it sees the end of input and
  // exits.
  r.proc->closeStdin();
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), sent.size());
  EXPECT_TRUE(r.out == sent) << "the bytes arrive whole and in order";
  EXPECT_FALSE(r.proc->inputWaitingSince().has_value());
}

// A child that never reads and then ends: the waiting bytes are dropped, the writes after it fail.
TEST(ChildProcess, BytesWaitingForAChildThatEndsAreDropped) {
  ChildRun r("exec sleep 30");
  ASSERT_TRUE(r.proc);
  ASSERT_TRUE(r.proc->write(std::string(1 << 20, 'x')));
  ASSERT_TRUE(r.proc->inputWaitingSince().has_value());
  r.proc->terminate();
  ASSERT_TRUE(r.wait());
  EXPECT_FALSE(r.proc->write("more\n"));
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
  // The handle went at the brace above, before the queue ran; this leaves the echo time to finish,
  // so a callback still attached would show.
  MainQueue::runFor(200ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ov
