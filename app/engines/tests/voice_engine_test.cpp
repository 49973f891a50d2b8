#include "engines/voice_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fake_worker_fixture.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

using test::synth;
using Strings = std::vector<std::string>;

class VoiceEngineTest : public test::FakeWorkerFixture {
 protected:
  void SetUp() override {
    FakeWorkerFixture::SetUp();
    fs::create_directories(modelDir);
  }

  std::unique_ptr<VoiceEngine> fastClient(std::optional<std::string> arDir = std::nullopt) {
    auto e = std::make_unique<VoiceEngine>("fast");
    e->onEvent = recorder();
    e->configureFast(modelDir.string(), arDir);
    return e;
  }

  std::unique_ptr<VoiceEngine> studioClient() {
    setenv("OV_VOICE_BIN", OV_FAKE_WORKER, 1);
    auto e = std::make_unique<VoiceEngine>("studio");
    e->onEvent = recorder();
    e->configure("/models/t3.gguf", "/models/s3.gguf");
    return e;
  }

  bool seen(const std::string& event, const std::string& what) {
    auto t = trace(event);
    return std::find(t.begin(), t.end(), what) != t.end();
  }
  bool waitSeen(const std::string& event, const std::string& what) {
    return waitFor([&] { return seen(event, what); });
  }

  fs::path modelDir = dir.path() / "voice-fast";
};

TEST_F(VoiceEngineTest, RequestWaitsForTheReadyLineAndIsAnsweredAsVoiceEvents) {
  configure({{"readyDelayMs", 150}});
  auto e = fastClient();
  size_t linesAtStart = 99;
  e->onEvent = [&](const Json& ev) {
    events.push_back(ev);
    if (jsonString(ev, "state") == "start" && linesAtStart == 99) linesAtStart = linesIn().size();
  };
  e->enqueue({synth("a"), Json{{"cmd", "synth"}, {"id", 7}, {"dir", "/v/x"}}});
  EXPECT_EQ(e->state, "loading");
  EXPECT_TRUE(Busy::held("narrating-fast"));
  ASSERT_TRUE(waitFor([&] { return count("voice", "done") + count("voice", "error") == 2; }));

  EXPECT_EQ(linesAtStart, 0u) << "the start event comes before the request's line";
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready"}));
  // An id that is not text could not be told apart in the answers: that request never goes out.
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "done:a", "error:7"}));
  const Json& done = events[3];
  EXPECT_EQ(done["cmd"], "synth");
  EXPECT_EQ(done["out"], test::takeOf("a"));
  EXPECT_EQ(done["engine"], "fast");
  EXPECT_TRUE(done["samples"].is_number_integer());
  EXPECT_EQ(events[4]["id"], 7) << "a numeric id stays a number";
  EXPECT_EQ(events[4]["error"], "bad json");
  EXPECT_EQ(events.back()["out"], "/v/x") << "a request without \"out\" reports its \"dir\"";

  EXPECT_EQ(linesIn().size(), 1u);
  // The request goes out as it came but for its "out": a file of its own beside the take,
  // which becomes the take once the answer says it is written.
  Json sent = parseJson(linesIn()[0]).value();
  EXPECT_EQ(jsonString(sent, "id").rfind("a#", 0), 0u) << "under an id of its sending";
  sent["id"] = "a";
  const fs::path own = jsonString(sent, "out");
  EXPECT_EQ(own.parent_path(), test::takeFolder());
  EXPECT_EQ(own.filename().string().rfind(".a.wav.tmp-", 0), 0u) << own;
  sent["out"] = test::takeOf("a");
  EXPECT_EQ(sent, synth("a"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(readRegularFile(test::takeOf("a"), 100), "a");
  EXPECT_EQ(e->pending(), 0);
  EXPECT_FALSE(Busy::held("narrating-fast"));
}

TEST_F(VoiceEngineTest, FastWorkerArgumentsWithAndWithoutArabicFolder) {
  const std::string n = std::to_string(workerThreads());
  {
    auto e = fastClient();
    e->enqueue({synth("a")});
    ASSERT_TRUE(waitSeen("voice", "done:a"));
  }
  {
    auto e = fastClient("/models/voice-fast-ar");
    e->enqueue({synth("b")});
    ASSERT_TRUE(waitSeen("voice", "done:b"));
  }
  auto args = argsLogged();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], Json({"--model-dir", modelDir.string(), "--threads", n}));
  EXPECT_EQ(args[1], Json({"--model-dir", modelDir.string(), "--threads", n, "--ar-model-dir", "/models/voice-fast-ar"}));
}

TEST_F(VoiceEngineTest, ClonedVoiceWorkerArguments) {
  auto e = studioClient();
  e->enqueue({Json{{"cmd", "bake"}, {"id", "v1"}, {"dir", "/voices/v1"}}});
  ASSERT_TRUE(waitSeen("voice", "done:v1"));
  Json expected = {"--model", "/models/t3.gguf", "--s3gen-gguf", "/models/s3.gguf",
                   "--serve", "--threads",       std::to_string(workerThreads())};  // no GPU layers on Linux
  EXPECT_EQ(argsLogged().at(0), expected);
  EXPECT_EQ(events.back()["cmd"], "bake");
  EXPECT_EQ(events.back()["out"], "/voices/v1");
  EXPECT_EQ(events.back()["engine"], "studio");
}

// The cloned-voice worker's OpenMP threads sleep while they wait unless the user chose a
// policy; the fast worker's environment is left as it is.
TEST_F(VoiceEngineTest, ClonedVoiceWorkerWaitsPassivelyUnlessAPolicyIsChosen) {
  unsetenv("OMP_WAIT_POLICY");
  const auto waitPolicies = [&] {
    std::vector<std::string> out;
    for (const Json& e : logged())
      if (e.contains("args")) out.push_back(e.value("ompWait", "?"));
    return out;
  };
  {
    auto studio = studioClient();
    studio->enqueue({Json{{"cmd", "bake"}, {"id", "v1"}, {"dir", "/voices/v1"}}});
    ASSERT_TRUE(waitSeen("voice", "done:v1"));
    auto fast = fastClient();
    fast->enqueue({synth("f1")});
    ASSERT_TRUE(waitSeen("voice", "done:f1"));
  }
  EXPECT_EQ(waitPolicies(), (std::vector<std::string>{"passive", ""}));

  setenv("OMP_WAIT_POLICY", "active", 1);
  {
    auto studio = studioClient();
    studio->enqueue({Json{{"cmd", "bake"}, {"id", "v2"}, {"dir", "/voices/v2"}}});
    ASSERT_TRUE(waitSeen("voice", "done:v2"));
  }
  unsetenv("OMP_WAIT_POLICY");
  EXPECT_EQ(waitPolicies(), (std::vector<std::string>{"passive", "", "active"}));
}

TEST_F(VoiceEngineTest, PausedQueueSendsOnlyBakeAndAlwaysRequests) {
  auto e = fastClient();
  e->pause();
  e->enqueue({synth("a"), Json{{"cmd", "bake"}, {"id", "b"}, {"dir", "/voices/b"}}, synth("c", {{"always", true}})});
  ASSERT_TRUE(waitSeen("voice", "done:c"));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace("voice"), (Strings{"start:b", "done:b", "start:c", "done:c"}));
  EXPECT_EQ(e->pending(), 1);
  EXPECT_TRUE(e->has("a"));
  EXPECT_FALSE(Busy::held("narrating-fast")) << "held work does not keep the machine awake";

  e->resume();
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  EXPECT_EQ(linesIn().size(), 3u);
}

TEST_F(VoiceEngineTest, FastCancelInFlightSwallowsTheLateReplyWithoutRestart) {
  configure({{"delayMs", {{"a", 2000}}}});  // far longer than the step that must come first
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  ASSERT_EQ(e->busyId(), "a");
  e->cancel(Strings{"a"});
  EXPECT_EQ(e->busyId(), "b") << "the next request goes out at once";
  ASSERT_TRUE(waitSeen("voice", "done:b"));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "start:b", "done:b"}));
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready"}));
  EXPECT_EQ(argsLogged().size(), 1u);
}

// Each take is reported done only where its own request put it: a library's warning printed
// before book X's answer neither fails X nor hands X's answer to book Y's line, and a worker
// that says it wrote a take it did not write fails that line.
TEST_F(VoiceEngineTest, EachTakeIsReportedDoneOnlyWhereItsOwnRequestPutIt) {
  configure({{"noise", {"x"}}, {"noTake", {"z"}}});
  const fs::path bookX = dir.path() / "X" / "audio", bookY = dir.path() / "Y" / "audio";
  fs::create_directories(bookX);
  fs::create_directories(bookY);
  const std::string x = (bookX / "l1.wav").string(), y = (bookY / "l1.wav").string(), z = (bookY / "l2.wav").string();
  auto e = fastClient();
  e->enqueue({synth("x", {{"out", x}}), synth("y", {{"out", y}}), synth("z", {{"out", z}})});
  ASSERT_TRUE(waitFor([&] { return e->pending() == 0 && count("voice", "done") + count("voice", "error") == 3; }));

  EXPECT_EQ(trace("voice"), (Strings{"start:x", "done:x", "start:y", "done:y", "start:z", "error:z"}));
  const auto reported = [&](const std::string& id) {
    for (const Json& ev : events)
      if (jsonString(ev, "id") == id && jsonString(ev, "state") != "start") return ev;
    return Json();
  };
  EXPECT_EQ(reported("x")["out"], x);
  EXPECT_EQ(reported("y")["out"], y);
  EXPECT_EQ(reported("z")["out"], z);
  EXPECT_EQ(reported("z")["error"], "cannot write the file");
  const auto content = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(content(x), "x");
  EXPECT_EQ(content(y), "y");
  EXPECT_FALSE(fs::exists(z));
  EXPECT_EQ(argsLogged().size(), 1u) << "a stray line costs no worker";
}

// A line cancelled while a worker has it (an undo that brings back the words of the take the
// book keeps) never has its new take put over the kept one, nor told done: whether the worker
// wrote it before the cancel came or only after, and whether the worker is kept (fast) or
// stopped (cloned voice). The next line still lands its take, and a line asked for again after
// its cancel lands the take of the request that is still wanted.
TEST_F(VoiceEngineTest, ACancelledLineNeverReplacesTheKeptTakeNorIsToldDone) {
  struct Case {
    const char* kind;
    bool writtenBeforeCancel;
    bool askedAgain;
  };
  const Case cases[] = {{"fast", false, false},  {"fast", true, false}, {"studio", false, false},
                        {"studio", true, false}, {"fast", true, true},  {"studio", true, true}};
  const auto content = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.writtenBeforeCancel ? ", written before the cancel" : ", written after") +
                 (c.askedAgain ? ", asked again" : ""));
    events.clear();
    fs::remove(log());
    Json config{{"writeText", true}, {"delayMs", {{"a", 1500}}}};  // the cancel comes well within it
    if (c.writtenBeforeCancel) config["writeFirst"] = {"a"};
    configure(config);
    const fs::path audio = dir.path() / ("book" + std::to_string(++n)) / "audio";
    fs::create_directories(audio);
    const fs::path kept = audio / "l1.wav", next = audio / "l2.wav";
    atomicWrite(kept, "kept take");
    auto e = std::string(c.kind) == "fast" ? fastClient() : studioClient();
    e->enqueue({synth("a", {{"out", kept.string()}, {"text", "edited words"}}),
                synth("b", {{"out", next.string()}, {"text", "next line"}})});
    ASSERT_TRUE(waitSeen("voice", "start:a"));
    if (c.writtenBeforeCancel) {
      ASSERT_TRUE(waitFor([&] {
        for (const Json& entry : logged())
          if (entry.contains("wrote")) return true;
        return false;
      })) << "the worker has its take on disk";
    }
    e->cancel(Strings{"a"});
    if (c.askedAgain) e->enqueue({synth("a", {{"out", kept.string()}, {"text", "asked again"}})});
    ASSERT_TRUE(waitFor([&] { return e->pending() == 0 && seen("voice", "done:b"); }));
    // Until the worker answered or ended, what it writes for the cancelled request is held.
    ASSERT_TRUE(waitFor([&] {
      bool held = false;
      e->visitRequests([&](const Json&) { held = true; });
      return !held;
    }));
    MainQueue::runFor(std::chrono::milliseconds(100));

    EXPECT_EQ(content(next), "next line");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(audio)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"l1.wav", "l2.wav"})) << "no temporary is left";
    if (c.askedAgain) {
      EXPECT_EQ(content(kept), "asked again");
      EXPECT_EQ(count("voice", "done"), 2u);
      EXPECT_TRUE(seen("voice", "done:a"));
    } else {
      EXPECT_EQ(content(kept), "kept take");
      EXPECT_EQ(trace("voice"), (Strings{"start:a", "start:b", "done:b"}));
    }
  }
}

TEST_F(VoiceEngineTest, ClonedVoiceCancelInFlightStopsTheWorker) {
  configure({{"hang", {"a"}}});
  auto e = studioClient();
  e->enqueue({synth("a"), synth("q")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  e->cancel(Strings{"a", "q"});
  ASSERT_TRUE(waitFor([&] { return seen("voiceEngine", "stopped"); }));
  MainQueue::runFor(std::chrono::milliseconds(150));
  EXPECT_EQ(argsLogged().size(), 1u) << "no new worker while nothing waits";
  EXPECT_EQ(e->state, "stopped");
  EXPECT_EQ(trace("voice"), (Strings{"start:a"}));
  EXPECT_FALSE(Busy::held("narrating"));

  e->enqueue({synth("b")});
  ASSERT_TRUE(waitSeen("voice", "done:b"));
  EXPECT_EQ(argsLogged().size(), 2u);
}

TEST_F(VoiceEngineTest, CancelWithoutIdsEmptiesTheQueueAndUnpauses) {
  configure({{"delayMs", {{"a", 2000}}}});  // far longer than the step that must come first
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b"), synth("c")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  e->pause();
  e->cancel(Strings{"c"});
  EXPECT_TRUE(e->has("b"));
  EXPECT_FALSE(e->has("c"));
  e->cancel();
  EXPECT_FALSE(e->paused);
  EXPECT_EQ(e->pending(), 0);
  EXPECT_FALSE(Busy::held("narrating-fast"));
  MainQueue::runFor(std::chrono::milliseconds(350));
  EXPECT_EQ(trace("voice"), (Strings{"start:a"}));
}

// A book sent to the Trash takes its requests with it, the one in flight too; another book's
// requests, and a pause, stay.
TEST_F(VoiceEngineTest, CancellingABooksRequestsLeavesOtherBooksAndThePause) {
  configure({{"delayMs", {{"gone/c1l1", 2000}}}});  // far longer than the step that must come first
  // A book's line, its take in the one folder the fake worker writes to.
  const auto line = [](const std::string& id) {
    std::string flat = id;
    std::replace(flat.begin(), flat.end(), '/', '-');
    return synth(id, {{"out", test::takeOf(flat)}});
  };
  auto e = fastClient();
  e->enqueue({line("gone/c1l1"), line("kept/c1l1"), line("gone/c1l2"), line("gone2/c1l1")});
  ASSERT_TRUE(waitSeen("voice", "start:gone/c1l1"));
  e->cancelPrefixed("gone/");
  EXPECT_FALSE(e->has("gone/c1l2"));
  EXPECT_TRUE(e->has("gone2/c1l1")) << "a book whose id begins alike is another book";
  ASSERT_TRUE(waitSeen("voice", "done:gone2/c1l1"));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace("voice"),
            (Strings{"start:gone/c1l1", "start:kept/c1l1", "done:kept/c1l1", "start:gone2/c1l1", "done:gone2/c1l1"}));

  e->pause();
  e->enqueue({line("gone/c1l3"), line("kept/c1l2")});
  e->cancelPrefixed("gone/");
  e->cancelPrefixed("");
  EXPECT_TRUE(e->paused);
  EXPECT_EQ(e->pending(), 1);
  EXPECT_TRUE(e->has("kept/c1l2"));
}

TEST_F(VoiceEngineTest, CrashOnTheSameRequestTwiceFailsItAndGoesOn) {
  configure({{"crash", {"a"}}});
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b")});
  ASSERT_TRUE(waitSeen("voice", "done:b"));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "start:a", "error:a", "start:b", "done:b"}));
  EXPECT_EQ(events[std::distance(events.begin(), std::find_if(events.begin(), events.end(), [](const Json& ev) {
                                   return jsonString(ev, "state") == "error";
                                 }))]["error"],
            "engine stopped");
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready", "crashed", "loading", "ready", "crashed", "loading",
                                          "ready"}));
  EXPECT_EQ(argsLogged().size(), 3u);

  // Ids are remembered for the life of the client: a later crash on "a" fails it at once.
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitFor([&] { return count("voice", "error") == 2; }));
  EXPECT_EQ(trace("voice").back(), "error:a");
}

TEST_F(VoiceEngineTest, WorkerThatEndsBeforeReady) {
  struct Case {
    int failures;
    Strings voice;
    Strings engine;
    std::string state;
  };
  const Case cases[] = {
      {1, {"start:a", "done:a", "start:b", "done:b"}, {"loading", "crashed", "loading", "ready"}, "ready"},
      {2, {"error:a", "error:b"}, {"loading", "crashed", "loading", "error"}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    events.clear();
    fs::remove(dir.path() / "starts");
    configure({{"exitBeforeReady", c.failures}});
    auto e = fastClient();
    e->enqueue({synth("a"), synth("b")});
    ASSERT_TRUE(waitFor([&] { return e->pending() == 0 && (e->state == "ready" || e->state == "error"); }));
    EXPECT_EQ(trace("voice"), c.voice);
    EXPECT_EQ(trace("voiceEngine"), c.engine);
    EXPECT_EQ(e->state, c.state);
    EXPECT_FALSE(Busy::held("narrating-fast"));
  }
}

// A worker that says it is ready and then ends: paused work launches it not at all; running
// work launches it a bounded number of times, each after a longer wait, then the engine shows
// as stopped with the reason, its lines fail with it, and the next request tries once more.
TEST_F(VoiceEngineTest, WorkerThatEndsAfterItsReadyLineIsLaunchedABoundedNumberOfTimes) {
  setenv("OV_VOICE_BIN", readyThenExitWorker().c_str(), 1);
  auto e = std::make_unique<VoiceEngine>("studio");
  e->onEvent = recorder();
  e->configure("/models/t3.gguf", "/models/s3.gguf");
  e->pause();
  e->enqueue({synth("a"), synth("b"), synth("c")});
  MainQueue::runFor(std::chrono::milliseconds(1500));
  EXPECT_TRUE(launchTimes().empty());
  EXPECT_EQ(e->state, "stopped");
  EXPECT_FALSE(Busy::held("narrating"));

  e->resume();
  ASSERT_TRUE(waitFor([&] { return !e->stopReason.empty(); }, std::chrono::seconds(60)));
  MainQueue::runFor(std::chrono::milliseconds(500));
  const std::vector<long long> launches = launchTimes();
  ASSERT_EQ(launches.size(), size_t(WorkerRestarts::kEndsAllowed));
  // Each launch after an end waits at least that end's wait of the schedule, and each gap is
  // longer than the one before (the gaps also hold each launch's start-up, which a busy machine
  // stretches: only lower bounds and their order are checked, the waits differing by 500 ms or more).
  for (size_t i = 1; i < launches.size(); ++i) {
    const long long gap = launches[i] - launches[i - 1];
    EXPECT_GE(gap, WorkerRestarts::kRelaunchWaits[i - 1].count() - 50) << "after end " << i;
    if (i >= 2) {
      EXPECT_GT(gap, launches[i - 1] - launches[i - 2]) << "after end " << i;
    }
  }
  EXPECT_EQ(e->state, "stopped");
  EXPECT_NE(e->stopReason.find("stopped: it ended 5 times in a row"), std::string::npos) << e->stopReason;
  EXPECT_NE(e->stopReason.find("Narrate again to start it once more."), std::string::npos) << e->stopReason;
  const Json said = events.back();
  EXPECT_EQ(said["event"], "voiceEngine");
  EXPECT_EQ(said["state"], "stopped");
  EXPECT_EQ(said["reason"], e->stopReason);
  EXPECT_EQ(e->pending(), 0);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(seen("voice", std::string("error:") + id)) << id;
  EXPECT_FALSE(Busy::held("narrating"));

  // Trying again launches it once more, and it is given up again at its end.
  e->enqueue({synth("d")});
  ASSERT_TRUE(waitSeen("voice", "error:d"));
  MainQueue::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(launchTimes().size(), size_t(WorkerRestarts::kEndsAllowed) + 1);
  EXPECT_EQ(e->state, "stopped");
}

// A take that finds the disk full pauses the work with that take kept first in the queue, and
// says where; after resume it is spoken. Work that runs while paused fails with the reason.
TEST_F(VoiceEngineTest, ATakeThatFindsTheDiskFullPausesTheRest) {
  configure({{"diskFull", {"b", "p"}}});
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b"), synth("c")});
  ASSERT_TRUE(waitFor([&] { return e->paused; }));
  MainQueue::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "done:a", "start:b"}));
  EXPECT_TRUE(e->has("b"));
  EXPECT_EQ(e->pending(), 2);
  const auto full = std::find_if(events.begin(), events.end(), [](const Json& ev) { return ev["event"] == "diskFull"; });
  ASSERT_NE(full, events.end());
  EXPECT_EQ((*full)["folder"], test::takeFolder().string());
  EXPECT_EQ((*full)["paused"], true);
  EXPECT_FALSE(Busy::held("narrating-fast"));

  events.clear();
  const fs::path previews = dir.path() / "previews";
  fs::create_directories(previews);
  e->enqueue({synth("p", {{"always", true}, {"out", (previews / "p.wav").string()}})});
  ASSERT_TRUE(waitSeen("voice", "error:p"));
  const auto failed = std::find_if(events.begin(), events.end(), [](const Json& ev) { return ev["state"] == "error"; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ((*failed)["reason"], "The disk is full: " + previews.string());
  EXPECT_TRUE(e->paused);

  events.clear();
  e->resume();
  ASSERT_TRUE(waitSeen("voice", "done:c"));
  EXPECT_EQ(trace("voice"), (Strings{"start:b", "done:b", "start:c", "done:c"}));
}

// Every way a request with an id ends, whoever ends it, is kept as the caller was told it, with
// the words it asked to be said and what it asked for: a page loaded again learns it from there.
TEST_F(VoiceEngineTest, EveryEndOfARequestIsKeptAsItWasTold) {
  const fs::path previews = dir.path() / "previews";
  fs::create_directories(previews);
  struct Case {
    const char* what;
    Json worker;
    std::vector<Json> requests;
    size_t ends;
    std::function<void(VoiceEngine&)> then;  // once the first request went out
  };
  const std::vector<Case> cases = {
      {"the worker's answers", {{"fail", {"b"}}}, {synth("a"), synth("b")}, 2, {}},
      {"a take the worker did not write", {{"noTake", {"a"}}}, {synth("a")}, 1, {}},
      {"a take folder that cannot be opened",
       Json::object(),
       {synth("a", {{"out", (dir.path() / "gone" / "a.wav").string()}}), synth("b")},
       2,
       {}},
      {"a worker that ends twice under it", {{"crash", {"a"}}}, {synth("a"), synth("b")}, 2, {}},
      {"a worker that cannot start", {{"exitBeforeReady", 99}}, {synth("a"), synth("b")}, 2, {}},
      {"a shutdown", {{"hang", {"a"}}}, {synth("a"), synth("b")}, 2, [](VoiceEngine& e) { e.shutdown(); }},
      {"a full disk under work that runs while paused",
       {{"diskFull", {"p"}}},
       {synth("p", {{"always", true}, {"out", (previews / "p.wav").string()}})},
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    fs::remove(dir.path() / "starts");
    configure(c.worker);
    auto e = fastClient();
    e->enqueue(c.requests);
    if (c.then) {
      ASSERT_TRUE(waitFor([&] { return count("voice", "start") > 0; }));
      c.then(*e);
    }
    std::vector<Json> told;
    ASSERT_TRUE(waitFor([&] {
      told.clear();
      for (const Json& ev : events)
        if (ev["event"] == "voice" && (ev["state"] == "done" || ev["state"] == "error") && ev.contains("id"))
          told.push_back(ev);
      return told.size() == c.ends;
    }));
    std::vector<Json> kept;
    for (Json ev : told) {
      ev.erase("engine");
      ev["text"] = "Hello.";
      if (!ev.contains("cmd")) ev["cmd"] = "synth";
      kept.push_back(std::move(ev));
    }
    EXPECT_EQ(e->recentAnswers(), kept);
  }
}

// A cancel is the caller's own act, not an end to be told again; and a request asked for again
// forgets how it ended before, so a cancel of it leaves nothing of it to tell.
TEST_F(VoiceEngineTest, ACancelledRequestLeavesNoEndToTell) {
  configure({{"hang", {"b"}}});
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  ASSERT_EQ(e->recentAnswers().size(), 1u);
  e->enqueue({synth("b"), synth("a", {{"text", "Hello again."}}), synth("c"), synth("d")});
  EXPECT_TRUE(e->recentAnswers().empty()) << e->recentAnswers().front().dump();
  ASSERT_TRUE(waitSeen("voice", "start:b"));
  e->cancel(Strings{"b", "a", "c"});
  ASSERT_TRUE(waitSeen("voice", "done:d"));
  const std::vector<Json> kept = e->recentAnswers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], "d");
}

TEST_F(VoiceEngineTest, ErrorStateDoesNotBlockLaterStartsButFailsThemAgain) {
  configure({{"exitBeforeReady", 99}});
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitFor([&] { return e->state == "error"; }));
  EXPECT_EQ(events.back()["error"], "start");
  e->enqueue({synth("c")});
  ASSERT_TRUE(waitSeen("voice", "error:c"));
  EXPECT_EQ(e->state, "error");
  EXPECT_EQ(argsLogged().size(), 3u);

  // A new fast configuration resets the count: one failure is a crash again.
  configure({{"exitBeforeReady", 3}});
  fs::create_directories(modelDir / "other");
  e->configureFast((modelDir / "other").string(), std::nullopt);
  e->enqueue({synth("d")});
  ASSERT_TRUE(waitSeen("voice", "done:d"));
}

TEST_F(VoiceEngineTest, ModelErrorLineIsReportedThenCountsAsFailedStart) {
  configure({{"firstLine", R"({"event":"error","error":"model"})"}, {"exitAfterFirstLine", 1}});
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitFor([&] { return e->state == "error"; }));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "voice");
  EXPECT_EQ(events[1]["state"], "error");
  EXPECT_EQ(events[1]["error"], "model");
  EXPECT_FALSE(events[1].contains("cmd"));
  EXPECT_EQ(trace("voice"), (Strings{"error", "error", "error:a"}));
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "crashed", "loading", "error"}));
}

TEST_F(VoiceEngineTest, MissingOrRefusedWorker) {
  // No ovfast installed: nothing starts, nothing is said, the request waits.
  fs::remove(dir.path() / "prefix/libexec/orvane-studio/ovfast");
  auto fast = fastClient();
  fast->enqueue({synth("a")});
  MainQueue::runFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fast->state, "stopped");
  EXPECT_EQ(fast->pending(), 1);

  // A launch that the system refuses turns the client to "error"; the request stays.
  setenv("OV_VOICE_BIN", (dir.path() / "missing").c_str(), 1);
  auto studio = std::make_unique<VoiceEngine>("studio");
  studio->onEvent = recorder();
  studio->enqueue({synth("b")});
  EXPECT_TRUE(events.empty()) << "not configured: nothing starts";
  studio->configure("/t3", "/s3");
  EXPECT_EQ(studio->state, "error");
  EXPECT_EQ(trace("voiceEngine"), (Strings{"error"}));
  EXPECT_EQ(studio->pending(), 1);
  EXPECT_FALSE(Busy::held("narrating"));
}

TEST_F(VoiceEngineTest, FastConfigurationRestartsOnlyWhenSomethingChanged) {
  atomicWrite(modelDir / ".ok", "stamp 1");
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  e->configureFast(modelDir.string(), std::nullopt);
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready"}));

  atomicWrite(modelDir / ".ok", "stamp 2");
  e->configureFast(modelDir.string(), std::nullopt);
  ASSERT_TRUE(waitSeen("voiceEngine", "stopped"));
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(argsLogged().size(), 1u) << "a configuration alone starts no worker";
  e->enqueue({synth("b")});
  ASSERT_TRUE(waitSeen("voice", "done:b"));
  EXPECT_EQ(argsLogged().size(), 2u);
}

TEST_F(VoiceEngineTest, ClonedVoiceConfigurationChangeSendsTheRequestInFlightAgain) {
  configure({{"delayMs", {{"a", 2000}}}});  // far longer than the step that must come first
  auto e = studioClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  e->configure("/models/t3-other.gguf", "/models/s3.gguf");
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "start:a", "done:a"}));
  EXPECT_EQ(argsLogged().at(1).at(1), "/models/t3-other.gguf");
}

TEST_F(VoiceEngineTest, ShutdownReportsEveryRequestInOrderThenWritesTheQuitLine) {
  configure({{"hang", {"a"}}, {"ignoreTerm", true}});
  auto e = fastClient();
  e->enqueue({synth("a"), Json{{"cmd", "bake"}, {"id", "b"}}, Json{{"id", "c"}, {"cmd", 5}}});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  events.clear();
  e->shutdown();

  ASSERT_EQ(events.size(), 3u);
  const Strings ids{"a", "b", "c"}, cmds{"synth", "bake", "synth"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["id"], ids[i]);
    EXPECT_EQ(events[i]["state"], "error");
    EXPECT_EQ(events[i]["error"], "engine stopped");
    EXPECT_EQ(events[i]["cmd"], cmds[i]);
    EXPECT_EQ(events[i]["stopped"], true);
    EXPECT_EQ(events[i]["engine"], "fast");
  }
  EXPECT_FALSE(Busy::held("narrating-fast"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 2; }));
  EXPECT_EQ(linesIn()[1], "{\"cmd\":\"quit\"}\n");
  EXPECT_EQ(linesIn()[1].size(), 15u);

  // The old worker's end is not ours any more; a new request starts a new worker.
  MainQueue::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(events.size(), 3u);
  e->enqueue({synth("d")});
  ASSERT_TRUE(waitSeen("voice", "done:d"));
  EXPECT_EQ(argsLogged().size(), 2u);
}

// At a quit the requests go without a word: the books keep those lines queued, a run to resume
// at the next start, rather than failed by the quit.
TEST_F(VoiceEngineTest, AQuitLetsGoOfTheRequestsWithoutFailingThem) {
  configure({{"hang", {"a"}}, {"ignoreTerm", true}});
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  events.clear();
  e->shutdown(false);
  EXPECT_TRUE(events.empty()) << events.front().dump();
  EXPECT_EQ(e->pending(), 0);
  EXPECT_FALSE(Busy::held("narrating-fast"));
  ASSERT_TRUE(waitFor([&] { return linesIn().size() == 2; }));
  EXPECT_EQ(linesIn()[1], "{\"cmd\":\"quit\"}\n");
}

// Paused with a line in the worker: that line is finished and told, the others wait. A line
// whose worker is stopped under it while paused goes back first in the queue, the page hears
// that it waits again, and it is spoken once after the resume.
TEST_F(VoiceEngineTest, PauseFinishesTheLineInTheWorkerOrPutsItBack) {
  configure({{"delayMs", {{"a", 2000}, {"b", 2000}}}});  // far longer than the step that must come first
  auto e = fastClient();
  e->enqueue({synth("a"), synth("b"), synth("c")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  e->pause();
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  EXPECT_EQ(e->pending(), 2);
  MainQueue::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "done:a"}));

  e->resume();
  ASSERT_TRUE(waitSeen("voice", "start:b"));
  e->pause();
  e->restart();
  ASSERT_TRUE(waitSeen("voice", "queued:b"));
  EXPECT_EQ(e->pending(), 2);
  EXPECT_TRUE(e->has("b"));
  MainQueue::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "done:a", "start:b", "queued:b"}));
  EXPECT_FALSE(Busy::held("narrating-fast"));

  e->resume();
  ASSERT_TRUE(waitSeen("voice", "done:c"));
  EXPECT_EQ(trace("voice"),
            (Strings{"start:a", "done:a", "start:b", "queued:b", "start:b", "done:b", "start:c", "done:c"}));
}

TEST_F(VoiceEngineTest, WorkerKilledWhileBeingWrittenToIsReplaced) {
  configure({{"dieAfterReady", 1}, {"dieDelayMs", 100}});
  auto e = fastClient();
  // Far more than a pipe holds: the write is still going on when the worker dies.
  e->enqueue({synth("big", {{"text", std::string(4 << 20, 'x')}})});
  ASSERT_TRUE(waitSeen("voice", "done:big"));
  EXPECT_EQ(trace("voice"), (Strings{"start:big", "start:big", "done:big"}));
  // It ended on its own: a crash, counted towards giving it up, not a stop the client asked for.
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready", "crashed", "loading", "ready"}));
}

TEST_F(VoiceEngineTest, KeepsTheLastErrorTextOfStandardError) {
  const std::string tail(450, 'y');
  configure({{"stderr", "fatal error: model broken " + tail}});
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitFor([&] { return !e->lastError.empty(); }));
  EXPECT_EQ(e->lastError, std::string(400, 'y'));
}

TEST_F(VoiceEngineTest, StandardErrorWithoutTheWordLeavesTheErrorAlone) {
  configure({{"stderr", "loading the model\n"}});
  auto e = fastClient();
  e->lastError = "earlier error";
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  MainQueue::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(e->lastError, "earlier error");
}

TEST_F(VoiceEngineTest, RestartPutsTheRequestInFlightBack) {
  configure({{"delayMs", {{"a", 2000}}}});  // far longer than the step that must come first
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "start:a"));
  e->restart();
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  EXPECT_EQ(trace("voice"), (Strings{"start:a", "start:a", "done:a"}));
  EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "ready", "stopped", "loading", "ready"}));
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

using std::chrono::milliseconds;

class RunawayVoiceWorkerTest : public VoiceEngineTest {
 protected:
  const Json& lastVoiceEvent(const std::string& id) {
    static const Json none;
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (jsonString(*it, "event") == "voice" && jsonString(*it, "id") == id && jsonString(*it, "state") != "start")
        return *it;
    return none;
  }
};

// A worker that misbehaves under one request costs that request only: it fails with a
// reason in words, the worker is replaced and the next request is answered.
TEST_F(RunawayVoiceWorkerTest, MisbehavingAnswerFailsItsRequestAndANewWorkerTakesTheRest) {
  struct Case {
    const char* name;
    Json config;
    const char* reason;
    milliseconds limit;  // short only where the limit is what is tested
  };
  const Case cases[] = {
      {"a line without an end", {{"runaway", {"a"}}}, "a reply longer than 16 MB", std::chrono::minutes(2)},
      {"one line past the bound", {{"bigReply", {{"a", (17u << 20)}}}}, "a reply longer than 16 MB",
       std::chrono::minutes(2)},
      {"no answer at all", {{"hang", {"a"}}}, "no answer within 0.4 seconds", milliseconds(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::filesystem::remove(dir.path() / "starts");
    std::filesystem::remove(log());
    configure(c.config);
    auto e = fastClient();
    e->timeLimits.answer = c.limit;
    e->onEvent = [&](const Json& ev) {
      events.push_back(ev);
      // The short limit was for "a"; "b" may take the time a slow machine needs.
      if (jsonString(ev, "state") == "error") e->timeLimits.answer = std::chrono::minutes(2);
    };
    e->enqueue({synth("a"), synth("b")});
    ASSERT_TRUE(waitSeen("voice", "done:b"));
    EXPECT_EQ(trace("voice"), (Strings{"start:a", "error:a", "start:b", "done:b"}));
    EXPECT_EQ(lastVoiceEvent("a")["error"], c.reason);
    EXPECT_EQ(lastVoiceEvent("a")["out"], test::takeOf("a"));
    EXPECT_EQ(argsLogged().size(), 2u) << "the worker is replaced once";
    EXPECT_EQ(e->pending(), 0);
  }
}

// The bound sits well above real replies: a reply of several megabytes is still read.
TEST_F(RunawayVoiceWorkerTest, LargeButBoundedReplyIsAnswer) {
  configure({{"bigReply", {{"a", 6u << 20}}}});
  auto e = fastClient();
  e->enqueue({synth("a")});
  ASSERT_TRUE(waitSeen("voice", "done:a"));
  EXPECT_EQ(lastVoiceEvent("a")["pad"].get<std::string>().size(), 6u << 20);
}

// A worker that never gets to its ready line fails its start like one that ends: the first
// time it is launched again, the second time it is given up with the reason.
TEST_F(RunawayVoiceWorkerTest, WorkerThatNeverBecomesReadyIsGivenUpAfterTwoStarts) {
  struct Case {
    const char* name;
    Json config;
    const char* reason;
    milliseconds limit;
  };
  const Case cases[] = {
      {"silent", {{"neverReady", true}}, "it was not ready within 2 seconds", milliseconds(2000)},
      {"endless first line", {{"runawayFirst", true}}, "it sent a line longer than 16 MB", std::chrono::minutes(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::filesystem::remove(log());
    configure(c.config);
    auto e = fastClient();
    e->timeLimits.ready = c.limit;
    e->enqueue({synth("a")});
    ASSERT_TRUE(waitFor([&] { return e->state == "error"; }));
    EXPECT_EQ(trace("voiceEngine"), (Strings{"loading", "crashed", "loading", "error"}));
    EXPECT_EQ(trace("voice"), (Strings{"error:a"}));
    const std::string reason = events.back()["reason"];
    EXPECT_NE(reason.find("could not start: " + std::string(c.reason)), std::string::npos) << reason;
    EXPECT_EQ(lastVoiceEvent("a")["error"], "engine");
    EXPECT_EQ(lastVoiceEvent("a")["reason"], reason);
    EXPECT_EQ(argsLogged().size(), 2u);
    EXPECT_FALSE(Busy::held("narrating-fast"));
  }
}

// A worker that ignores the request to stop is killed, so a runaway cannot outlive its end.
TEST_F(RunawayVoiceWorkerTest, WorkerThatIgnoresTheStopIsKilled) {
  configure({{"ignoreTerm", true}, {"hang", {"a"}}});
  auto e = fastClient();
  e->timeLimits.answer = milliseconds(200);
  e->onEvent = [&](const Json& ev) {
    events.push_back(ev);
    if (jsonString(ev, "state") == "error") e->timeLimits.answer = std::chrono::minutes(2);
  };
  e->enqueue({synth("a"), synth("b")});
  ASSERT_TRUE(waitSeen("voice", "done:b"));
  EXPECT_EQ(lastVoiceEvent("a")["error"], "no answer within 0.2 seconds");
}

}  // namespace
}  // namespace ov
