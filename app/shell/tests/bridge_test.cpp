// The dispatcher and the event push, without a web view.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mutex>
#include <thread>

#include "bridge.h"
#include "op_table.h"
#include "platform/main_queue.h"

namespace ov::shell {
namespace {

// Collects what a request sends back to the page, in order. An entry without a value is a request
// settled with nothing, which differs from no entry at all.
struct Replies {
  std::vector<std::optional<std::string>> got;
  // The function keeps a pointer to this object, so the Replies must outlive each Call given it: a
  // Call dropped unanswered calls it too.
  Call::ReplyFn fn() {
    return [this](std::optional<std::string> text) { got.push_back(std::move(text)); };
  }
  std::string last() const { return got.empty() || !got.back() ? "<none>" : *got.back(); }
};

// Builds the body the page would post. Without args the key is left out, which the bridge treats
// as an empty object; a null passed as args is written as null and refused.
Json msg(const Json& op, std::optional<Json> args = std::nullopt) {
  Json body = {{"op", op}};
  if (args) body["args"] = *args;
  return body;
}

// A bridge with test ops off and two handlers that answer at once, so a test can read the reply
// right after dispatch. seenArgs stays null until the appInfo handler runs, which is how tests
// show that a refused request never reached it.
class BridgeTest : public ::testing::Test {
 protected:
  Bridge bridge{/*testOps=*/false};
  Replies replies;
  Json seenArgs;
  std::string seenArgsText;
  void SetUp() override {
    bridge.add("appInfo", [this](const Call& call) {
      seenArgs = call.args();
      seenArgsText = call.argsText();
      call.reply(Json{{"ok", true}});
    });
    // Registered although test ops are off: add accepts it and dispatch refuses it, so the refusal
    // in TestOpsNeedOvTest cannot come from a lacking handler.
    bridge.add("testLog", [](const Call& call) { call.reply(Json{{"ok", true}}); });
  }
};

TEST_F(BridgeTest, BodiesWithoutATextOpAreRefusedWithAReason) {
  const std::vector<Json> bodies = {"appInfo", Json::object(), Json{{"args", "{}"}}, Json{{"op", 3}},
                                    Json{{"op", nullptr}}, Json(), Json::array({"appInfo"})};
  for (const Json& body : bodies) {
    bridge.dispatch(body, replies.fn());
    // Replies are compared as text, so key order matters: the JSON library writes an object's keys
    // sorted, here error, ok, reason.
    EXPECT_EQ(replies.last(), R"({"error":"The request names no op.","ok":false,"reason":"badRequest"})")
        << body.dump();
  }
  // Still null after all the bodies, so the handler ran for none of them, not even for the bare
  // text "appInfo".
  EXPECT_EQ(seenArgs, Json());
}

TEST_F(BridgeTest, UnknownAndMiscasedOpsAreRefused) {
  // "ready" and "bookList" are names that add accepts in other tests, but this fixture gives them
  // no handler; they get the same answer as a name that is not in the table.
  for (const char* op : {"nope", "AppInfo", "ready", "Ready", "bookList", ""}) {
    bridge.dispatch(msg(op), replies.fn());
    EXPECT_EQ(replies.last(), R"({"error":"unknown op","ok":false})") << op;
  }
}

// An op that throws answers its request with the error; one that replied first keeps its reply.
TEST(BridgeBarrier, OpsThatThrowAnswerAnError) {
  struct Case {
    const char* op;
    std::function<void(const Call&)> fn;
    std::string reply;
  };
  // A standard exception gives its what() as the error, and a thrown int, which carries no text,
  // gives "failed". The last op replies before it throws, so its own reply must stand.
  const std::vector<Case> cases = {
      {"appInfo", [](const Call&) { throw std::runtime_error("disk gone"); }, R"({"error":"disk gone","ok":false})"},
      {"bookList", [](const Call&) { throw std::bad_alloc(); }, R"({"error":"std::bad_alloc","ok":false})"},
      {"voiceList", [](const Call&) { throw 42; }, R"({"error":"failed","ok":false})"},
      {"engines",
       [](const Call& call) {
         call.reply(Json{{"ok", true}});
         throw std::runtime_error("late");
       },
       R"({"ok":true})"},
  };
  Bridge bridge{false};
  for (const Case& c : cases) bridge.add(c.op, c.fn);
  for (const Case& c : cases) {
    Replies replies;
    ASSERT_NO_THROW(bridge.dispatch(msg(c.op), replies.fn())) << c.op;
    // Exactly one answer: the barrier must not add an error after the reply the "engines" op
    // already sent.
    ASSERT_EQ(replies.got.size(), 1u) << c.op;
    EXPECT_EQ(replies.last(), c.reply) << c.op;
  }
}

TEST_F(BridgeTest, TestOpsNeedOvTest) {
  // The refusal is worded as for an unknown op, so the page cannot tell a switched-off test op
  // from one that does not exist.
  bridge.dispatch(msg("testLog", "{}"), replies.fn());
  EXPECT_EQ(replies.last(), R"({"error":"unknown op","ok":false})");

  Bridge withTest(/*testOps=*/true);
  withTest.add("testLog", [](const Call& call) { call.reply(Json{{"ok", true}}); });
  withTest.dispatch(msg("testLog"), replies.fn());
  EXPECT_EQ(replies.last(), R"({"ok":true})");
}

TEST(BridgeEnv, EmptyOvTestCountsAsSet) {
  ::setenv("OV_TEST", "", 1);
  EXPECT_TRUE(Bridge::testOpsFromEnvironment());
  ::unsetenv("OV_TEST");
  // The variable is gone again before this check, and the test ends with it unset, so later tests
  // in the process do not inherit it from here.
  EXPECT_FALSE(Bridge::testOpsFromEnvironment());
}

// Arguments the studio cannot read as an object (text that is no JSON, a lone UTF-16
// surrogate, another kind of value, pieces that do not join into one) are refused with the
// reason: the op never runs on an empty stand-in.
TEST_F(BridgeTest, ArgsThatAreNotAJsonObjectAreRefusedAndNoOpRuns) {
  const std::string refused = R"({"error":"The request's arguments could not be read.","ok":false,"reason":"badArgs"})";
  const std::vector<Json> cases = {
      Json("not json"),           Json("[1,2]"),
      Json(R"("x")"),             Json("{} trailing"),
      Json(R"({"id":"\ud83d"})"), Json(R"({"t":"\udc00x"})"),
      Json::object({{"a", 1}}),   Json(5),
      Json(nullptr),              Json::array(),
      Json{R"({"id":)", 1, "}"},  Json{R"({"id":"\ud8)", R"(3d"})"},
  };
  for (const Json& args : cases) {
    // Cleared for each case, so the null check below speaks for this request and not for an
    // earlier one.
    seenArgs = Json();
    bridge.dispatch(msg("appInfo", args), replies.fn());
    EXPECT_EQ(replies.last(), refused) << args.dump();
    EXPECT_EQ(seenArgs, Json()) << args.dump();
  }
  // No arguments at all are the empty object.
  bridge.dispatch(msg("appInfo"), replies.fn());
  EXPECT_EQ(replies.last(), R"({"ok":true})");
  // An empty object, not null: here the handler did run.
  EXPECT_EQ(seenArgs, Json::object());
  EXPECT_EQ(seenArgsText, "{}");
  bridge.dispatch(msg("appInfo", R"({"a":[1,"b"],"e":"\ud83d\ude00"})"), replies.fn());
  EXPECT_EQ(seenArgs, (Json{{"a", {1, "b"}}, {"e", "\xF0\x9F\x98\x80"}}));
}

// A long text's arguments come as the pieces of their JSON text, joined in order.
TEST_F(BridgeTest, ArgsInPiecesAreJoinedInOrder) {
  // The cuts fall inside the key "json" and inside its escaped text, so no piece is JSON by itself
  // and parsing can only happen after joining.
  bridge.dispatch(msg("appInfo", Json{R"({"id":"b1","js)", R"(on":"{\"a\":)", R"(1}"})"}), replies.fn());
  EXPECT_EQ(seenArgs, (Json{{"id", "b1"}, {"json", R"({"a":1})"}}));
  // argsText is the joined text itself. The value of "json" stays a text holding JSON; it is not
  // parsed a second level down.
  EXPECT_EQ(seenArgsText, R"({"id":"b1","json":"{\"a\":1}"})");
}

// Registration mistakes throw when the handler is added: a name outside the table, or a second
// handler for a name, which does not replace the first.
TEST(BridgeRegistry, OnlyTableOpsOnceEach) {
  Bridge bridge(false);
  EXPECT_THROW(bridge.add("noSuchOp", [](const Call&) {}), std::invalid_argument);
  bridge.add("ready", [](const Call&) {});
  EXPECT_THROW(bridge.add("ready", [](const Call&) {}), std::invalid_argument);
}

TEST(OpTable, HoldsEachOpOnce) {
  const auto& table = opTable();
  // Compares each pair once. A name listed twice would also make the registration loop in
  // OpArguments throw, since add refuses duplicates.
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  EXPECT_TRUE(isTestOp("testShot"));
  EXPECT_FALSE(isTestOp("appInfo"));
}

// A value of each kind an argument may hold, and values of other kinds.
Json fitting(ArgType type) {
  switch (type) {
    case ArgType::Text: return "x";
    case ArgType::Number: return 1.5;
    case ArgType::Flag: return true;
    // A List may mix kinds, while Texts and Objects need every element to be of their kind;
    // misfits relies on that difference.
    case ArgType::List: return Json::array({1, "a"});
    case ArgType::Texts: return Json::array({"a", "b"});
    case ArgType::Objects: return Json::array({Json::object()});
    case ArgType::Object: return Json{{"k", 1}};
  }
  return Json();
}

// Near misses rather than arbitrary values: "1" for a number, 1 for a flag, "{}" for an object,
// and lists with a single wrong element. Null is among them for each kind, so a null argument is
// not the same as one left out.
std::vector<Json> misfits(ArgType type) {
  switch (type) {
    case ArgType::Text: return {5, nullptr, Json::array({"x"})};
    case ArgType::Number: return {"1", true, nullptr};
    case ArgType::Flag: return {1, "true", nullptr};
    case ArgType::List: return {"a", Json::object(), nullptr};
    case ArgType::Texts: return {Json::array({"a", 1}), "a", nullptr};
    case ArgType::Objects: return {Json::array({Json::object(), 1}), Json::object(), nullptr};
    case ArgType::Object: return {Json::array(), "{}", nullptr};
  }
  // A kind without a case ends here with no values, and OpArguments would then send no mistyped
  // request for it; a new ArgType needs a case in both functions.
  return {};
}

// Sends one request and waits on the main loop for its reply (document ops answer from there).
Json askBridge(Bridge& bridge, const std::string& op, const Json& args) {
  // Two levels: the outer says whether a reply came, the inner whether it carried a value.
  std::optional<std::optional<std::string>> got;
  bridge.dispatch(msg(op, args.dump()), [&](std::optional<std::string> text) { got = std::move(text); });
  EXPECT_TRUE(MainQueue::runUntil([&] { return got.has_value(); }, std::chrono::seconds(10))) << op;
  // No reply and a reply without a value both become null; the failed wait above has already been
  // reported.
  if (!got || !*got) return Json();
  // A reply that is not JSON is returned as a plain text value.
  return parseJson(**got).value_or(Json(**got));
}

// Every op of the table runs only on arguments that fit its entry: an argument it needs that is
// missing, or any it reads that is of another kind, is refused with the argument's name, and
// the op never runs; optional ones may be left out.
TEST(OpArguments, EveryOpRefusesMissingAndMistypedArgumentsUnrun) {
  Bridge bridge(/*testOps=*/true);
  // Guards ran, because document ops run their handlers on another thread while this test reads
  // the list on the main one.
  std::mutex mutex;
  std::vector<std::string> ran;
  for (const OpInfo& info : opTable()) {
    bridge.add(info.name, [&](const Call& call) {
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply, so once askBridge returns the run is already in the list.
        ran.push_back(call.op());
      }
      call.reply(Json{{"ok", true}});
    });
  }
  // Takes the list and leaves it empty, so each check sees only the runs since the previous one.
  auto ranNow = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  };
  int refusals = 0;
  for (const OpInfo& info : opTable()) {
    const std::string op(info.name);
    // full holds every argument of the op, least only the required ones; sending both shows that
    // optional arguments may be present or absent.
    Json full = Json::object(), least = Json::object();
    for (const ArgSpec& spec : info.args) {
      full[std::string(spec.name)] = fitting(spec.type);
      if (spec.required) least[std::string(spec.name)] = fitting(spec.type);
    }
    for (const Json& args : {full, least}) {
      EXPECT_EQ(askBridge(bridge, op, args), (Json{{"ok", true}})) << op << " " << args.dump();
      EXPECT_EQ(ranNow(), std::vector<std::string>{op}) << op << " " << args.dump();
    }
    for (const ArgSpec& spec : info.args) {
      const std::string name(spec.name);
      std::vector<Json> bad;
      // Only a required argument is tried as missing; for optional ones, least has shown that
      // leaving them out is accepted.
      if (spec.required) {
        Json missing = full;
        missing.erase(name);
        bad.push_back(std::move(missing));
      }
      for (const Json& wrong : misfits(spec.type)) {
        Json mistyped = full;
        mistyped[name] = wrong;
        bad.push_back(std::move(mistyped));
      }
      for (const Json& args : bad) {
        const Json reply = askBridge(bridge, op, args);
        EXPECT_EQ(reply["ok"], false) << op << " " << args.dump();
        EXPECT_EQ(reply["reason"], "badArgs") << op << " " << args.dump();
        // Each bad request starts from full and spoils one argument, so the field named must be
        // that one.
        EXPECT_EQ(reply["field"], name) << op << " " << args.dump();
        EXPECT_TRUE(reply["error"].is_string()) << op;
        EXPECT_TRUE(ranNow().empty()) << op << " ran on " << args.dump();
        ++refusals;
      }
    }
  }
  // Keeps the loop from passing without having tested anything, as it would if no op in the table
  // listed arguments.
  EXPECT_GT(refusals, 0);
  // The calls of the hostile round, refused whichever op's handler stands behind them.
  const std::vector<std::pair<std::string, Json>> hostile = {
      {"engineRemove", Json::object()}, {"engineRemove", {{"group", 5}}}, {"bookSave", {{"id", 77}}},
      {"bookSave", {{"id", "b1"}}},     {"bookTrash", {{"id", 5}}},       {"videoStill", Json::object()},
      {"bookLoad", Json::object()},     {"bookClean", {{"id", "b1"}}},    {"synth", {{"jobs", {1}}}},
  };
  for (const auto& [op, args] : hostile) {
    // Only the reason is checked, not the field, since a request here can have two faults at once:
    // bookSave with id 77 also lacks its json.
    EXPECT_EQ(askBridge(bridge, op, args)["reason"], "badArgs") << op << " " << args.dump();
    EXPECT_TRUE(ranNow().empty()) << op;
  }
}

// A book's document ops are read, checked and run off the window's thread, one at a time in
// the order asked: two stores land in order, and a load asked after a store sees it. Their
// replies reach the page on the main thread, in the same order.
TEST(DocumentOps, RunOffTheMainThreadInTheOrderAsked) {
  Bridge bridge(false);
  std::mutex mutex;
  std::vector<std::string> ran;
  bool onMain = false;
  std::string stored;
  // One handler stands behind all three ops. A save replaces stored, and each op records and
  // answers what it finds there, so a load that overtook its save would show the older number.
  auto op = [&](const Call& call) {
    std::lock_guard lock(mutex);
    // Sticks once true, so a single run on the main thread is enough to fail the test.
    onMain = onMain || MainQueue::isMainThread();
    if (call.op() == "bookSave") stored = call.argText("json");
    ran.push_back(call.op() + ":" + stored);
    call.reply(Json{{"seen", stored}});
  };
  for (const char* name : {"bookSave", "bookLoad", "bookClean"}) bridge.add(name, op);
  std::vector<std::string> replies;
  std::vector<std::thread::id> threads;
  // Takes no lock: replies and threads are touched only on the main thread, which the loop at the
  // end confirms.
  auto reply = [&](std::optional<std::string> text) {
    replies.push_back(text.value_or("<none>"));
    threads.push_back(std::this_thread::get_id());
  };
  const int rounds = 50;
  for (int i = 0; i < rounds; ++i) {
    bridge.dispatch(msg("bookSave", Json{{"id", "b1"}, {"json", std::to_string(i)}}.dump()), reply);
    bridge.dispatch(msg("bookLoad", R"({"id":"b1"})"), reply);
  }
  bridge.dispatch(msg("bookClean", R"({"id":"b1","keep":[]})"), reply);
  // 50 rounds of a save and a load plus the final clean make 101 replies.
  ASSERT_TRUE(MainQueue::runUntil([&] { return replies.size() == 2 * rounds + 1; }, std::chrono::seconds(30)));
  // The last handler replies while it still holds the mutex, so this waits for it to finish before
  // ran is read.
  std::lock_guard lock(mutex);
  EXPECT_FALSE(onMain);
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    // Round i fills places 2i and 2i + 1: for i = 3 the save is ran[6] and the load ran[7], both
    // holding "3".
    EXPECT_EQ(ran[2 * i], "bookSave:" + n);
    EXPECT_EQ(ran[2 * i + 1], "bookLoad:" + n) << "a load asked after a store saw another version";
    EXPECT_EQ(replies[2 * i + 1], R"({"seen":")" + n + R"("})");
  }
  EXPECT_EQ(ran.back(), "bookClean:" + std::to_string(rounds - 1));
  for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(CallReads, TypedReadsWithDefaults) {
  Json args = Json::parse(R"({"t":"x","n":2.5,"i":3,"b":true,"one":1,"zero":0,"two":2,
    "texts":["a","b"],"mixed":["a",1],"dicts":[{"a":1}],"notDicts":[{"a":1},2],"d":{"k":"v"},"nul":null})");
  // Built directly, so the argument checks of dispatch play no part: these reads must cope with
  // any kind of value. The reply function is null because this Call is only read.
  Call call("x", args.dump(), args, nullptr);
  EXPECT_EQ(call.argText("t"), "x");
  // Values of other kinds are not turned into text: 2.5, null and true read as empty, like a
  // missing key.
  for (const char* k : {"n", "missing", "nul", "b"}) EXPECT_EQ(call.argText(k), "") << k;
  EXPECT_EQ(call.argNumber("n", 7), 2.5);
  EXPECT_EQ(call.argNumber("i", 7), 3);
  // A flag reads as a number, true as 1, but a text falls back to the default.
  EXPECT_EQ(call.argNumber("b", 7), 1);
  EXPECT_EQ(call.argNumber("t", 7), 7);
  EXPECT_TRUE(call.argBool("b", false));
  // The numbers 1 and 0 count as flags, each shown against the opposite default.
  EXPECT_TRUE(call.argBool("one", false));
  EXPECT_FALSE(call.argBool("zero", true));
  EXPECT_TRUE(call.argBool("two", true));  // neither 1 nor 0: the default
  EXPECT_FALSE(call.argBool("t", false));
  EXPECT_EQ(call.argTexts("texts"), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong kind discards the whole list: ["a",1] gives the default, not ["a"].
  // argDicts below does likewise and gives an empty list.
  EXPECT_EQ(call.argTexts("mixed", {"def"}), (std::vector<std::string>{"def"}));
  EXPECT_EQ(call.argDicts("dicts").size(), 1u);
  EXPECT_TRUE(call.argDicts("notDicts").empty());
  EXPECT_EQ(call.argDict("d"), (Json{{"k", "v"}}));
  EXPECT_EQ(call.argDict("t", Json{{"z", 1}}), (Json{{"z", 1}}));
}

TEST(CallReply, TextsPassUnchangedValuesAreWrittenOnce) {
  Replies r;
  {
    Call call("x", "{}", Json::object(), r.fn());
    // A text value is sent as it stands, without quotes or rewriting; the spaces after the colon
    // and comma would be lost if it were parsed and written again.
    call.reply(Json("{\"stored\": [1, 2]}"));
    call.reply(Json{{"ok", true}});  // a second reply is ignored
  }
  // One entry covers two rules: the second reply is ignored, and the end of the block, which drops
  // the answered Call, adds no empty reply.
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.last(), "{\"stored\": [1, 2]}");

  Call bad("x", "{}", Json::object(), r.fn());
  // NaN has no JSON form. The whole reply becomes an empty object, so the page still gets an
  // answer.
  bad.reply(Json{{"v", std::nan("")}});
  EXPECT_EQ(r.last(), "{}");
  Call list("x", "{}", Json::object(), r.fn());
  list.reply(Json::array({1, "a"}));
  EXPECT_EQ(r.last(), R"([1,"a"])");
}

TEST(CallReply, LateRepliesAndForgottenOnes) {
  Replies r;
  std::optional<Call> kept;
  {
    Call call("x", "{}", Json::object(), r.fn());
    // Copies share one request: when the original goes at the end of this block the request stays
    // open, because kept still holds it.
    kept = call;  // an op that answers from a completion
  }
  EXPECT_TRUE(r.got.empty());
  kept->reply(Json{{"ok", true}});
  EXPECT_EQ(r.last(), R"({"ok":true})");

  // A request dropped without an answer still settles the page's promise (with no value).
  { Call call("x", "{}", Json::object(), r.fn()); }
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_FALSE(r.got.back().has_value());
}

TEST(EventPush, QueuedUntilReadyThenInOrder) {
  Bridge bridge(false);
  std::vector<std::string> scripts;
  bridge.setEvaluator([&](const std::string& s) { scripts.push_back(s); });
  // send takes JSON already written as text, while sendObj writes the value itself; both join the
  // same queue.
  bridge.send(R"({"event":"menu","action":"new"})");
  bridge.sendObj(Json{{"event", "voice"}, {"state", "start"}});
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(bridge.pendingCount(), 2u);

  bridge.markReady();
  bridge.send(R"({"event":"later"})");
  // markReady evaluates the two waiting events before it returns, so the one sent after it comes
  // third.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], R"(OTB.event({"event":"menu","action":"new"}))");
  EXPECT_EQ(scripts[1], R"(OTB.event({"event":"voice","state":"start"}))");
  EXPECT_EQ(scripts[2], R"(OTB.event({"event":"later"}))");
  EXPECT_EQ(bridge.pendingCount(), 0u);
  bridge.markReady();  // a second "ready" flushes nothing
  EXPECT_EQ(scripts.size(), 3u);
}

TEST(EventPush, LineSeparatorsAreEscapedWhenSentNotWhenQueued) {
  Bridge bridge(false);
  std::vector<std::string> scripts;
  bridge.setEvaluator([&](const std::string& s) { scripts.push_back(s); });
  bridge.sendObj(Json{{"event", "text"}, {"line", "a\u2028b\u2029c"}});
  bridge.markReady();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(OTB.event({"event":"text","line":"a\u2028b\u2029c"}))");
  EXPECT_EQ(scripts[0].find("\u2028"), std::string::npos);
  // Only the exact bytes are replaced: E2 80 A8 is escaped, its neighbour E2 80 A7 stays, and a
  // sequence cut off after E2 80 at the end of the text is kept as it is.
  EXPECT_EQ(escapeLineSeparators("\xE2\x80\xA8\xE2\x80\xA7\xE2\x80"), "\\u2028\xE2\x80\xA7\xE2\x80");
}

TEST(EventPush, UnwritableEventsAreDroppedAndTheNextGoesThrough) {
  Bridge bridge(false);
  std::vector<std::string> scripts;
  bridge.setEvaluator([&](const std::string& s) { scripts.push_back(s); });
  bridge.markReady();
  // Infinity has no JSON form and the next event is not valid UTF-8. Neither throws to the sender
  // nor reaches the page, unlike a reply, which is sent as "{}" because a request waits for it.
  bridge.sendObj(Json{{"event", "x"}, {"v", std::numeric_limits<double>::infinity()}});
  bridge.sendObj(Json{{"event", "x"}, {"bad", std::string("\xff\xfe")}});
  bridge.sendObj(Json{{"event", "ok"}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(OTB.event({"event":"ok"}))");
}

TEST(EventPush, QueueBeforeReadyIsBounded) {
  Bridge bridge(false);
  std::vector<std::string> scripts;
  bridge.setEvaluator([&](const std::string& s) { scripts.push_back(s); });
  // Ten more than fit: events 0 to 9 are pushed out, so the first one kept is number 10.
  const std::size_t total = Bridge::kPendingLimit + 10;
  for (std::size_t i = 0; i < total; ++i) bridge.send("{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(bridge.pendingCount(), Bridge::kPendingLimit);
  EXPECT_EQ(bridge.droppedEvents(), 10u);
  bridge.markReady();
  ASSERT_EQ(scripts.size(), Bridge::kPendingLimit);
  EXPECT_EQ(scripts.front(), "OTB.event({\"n\":10})");  // the oldest went first
  EXPECT_EQ(scripts.back(), "OTB.event({\"n\":" + std::to_string(total - 1) + "})");
}

// The page's replies and events build JavaScriptCore values, which only the main thread may
// touch: whatever thread answers a request or drops its last copy, or sends an event, the
// page's side runs on the main thread, once per request, and events keep their order.
TEST(MainThreadOnly, RepliesReachThePageOnTheMainThread) {
  struct Case {
    const char* name;
    std::function<void(Call)> onWorker;  // what a worker thread does with its copy
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"replied on a worker", [](Call c) { c.reply(Json{{"ok", true}}); }, R"({"ok":true})"},
      {"text replied on a worker", [](Call c) { c.reply(Json("done")); }, "done"},
      {"none replied on a worker", [](Call c) { c.replyNone(); }, std::nullopt},
      {"last copy dropped on a worker", [](Call) {}, std::nullopt},
  };
  for (const Case& tc : cases) {
    // Filled without a lock, as the page's side may run only on the main thread; the thread ids
    // are compared below.
    std::vector<std::thread::id> threads;
    std::vector<std::optional<std::string>> got;
    {
      Call call("appInfo", "{}", Json::object(), [&](std::optional<std::string> text) {
        threads.push_back(std::this_thread::get_id());
        got.push_back(std::move(text));
      });
      std::thread worker(tc.onWorker, std::move(call));  // the worker holds the only copy
      worker.join();
    }
    // The worker has ended, yet nothing has arrived: its answer is posted to the main queue, not
    // run on the spot.
    EXPECT_TRUE(got.empty()) << tc.name << ": the page's side ran before the main loop turned";
    ASSERT_TRUE(MainQueue::runUntil([&] { return !got.empty(); }, std::chrono::seconds(5))) << tc.name;
    // Lets a second reply, if one had been posted, arrive before the count is checked.
    MainQueue::drain();
    ASSERT_EQ(got.size(), 1u) << tc.name;
    EXPECT_EQ(got[0], tc.reply) << tc.name;
    EXPECT_EQ(threads[0], std::this_thread::get_id()) << tc.name;
  }
}

TEST(MainThreadOnly, RacingRepliesAnswerOnce) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> got;
    std::vector<std::thread> workers;
    {
      Call call("appInfo", "{}", Json::object(), [&](std::optional<std::string> text) { got.push_back(text.value_or("")); });
      // Each worker holds its own copy of the Call, so the request stays open after the main
      // thread's copy goes at the end of the block.
      for (int i = 0; i < 4; ++i) workers.emplace_back([call, i] { call.reply(Json{{"from", i}}); });
      call.reply(Json{{"from", "main"}});
    }
    for (auto& w : workers) w.join();
    MainQueue::drain();
    // Which of the five answers wins is left open; only their number is fixed. All the threads are
    // joined and the queue drained first, so no late answer can be missed.
    ASSERT_EQ(got.size(), 1u) << "round " << round;
  }
}

TEST(MainThreadOnly, EventsFromWorkersAreEvaluatedOnTheMainThreadInOrder) {
  Bridge bridge{false};
  std::vector<std::string> scripts;
  std::vector<std::thread::id> threads;
  bridge.setEvaluator([&](const std::string& s) {
    scripts.push_back(s);
    threads.push_back(std::this_thread::get_id());
  });
  constexpr int kPerWorker = 200;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&bridge, w] {
      for (int i = 0; i < kPerWorker; ++i) bridge.sendObj(Json{{"w", w}, {"i", i}});
    });
  for (auto& t : workers) t.join();
  // A worker's send only posts to the main queue; the event joins the pending list when the main
  // loop turns, so the list itself is touched on one thread.
  EXPECT_EQ(bridge.pendingCount(), 0u) << "queued off the main thread";
  MainQueue::drain();
  // All 600 must fit within Bridge::kPendingLimit, or the oldest would be dropped; keep that in
  // mind when raising kPerWorker.
  EXPECT_EQ(bridge.pendingCount(), std::size_t(3 * kPerWorker)) << "held until the page is ready";
  bridge.markReady();
  ASSERT_EQ(scripts.size(), std::size_t(3 * kPerWorker));
  // The next number expected from each worker. Events of different workers may mix freely; only
  // the order within one worker is promised.
  std::vector<int> next(3, 0);
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    EXPECT_EQ(threads[k], std::this_thread::get_id());
    // Cuts off "OTB.event(", 10 characters, and the closing bracket, which together make the 11
    // subtracted.
    const Json e = Json::parse(scripts[k].substr(std::string("OTB.event(").size(), scripts[k].size() - 11));
    const int w = e["w"].get<int>();
    EXPECT_EQ(e["i"].get<int>(), next[w]++) << "worker " << w << " out of order";
  }
}

TEST(MainThreadOnly, AnEventOfABridgeGoneBeforeTheLoopTurnsIsDropped) {
  auto bridge = std::make_unique<Bridge>(false);
  bool evaluated = false;
  bridge->setEvaluator([&](const std::string&) { evaluated = true; });
  // Marked ready so that the event would be evaluated if the bridge were still there; otherwise it
  // would merely wait and the test would prove nothing.
  bridge->markReady();
  // Joined before the reset, so the event is already posted when the bridge goes, and the drain
  // then meets work whose bridge no longer exists.
  std::thread([&] { bridge->send(R"({"event":"late"})"); }).join();
  bridge.reset();
  MainQueue::drain();
  EXPECT_FALSE(evaluated);
}

// A page loaded again holds events until its own "ready".
TEST(EventPush, PageGoneHoldsEventsForTheNextPage) {
  Bridge bridge{false};
  std::vector<std::string> scripts;
  bridge.setEvaluator([&](const std::string& s) { scripts.push_back(s); });
  bridge.markReady();
  // Puts the bridge back to holding events; the evaluator stays set, so the next markReady
  // delivers through it.
  bridge.pageGone();
  EXPECT_FALSE(bridge.ready());
  bridge.send(R"({"event":"export","state":"cancelled"})");
  EXPECT_TRUE(scripts.empty());
  bridge.markReady();
  // The event arrives once, and only after the second markReady.
  EXPECT_EQ(scripts, (std::vector<std::string>{R"(OTB.event({"event":"export","state":"cancelled"}))"}));
}

}  // namespace
}  // namespace ov::shell
