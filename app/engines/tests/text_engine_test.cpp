/*
 * Runs TextEngine against the fake worker and checks which events requests end in, how many
 * workers are launched and when the machine is released from its busy state. A test writes the
 * worker's behaviour, enqueues requests and then runs the main queue until enough "done" events
 * have arrived. Two records are compared: the events the engine reported, and the log the fake
 * workers wrote, where each launch leaves an "args" entry and each line received an "in" entry.
 * The behaviour has to be written before the request that launches the worker.
 */
#include "engines/text_engine.h"

#include <gtest/gtest.h>

#include "engines/voice_engine.h"
#include "fake_worker_fixture.h"

namespace ov {
namespace {

using Strings = std::vector<std::string>;

// Keys in extra are merged last, so they would replace cmd or id if they carried the same names.
Json request(const std::string& id, const std::string& cmd, Json extra = Json::object()) {
  Json r{{"cmd", cmd}, {"id", id}};
  r.update(extra);
  return r;
}

class TextEngineTest : public test::FakeWorkerFixture {
 protected:
  // The base goes first, as it sets up the folders and a default behaviour. Its TearDown also
  // removes OV_TEXT_BIN, so a test may change that variable freely.
  void SetUp() override {
    FakeWorkerFixture::SetUp();
    setenv("OV_TEXT_BIN", OV_FAKE_WORKER, 1);
    engine.onEvent = recorder();
  }
  void configureText(Json config) {
    config["text"] = true;
    configure(std::move(config));
  }
  // Counts failed requests as well as successful ones, since both end in a "done" event.
  size_t done() const {
    size_t n = 0;
    for (const Json& e : events)
      if (jsonString(e, "kind") == "done") ++n;
    return n;
  }

  // As a member of the derived class it is destroyed before the base's events, which its callback
  // writes to.
  TextEngine engine;
};

TEST_F(TextEngineTest, EventLinesAreForwardedAndTheOkLineEndsTheRequest) {
  configureText({});
  // 99 stands for "not seen yet", so only the first "done" takes the reading. The worker logs a
  // line when it receives it; had the second request gone out early, the log could already hold
  // two.
  size_t linesAtDone = 99;
  engine.onEvent = [&](const Json& e) {
    events.push_back(e);
    if (jsonString(e, "kind") == "done" && linesAtDone == 99) linesAtDone = linesIn().size();
  };
  engine.enqueue(request("t1", "translate", {{"tag", "tr"}, {"lines", 2}}));
  engine.enqueue(request("t2", "chat"));
  EXPECT_TRUE(engine.busy());
  EXPECT_TRUE(Busy::held("checking"));
  ASSERT_TRUE(waitFor([&] { return done() == 2; }));

  EXPECT_EQ(trace("text"), (Strings{"line:t1", "line:t1", "done:t1", "done:t2"}));
  // The first three events are the two lines and the "done" of t1; the fourth belongs to t2, which
  // had no tag.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["cmd"], "translate");
    EXPECT_EQ(events[i]["tag"], "tr");
  }
  EXPECT_EQ(events[1]["n"], 1) << "the worker's own keys stay, numbers as numbers";
  EXPECT_EQ(events[2]["ok"], true);
  EXPECT_EQ(events[3]["cmd"], "chat");
  EXPECT_FALSE(events[3].contains("tag"));
  EXPECT_EQ(linesAtDone, 1u) << "the next request goes out only after the line with \"ok\"";
  EXPECT_EQ(argsLogged().at(0), Json({"--threads", std::to_string(workerThreads())}));
  EXPECT_FALSE(engine.busy());
  EXPECT_FALSE(Busy::held("checking"));
}

TEST_F(TextEngineTest, FailedAnswerEndsTheRequestToo) {
  // The worker refuses "f" with an answer of its own, so the error text is the worker's and the
  // same queue goes on to "g".
  configureText({{"fail", {"f"}}});
  engine.enqueue(request("f", "listen"));
  engine.enqueue(request("g", "listen"));
  ASSERT_TRUE(waitFor([&] { return done() == 2; }));
  EXPECT_EQ(events[0]["ok"], false);
  EXPECT_EQ(events[0]["error"], "nope");
  EXPECT_EQ(trace("text"), (Strings{"done:f", "done:g"}));
}

TEST_F(TextEngineTest, ReadyLineWithAnIdIsForwardedAndDoesNotMakeTheWorkerReady) {
  // The real ready line comes late, which leaves room for the 100 ms check below to catch a
  // request sent too early.
  configureText({{"readyWithId", true}, {"readyDelayMs", 2000}});
  engine.enqueue(request("a", "chat"));
  ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
  EXPECT_EQ(events[0]["kind"], "ready");
  EXPECT_EQ(events[0]["event"], "text");
  EXPECT_EQ(events[0]["id"], "early");
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(linesIn().empty()) << "nothing is sent before the real ready line";
  ASSERT_TRUE(waitFor([&] { return done() == 1; }));
}

TEST_F(TextEngineTest, CancelByPrefixOfQueuedRequestsLeavesTheWorkerAlone) {
  // The slow answer keeps job-1 in flight while the two others are still queued, so the cancel
  // touches nothing the worker has seen. One "args" entry at the end shows that the worker was not
  // replaced.
  configureText({{"delayMs", {{"job-1", 2000}}}});
  engine.enqueue(request("job-1", "listen"));
  engine.enqueue(request("other-2", "listen"));
  engine.enqueue(request("other-3", "listen"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 1; }));
  engine.cancel("other");
  ASSERT_TRUE(waitFor([&] { return done() == 1; }));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace("text"), (Strings{"done:job-1"}));
  EXPECT_EQ(argsLogged().size(), 1u);
  EXPECT_FALSE(Busy::held("checking"));
}

TEST_F(TextEngineTest, CancelOfTheRequestInFlightStopsTheWorkerSilently) {
  // x-1 is never answered, so y-2 can be served only if the cancel really gets rid of the worker.
  // The cancelled request leaves no event at all.
  configureText({{"hang", {"x-1"}}});
  engine.enqueue(request("x-1", "chat"));
  engine.enqueue(request("y-2", "chat"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 1; }));
  engine.cancel("x");
  ASSERT_TRUE(waitFor([&] { return done() == 1; }));
  EXPECT_EQ(trace("text"), (Strings{"done:y-2"}));
  EXPECT_EQ(argsLogged().size(), 2u) << "a new worker takes the rest";

  // An empty prefix (or none) matches everything.
  configureText({{"hang", {"z"}}});
  engine.enqueue(request("z", "chat"));
  engine.enqueue(request("w", "chat"));
  engine.cancel(std::string());
  // Checked without running the main queue: the cancel must have emptied the queue and released
  // the busy state by the time it returns.
  EXPECT_FALSE(engine.busy());
  EXPECT_FALSE(Busy::held("checking"));
}

TEST_F(TextEngineTest, WorkerThatDiesUnderARequestFailsItAndServesTheRest) {
  // The crash costs only the request in flight; c2 was still queued and is answered normally.
  configureText({{"crash", {"c1"}}});
  engine.enqueue(request("c1", "listen", {{"tag", "p"}}));
  engine.enqueue(request("c2", "listen"));
  ASSERT_TRUE(waitFor([&] { return done() == 2; }));
  EXPECT_EQ(trace("text"), (Strings{"done:c1", "done:c2"}));
  EXPECT_EQ(events[0], Json({{"event", "text"},
                             {"kind", "done"},
                             {"id", "c1"},
                             {"ok", false},
                             {"error", "helper stopped"},
                             {"cmd", "listen"}}));
  EXPECT_EQ(events[1]["ok"], true);
}

TEST_F(TextEngineTest, ShutdownWritesTheQuitLineThenReportsEveryRequest) {
  // "b" is still queued when the shutdown comes, so both a sent and an unsent request are covered.
  // Ignoring the termination signal gives the worker time to log the quit line.
  configureText({{"hang", {"a"}}, {"ignoreTerm", true}});
  engine.enqueue(request("a", "chat", {{"tag", "ta"}}));
  engine.enqueue(request("b", "translate"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 1; }));
  engine.shutdown();

  // No waiting here: both failures must be reported before shutdown returns.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json({{"event", "text"},
                             {"kind", "done"},
                             {"id", "a"},
                             {"ok", false},
                             {"error", "helper stopped"},
                             {"cmd", "chat"},
                             {"tag", "ta"}}));
  EXPECT_EQ(events[1]["id"], "b");
  EXPECT_EQ(events[1]["cmd"], "translate");
  EXPECT_FALSE(Busy::held("checking"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 2; }));
  EXPECT_EQ(linesIn()[1], "{\"cmd\":\"quit\"}\n");
  // 14 characters of JSON and the newline that ends the line.
  EXPECT_EQ(linesIn()[1].size(), 15u);
  // Gives the end of the process a chance to arrive; it must not report the two requests a second
  // time.
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(events.size(), 2u);
}

// A worker that cannot be launched must not leave its requests waiting for ever with the
// machine kept awake: they fail with the reason (not as "helper stopped", which the page
// takes for a cancel).
TEST_F(TextEngineTest, WorkerThatCannotBeLaunchedFailsItsRequests) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"override names a missing file", [&] { setenv("OV_TEXT_BIN", (dir.path() / "missing").c_str(), 1); }},
      {"no worker installed", [&] { unsetenv("OV_TEXT_BIN"); }},
  };
  // The same engine goes through both cases, so a failed launch must not keep it from trying again
  // and the worker's path must be looked up anew.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    c.setUp();
    engine.enqueue(request("a", "chat", {{"tag", "t"}}));
    // The failure is reported from within enqueue, so there is nothing to wait for.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["error"], "The text helper could not be started.");
    EXPECT_EQ(events[0]["tag"], "t");
    EXPECT_FALSE(engine.busy());
    EXPECT_FALSE(Busy::held("checking"));
  }
}

TEST_F(TextEngineTest, WorkerKilledWhileBeingWrittenToFailsThatRequestOnly) {
  configureText({{"dieAfterReady", 1}, {"dieDelayMs", 100}});
  // 4 MB is far more than a pipe or socket normally buffers, so the request is still being written
  // when the worker dies shortly after its ready line.
  engine.enqueue(request("big", "translate", {{"text", std::string(4 << 20, 'x')}}));
  engine.enqueue(request("next", "chat"));
  ASSERT_TRUE(waitFor([&] { return done() == 2; }));
  EXPECT_EQ(trace("text"), (Strings{"done:big", "done:next"}));
  EXPECT_EQ(events[0]["error"], "helper stopped");
  EXPECT_EQ(events[1]["ok"], true);
}

// A worker that never gets to its ready line is launched once more, then given up with the
// reason: its requests fail and no further worker starts until the next request.
TEST_F(TextEngineTest, WorkerThatFailsToStartTwiceIsGivenUp) {
  struct Case {
    const char* name;
    Json config;
    const char* reason;
    std::chrono::milliseconds limit;  // short only where the limit is what is tested
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"ends at once",
       {{"exitBeforeReady", 99}},
       "The text helper could not start: it stopped twice before it was ready.",
       std::chrono::minutes(1)},
      {"never ready",
       {{"neverReady", true}},
       "The text helper could not start: it was not ready within 2 seconds.",
       milliseconds(2000)},
      {"endless first line",
       {{"runawayFirst", true}},
       "The text helper could not start: it sent a line longer than 16 MB.",
       std::chrono::minutes(1)},
  };
  std::unique_ptr<TextEngine> text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Without the old log and start counter gone, launches of the previous case would be counted
    // in this one.
    std::filesystem::remove(log());
    std::filesystem::remove(dir.path() / "starts");
    configureText(c.config);
    // A new engine for each case, so no earlier failure counts against it. The pointer lives
    // outside the loop because the last engine is used again below.
    text = std::make_unique<TextEngine>();
    text->onEvent = recorder();
    // Set before the first request, which starts the launch. The 2000 ms of the second case is
    // what its message gives as "2 seconds".
    text->timeLimits.ready = c.limit;
    text->enqueue(request("a", "chat", {{"tag", "t"}}));
    text->enqueue(request("b", "listen"));
    ASSERT_TRUE(waitFor([&] { return done() == 2; }));
    EXPECT_EQ(trace("text"), (Strings{"done:a", "done:b"}));
    EXPECT_EQ(events[0]["error"], c.reason);
    EXPECT_EQ(events[0]["tag"], "t");
    EXPECT_EQ(events[0]["ok"], false);
    // Time for a wrong third launch to show up in the log.
    MainQueue::runFor(std::chrono::milliseconds(400));
    EXPECT_EQ(argsLogged().size(), 2u) << "no third launch";
    EXPECT_FALSE(text->busy());
    EXPECT_FALSE(Busy::held("checking"));
  }

  // The next request tries again, and a worker that starts serves it.
  configureText({});
  // This is the engine of the last case, whose ready limit is a minute; putting the 2 second case
  // last would leave a slow machine little time here. The third "done" adds to the two that case
  // left in events.
  text->enqueue(request("c", "chat"));
  ASSERT_TRUE(waitFor([&] { return done() == 3; }));
  EXPECT_EQ(events.back()["ok"], true);
}

// A worker that misbehaves under one request costs that request only; the next is answered
// by a new worker.
// A worker that says it is ready and then ends is launched a bounded number of times, not
// once or twice for every request waiting.
TEST_F(TextEngineTest, WorkerThatEndsAfterItsReadyLineIsGivenUp) {
  setenv("OV_TEXT_BIN", readyThenExitWorker().c_str(), 1);
  // Far more requests than launches allowed, so an engine that launched once per request would be
  // found out.
  for (int i = 0; i < 20; ++i) engine.enqueue(request("r" + std::to_string(i), "translate"));
  ASSERT_TRUE(waitFor([&] { return !engine.busy(); }, std::chrono::seconds(60)));
  MainQueue::runFor(std::chrono::milliseconds(300));
  // The script keeps its own list of launches and writes nothing to the fake worker's log, so
  // argsLogged would not see them.
  EXPECT_EQ(launchTimes().size(), size_t(WorkerRestarts::kEndsAllowed));
  ASSERT_FALSE(events.empty());
  EXPECT_NE(jsonString(events.back(), "error").find("The text helper stopped: it ended 5 times in a row"),
            std::string::npos)
      << events.back().dump();
  EXPECT_FALSE(Busy::held("checking"));
}

TEST_F(TextEngineTest, MisbehavingAnswerFailsItsRequestAndANewWorkerTakesTheRest) {
  struct Case {
    const char* name;
    Json config;
    const char* reason;
    std::chrono::milliseconds limit;
  };
  using std::chrono::milliseconds;
  // The second reply is 17 << 20 = 17825792 bytes, just over the bound of 16 << 20 = 16777216. The
  // 400 ms limit is what its message gives as "0.4 seconds".
  const Case cases[] = {
      {"a line without an end", {{"runaway", {"a"}}}, "The text helper sent a line longer than 16 MB.",
       std::chrono::minutes(15)},
      {"one line past the bound", {{"bigReply", {{"a", 17u << 20}}}}, "The text helper sent a line longer than 16 MB.",
       std::chrono::minutes(15)},
      {"silence", {{"hang", {"a"}}}, "The text helper sent nothing for 0.4 seconds.", milliseconds(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::filesystem::remove(log());
    configureText(c.config);
    // Declared inside the loop, so each case starts with a fresh engine and the short limit does
    // not carry over.
    TextEngine text;
    text.timeLimits.silence = c.limit;
    text.onEvent = [&](const Json& e) {
      events.push_back(e);
      // The short limit was for "a"; "b" may take the time a slow machine needs.
      text.timeLimits.silence = std::chrono::minutes(15);
    };
    text.enqueue(request("a", "translate", {{"tag", "t"}}));
    text.enqueue(request("b", "chat"));
    ASSERT_TRUE(waitFor([&] { return done() == 2; }));
    EXPECT_EQ(trace("text"), (Strings{"done:a", "done:b"}));
    EXPECT_EQ(events[0]["error"], c.reason);
    EXPECT_EQ(events[0]["tag"], "t");
    EXPECT_EQ(events[1]["ok"], true);
    // One worker for "a" and one for "b": the first is not used again after misbehaving.
    EXPECT_EQ(argsLogged().size(), 2u);
  }
}

// The silence limit counts from the worker's last line: a long request that keeps reporting
// is not cut off, however long it takes in all.
TEST_F(TextEngineTest, ProgressLinesKeepALongRequestAlive) {
  configureText({{"lineDelayMs", 300}});
  engine.timeLimits.silence = std::chrono::milliseconds(1000);
  engine.enqueue(request("a", "translate", {{"lines", 5}}));
  ASSERT_TRUE(waitFor([&] { return done() == 1; }));
  EXPECT_EQ(events.back()["ok"], true);
  // Five progress lines and the "done".
  EXPECT_EQ(events.size(), 6u);
}

}  // namespace
}  // namespace ov
