// The request loop both worker clients run: the same misbehaviour of a worker meets the same
// handling under the text client and under the voice client.
#include "engines/worker_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engines/text_engine.h"
#include "engines/voice_engine.h"
#include "fake_worker_fixture.h"

namespace ov {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// One client behind the few things the table asks of it.
struct Subject {
  virtual ~Subject() = default;
  virtual void limits(milliseconds ready, milliseconds answer) = 0;
  // Requests by id; extra is added to each (as a request's text it goes where the kind reads it).
  virtual void enqueue(const std::vector<std::string>& ids, const Json& extra = Json::object()) = 0;
  virtual void cancel(const std::string& id) = 0;
  virtual void shutdown() = 0;
  virtual bool busy() const = 0;
  // The ids of the requests the client still holds, those a worker may still be at work on too.
  virtual std::set<std::string> visited() const = 0;
};

struct TextSubject : Subject {
  TextEngine engine;
  void limits(milliseconds ready, milliseconds answer) override {
    engine.timeLimits.ready = ready;
    engine.timeLimits.silence = answer;
  }
  void enqueue(const std::vector<std::string>& ids, const Json& extra) override {
    for (const auto& id : ids) {
      Json request{{"cmd", "chat"}, {"id", id}};
      if (extra.contains("text")) request["prompt"] = extra["text"];
      if (extra.contains("id")) request["id"] = extra["id"];
      engine.enqueue(request);
    }
  }
  void cancel(const std::string& id) override { engine.cancel(id); }
  void shutdown() override { engine.shutdown(); }
  bool busy() const override { return engine.busy(); }
  std::set<std::string> visited() const override {
    std::set<std::string> ids;
    engine.visitRequests([&](const Json& r) { ids.insert(jsonString(r, "id")); });
    return ids;
  }
};

struct VoiceSubject : Subject {
  VoiceEngine engine{"fast"};
  void limits(milliseconds ready, milliseconds answer) override {
    engine.timeLimits.ready = ready;
    engine.timeLimits.answer = answer;
  }
  void enqueue(const std::vector<std::string>& ids, const Json& extra) override {
    std::vector<Json> requests;
    for (const auto& id : ids) requests.push_back(test::synth(id, extra));
    engine.enqueue(requests);
  }
  void cancel(const std::string& id) override { engine.cancel(std::vector<std::string>{id}); }
  void shutdown() override { engine.shutdown(); }
  bool busy() const override { return engine.pending() > 0; }
  std::set<std::string> visited() const override {
    std::set<std::string> ids;
    engine.visitRequests([&](const Json& r) { ids.insert(jsonString(r, "id")); });
    return ids;
  }
};

class WorkerRequestsTest : public test::FakeWorkerFixture {
 protected:
  // The client of that kind, with the fake worker behaving as config says.
  std::unique_ptr<Subject> subject(const std::string& kind, Json config) {
    events.clear();
    t0 = Clock::now();
    std::filesystem::remove(log());
    std::filesystem::remove(dir.path() / "starts");
    if (kind == "text") {
      config["text"] = true;
      configure(std::move(config));
      setenv("OV_TEXT_BIN", OV_FAKE_WORKER, 1);
      auto s = std::make_unique<TextSubject>();
      s->engine.onEvent = stamped(s.get());
      return s;
    }
    configure(std::move(config));
    fs::create_directories(dir.path() / "voice-fast");
    auto s = std::make_unique<VoiceSubject>();
    s->engine.onEvent = stamped(s.get());
    s->engine.configureFast((dir.path() / "voice-fast").string(), std::nullopt);
    return s;
  }

  // Records each event with the time it came ("_ms"). A short answer limit is for "a" only:
  // once "a" has its outcome, the rest may take the time a slow machine needs.
  std::function<void(const Json&)> stamped(Subject* s) {
    return [this, s](const Json& e) {
      Json stamped = e;
      stamped["_ms"] = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
      events.push_back(std::move(stamped));
      if (outcome("a")) s->limits(minutes(1), minutes(2));
    };
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0 = Clock::now();  // when the last subject was made

  // When the client last said something of the request, in ms after its subject was made.
  std::optional<long long> endHeard(const std::string& id) const {
    std::optional<long long> last;
    for (const Json& e : events)
      if (jsonString(e, "id") == id) last = e["_ms"].get<long long>();
    return last;
  }

  // Whether the voice client said it sent the request.
  bool started(const std::string& id) const {
    return std::any_of(events.begin(), events.end(), [&](const Json& e) {
      return jsonString(e, "event") == "voice" && jsonString(e, "state") == "start" && jsonString(e, "id") == id;
    });
  }

  // How a request ended, as the client said: {"ok": bool, "error": its words}.
  std::optional<Json> outcome(const std::string& id) const {
    for (const Json& e : events) {
      if (jsonString(e, "id") != id) continue;
      const std::string event = jsonString(e, "event");
      if (event == "text" && jsonString(e, "kind") == "done")
        return Json{{"ok", e.value("ok", false)}, {"error", jsonString(e, "error")}};
      if (event == "voice" && jsonString(e, "state") == "done") return Json{{"ok", true}, {"error", ""}};
      if (event == "voice" && jsonString(e, "state") == "error")
        return Json{{"ok", false}, {"error", e.contains("reason") ? jsonString(e, "reason") : jsonString(e, "error")}};
    }
    return std::nullopt;
  }
};

// A worker that misbehaves under one request costs that request only. Silence past the limit
// and an overlong line end the worker, and a new one answers the next request; an answer that
// cannot be read answers nothing, so the request waits out its limit.
TEST_F(WorkerRequestsTest, MisbehaviourUnderARequestFailsThatRequestOnly) {
  struct Case {
    const char* name;
    Json config;
    milliseconds answerLimit;
    std::map<std::string, const char*> error;  // by client: what the failed request says
    size_t launches;
  };
  const Case cases[] = {
      {"silence past the limit",
       {{"hang", {"a"}}},
       milliseconds(400),
       {{"text", "The text helper sent nothing for 0.4 seconds."}, {"voice", "no answer within 0.4 seconds"}},
       2},
      {"a line without an end",
       {{"runaway", {"a"}}},
       minutes(2),
       {{"text", "The text helper sent a line longer than 16 MB."}, {"voice", "a reply longer than 16 MB"}},
       2},
      {"an unreadable answer",
       {{"garble", {"a"}}},
       milliseconds(400),
       {{"text", "The text helper sent nothing for 0.4 seconds."}, {"voice", "no answer within 0.4 seconds"}},
       2},
  };
  for (const char* kind : {"text", "voice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      auto s = subject(kind, c.config);
      s->limits(minutes(1), c.answerLimit);
      s->enqueue({"a", "b"});
      ASSERT_TRUE(waitFor([&] { return outcome("b").has_value(); }));
      EXPECT_EQ(outcome("a"), Json({{"ok", false}, {"error", c.error.at(kind)}}));
      EXPECT_EQ(outcome("b"), Json({{"ok", true}, {"error", ""}}));
      EXPECT_EQ(argsLogged().size(), c.launches);
      EXPECT_FALSE(s->busy());
    }
  }
}

// A worker that cannot get to its ready line is launched once more, then given up with the
// same reason under either client: every waiting request fails with it, and no third launch
// follows by itself.
TEST_F(WorkerRequestsTest, AWorkerThatCannotStartIsGivenUpForTheSameReason) {
  struct Case {
    const char* name;
    Json config;
    milliseconds readyLimit;
    const char* reason;
  };
  const Case cases[] = {
      {"not ready in time",
       {{"neverReady", true}},
       milliseconds(2000),  // a start on a busy machine gets as far as its first words
       "could not start: it was not ready within 2 seconds"},
      {"an endless first line",
       {{"runawayFirst", true}},
       minutes(1),
       "could not start: it sent a line longer than 16 MB"},
      {"ends before its ready line",
       {{"exitBeforeReady", 99}},
       minutes(1),
       "could not start: it stopped twice before it was ready"},
  };
  for (const char* kind : {"text", "voice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      auto s = subject(kind, c.config);
      s->limits(c.readyLimit, minutes(2));
      s->enqueue({"a", "b"});
      ASSERT_TRUE(waitFor([&] { return outcome("a") && outcome("b"); }));
      for (const char* id : {"a", "b"}) {
        const Json said = *outcome(id);
        EXPECT_FALSE(said["ok"].get<bool>()) << id;
        EXPECT_NE(said["error"].get<std::string>().find(c.reason), std::string::npos) << said.dump();
      }
      MainQueue::runFor(milliseconds(300));
      EXPECT_EQ(argsLogged().size(), 2u) << "no third launch";
      EXPECT_FALSE(s->busy());
    }
  }
}

// A line is about the request whose id it carries and no other. What answers no request in
// flight (a library's warning, a reply naming a request never sent or under another id) is
// ignored: the request in flight gets its own answer, or waits out its own limit from the time
// it went out, and the next request gets the next answer.
TEST_F(WorkerRequestsTest, OnlyALineNamingTheRequestInFlightAnswersIt) {
  struct Case {
    const char* name;
    Json config;
    bool aAnswered;  // else it fails for silence under its limit, and a new worker takes "b"
  };
  const Case cases[] = {
      {"a line that is not JSON, then the answer", {{"noise", {"a"}}}, true},
      {"a reply naming a request never sent, then the answer", {{"strayReply", {"a"}}}, true},
      {"a line that is not JSON, then silence", {{"noise", {"a"}}, {"hang", {"a"}}}, false},
      {"the answer under another id", {{"replyId", {{"a", "b"}}}}, false},
  };
  const milliseconds limit(1500);
  for (const char* kind : {"text", "voice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      auto s = subject(kind, c.config);
      s->limits(minutes(1), c.aAnswered ? minutes(2) : limit);
      s->enqueue({"a", "b"});
      ASSERT_TRUE(waitFor([&] { return outcome("a") && outcome("b"); }));
      EXPECT_EQ(outcome("b"), Json({{"ok", true}, {"error", ""}}));
      if (c.aAnswered) {
        EXPECT_EQ(outcome("a"), Json({{"ok", true}, {"error", ""}}));
        EXPECT_EQ(argsLogged().size(), 1u) << "a stray line costs no worker";
      } else {
        const std::string silence = std::string(kind) == "text" ? "The text helper sent nothing for 1.5 seconds."
                                                                : "no answer within 1.5 seconds";
        EXPECT_EQ(outcome("a"), Json({{"ok", false}, {"error", silence}}));
        EXPECT_GE(*endHeard("a"), limit.count()) << "not cut short by the stray line";
        EXPECT_EQ(argsLogged().size(), 2u);
      }
      EXPECT_FALSE(s->busy());
    }
  }
}

// A request taken from a worker that may still write for it (cancelled, failed for silence,
// or under a worker let go at shutdown) is still held by the client, and so is everything it
// names (a take folder held open), until that worker has answered it or ended; then it is let
// go, and a take it wrote for it is removed, never put in the take's place. The worker here
// ignores the stop, so only its answer or the kill ends it.
TEST_F(WorkerRequestsTest, ARequestIsHeldUntilTheWorkerThatHasItAnswersOrEnds) {
  struct Case {
    const char* name;
    milliseconds answerLimit;
    std::function<void(Subject&)> takeAway;  // once "a" is in flight
  };
  const Case cases[] = {
      {"cancelled", minutes(2), [](Subject& s) { s.cancel("a"); }},
      {"failed for silence", milliseconds(300),
       [this](Subject&) { ASSERT_TRUE(waitFor([&] { return outcome("a").has_value(); })); }},
      {"its worker let go", minutes(2), [](Subject& s) { s.shutdown(); }},
  };
  for (const char* kind : {"text", "voice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      fs::remove_all(test::takeFolder());
      fs::create_directories(test::takeFolder());
      auto s = subject(kind, {{"delayMs", {{"a", 2500}}}, {"ignoreTerm", true}});
      s->limits(minutes(1), c.answerLimit);
      s->enqueue({"a"});
      ASSERT_TRUE(waitFor([&] { return linesIn().size() == 1; }));
      c.takeAway(*s);
      EXPECT_EQ(s->visited(), std::set<std::string>{"a"}) << "the worker may still write for it";
      ASSERT_TRUE(waitFor([&] { return s->visited().empty(); }));
      EXPECT_FALSE(s->busy());
      // What it wrote for a request taken from it is nobody's take: nothing is left of it.
      EXPECT_TRUE(fs::is_empty(test::takeFolder())) << fs::directory_iterator(test::takeFolder())->path();
    }
  }
}

// A request that cannot be written to the worker fails with a reason, never without a word:
// text that is not UTF-8 (no JSON line can hold it), no id its answer could name, a worker
// that reads no more. A request that could go out is served after it.
TEST_F(WorkerRequestsTest, ARequestThatCannotBeSentFailsWithAReason) {
  struct Case {
    const char* name;
    Json config;
    Json extra;      // added to the request "a"
    std::string id;  // the id "a" is reported under
    std::map<std::string, const char*> error;
  };
  const Case cases[] = {
      {"text that is not UTF-8",
       Json::object(),
       {{"text", "caf\xC3"}},
       "a",
       {{"text", "bad json"}, {"voice", "bad json"}}},
      {"no id", Json::object(), {{"id", ""}}, "", {{"text", "bad json"}, {"voice", "bad json"}}},
      {"a worker that reads no more",
       {{"closeInput", true}},
       Json::object(),
       "a",
       {{"text", "helper stopped"}, {"voice", "engine stopped"}}},
  };
  for (const char* kind : {"text", "voice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      auto s = subject(kind, c.config);
      s->enqueue({"a"}, c.extra);
      ASSERT_TRUE(waitFor([&] { return outcome(c.id).has_value(); }));
      EXPECT_EQ(outcome(c.id), Json({{"ok", false}, {"error", c.error.at(kind)}}));
      if (!c.config.contains("closeInput")) {
        s->enqueue({"b"});
        ASSERT_TRUE(waitFor([&] { return outcome("b").has_value(); }));
        EXPECT_EQ(outcome("b"), Json({{"ok", true}, {"error", ""}}));
      }
      ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
    }
  }
}

// A worker that stops reading its input never holds the window: a line longer than the pipe
// holds, or many lines written as requests are cancelled one after another, wait for it
// without the main loop waiting too. The request in flight fails at its limit, counted from
// when the worker last took anything, and the worker is ended.
TEST_F(WorkerRequestsTest, AWorkerThatStopsReadingHoldsNothingButItsOwnRequests) {
  struct Case {
    const char* name;
    std::vector<const char*> kinds;
    size_t requests;  // all but the last are cancelled in turn once in flight
    size_t textBytes;
  };
  const Case cases[] = {
      {"a line larger than the pipe", {"text", "voice"}, 1, 108 * 1024},
      {"many small lines", {"voice"}, 400, 200},  // a cancelled text request ends its worker
  };
  const milliseconds limit(1500);
  for (const auto& c : cases) {
    for (const char* kind : c.kinds) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      auto s = subject(kind, {{"stopReading", true}});
      s->limits(minutes(1), limit);
      struct Ticks {
        int n = 0;
      };
      auto ticks = std::make_shared<Ticks>();
      Timer tick;
      tick.start<Ticks>(
          milliseconds(50), ticks, [](Ticks& t) { ++t.n; }, true);

      std::vector<std::string> ids;
      for (size_t i = 1; i < c.requests; ++i) ids.push_back("r" + std::to_string(i));
      ids.push_back("a");
      s->enqueue(ids, {{"text", std::string(c.textBytes, 'x')}});
      for (size_t i = 0; i + 1 < ids.size(); ++i) {
        ASSERT_TRUE(waitFor([&] { return started(ids[i]); }));
        s->cancel(ids[i]);
      }
      const int ticksBefore = ticks->n;
      ASSERT_TRUE(waitFor([&] { return outcome("a").has_value(); }));
      EXPECT_GT(ticks->n, ticksBefore) << "the main loop turned while the worker read nothing";
      const std::string silence = std::string(kind) == "text" ? "The text helper sent nothing for 1.5 seconds."
                                                              : "no answer within 1.5 seconds";
      EXPECT_EQ(outcome("a"), Json({{"ok", false}, {"error", silence}}));
      // The worker is ended: nothing it was given is held any more.
      ASSERT_TRUE(waitFor([&] { return s->visited().empty(); }));
      EXPECT_FALSE(s->busy());
    }
  }
}

// A line answers only the sending it names: a worker that answers a request twice, or late
// after a cancel, does not answer that request asked for again with its earlier answer. The
// request asked again gets its own answer, its take is the one written for it, and nothing
// is left of the earlier sending's file.
TEST_F(WorkerRequestsTest, ASecondOrLateAnswerAnswersOnlyItsOwnSending) {
  struct Case {
    const char* name;
    std::vector<const char*> kinds;
    Json config;
    bool cancelFirst;  // cancelled once the worker has read it (the fast worker goes on with it)
  };
  const Case cases[] = {
      {"answered twice, then asked again", {"text", "voice"}, {{"twice", {{"a", 800}}}}, false},
      {"answered late after a cancel, and twice",
       {"voice"},
       {{"delayMs", {{"a", 800}}}, {"twice", {{"a", 300}}}},
       true},
  };
  for (const auto& c : cases) {
    for (const char* kind : c.kinds) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      fs::remove_all(test::takeFolder());
      fs::create_directories(test::takeFolder());
      auto s = subject(kind, c.config);
      s->limits(minutes(1), minutes(2));
      s->enqueue({"a"});
      if (c.cancelFirst) {
        ASSERT_TRUE(waitFor([&] { return linesIn().size() == 1; }));
        s->cancel("a");
      } else {
        ASSERT_TRUE(waitFor([&] { return outcome("a").has_value(); }));
        ASSERT_EQ(outcome("a"), Json({{"ok", true}, {"error", ""}}));
        events.clear();
      }
      s->enqueue({"a"});  // goes out before the earlier sending's last answer comes
      ASSERT_TRUE(waitFor([&] { return outcome("a").has_value(); }));
      EXPECT_EQ(outcome("a"), Json({{"ok", true}, {"error", ""}}));
      ASSERT_TRUE(waitFor([&] { return linesIn().size() == 2 && s->visited().empty(); }));
      MainQueue::runFor(milliseconds(1200));  // the last second answer comes and is ignored
      EXPECT_EQ(outcome("a"), Json({{"ok", true}, {"error", ""}}));
      EXPECT_EQ(argsLogged().size(), 1u);
      if (std::string(kind) == "voice") {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(test::takeFolder()))
          names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"a.wav"});
      }
    }
  }
}

}  // namespace
}  // namespace ov
