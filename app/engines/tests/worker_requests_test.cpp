// The request loop both worker clients run: the same misbehaviour of a worker meets the same
// handling under the text client and under the voice client.
#include "engines/worker_requests.h"

#include <gtest/gtest.h>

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
  virtual void enqueue(const std::vector<std::string>& ids) = 0;
  virtual bool busy() const = 0;
};

struct TextSubject : Subject {
  TextEngine engine;
  void limits(milliseconds ready, milliseconds answer) override {
    engine.timeLimits.ready = ready;
    engine.timeLimits.silence = answer;
  }
  void enqueue(const std::vector<std::string>& ids) override {
    for (const auto& id : ids) engine.enqueue(Json{{"cmd", "chat"}, {"id", id}});
  }
  bool busy() const override { return engine.busy(); }
};

struct VoiceSubject : Subject {
  VoiceEngine engine{"fast"};
  void limits(milliseconds ready, milliseconds answer) override {
    engine.timeLimits.ready = ready;
    engine.timeLimits.answer = answer;
  }
  void enqueue(const std::vector<std::string>& ids) override {
    std::vector<Json> requests;
    for (const auto& id : ids) requests.push_back(test::synth(id));
    engine.enqueue(requests);
  }
  bool busy() const override { return engine.pending() > 0; }
};

class WorkerRequestsTest : public test::FakeWorkerFixture {
 protected:
  // The client of that kind, with the fake worker behaving as config says.
  std::unique_ptr<Subject> subject(const std::string& kind, Json config) {
    events.clear();
    std::filesystem::remove(log());
    std::filesystem::remove(dir.path() / "starts");
    if (kind == "text") {
      config["text"] = true;
      configure(std::move(config));
      setenv("OV_TEXT_BIN", OV_FAKE_WORKER, 1);
      auto s = std::make_unique<TextSubject>();
      s->engine.onEvent = recorder();
      return s;
    }
    configure(std::move(config));
    fs::create_directories(dir.path() / "voice-fast");
    auto s = std::make_unique<VoiceSubject>();
    s->engine.onEvent = recorder();
    s->engine.configureFast((dir.path() / "voice-fast").string(), std::nullopt);
    return s;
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
// and an overlong line end the worker, and a new one answers the next request; an unreadable
// line may have been the answer, so the same worker answers the next.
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
      {"an unreadable line", {{"garble", {"a"}}}, minutes(2), {{"text", "bad reply"}, {"voice", "bad reply"}}, 1},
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
       milliseconds(300),
       "could not start: it was not ready within 0.3 seconds"},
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

}  // namespace
}  // namespace ov
