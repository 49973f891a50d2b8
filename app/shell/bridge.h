#pragma once
// The page bridge: one request in ({"op", "args"} from the page), one reply out, and events
// pushed to the page as OTB.event(json). Plain C++ so that every op can be driven without a
// web view; the window glues it to WebKit's "ot" handler and script evaluation.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace ov {
class SerialQueue;
}

namespace ov::shell {

struct OpInfo;

// One request of the page. Copies share the request, so an op that answers later keeps a
// copy in its completion. The first reply wins; later ones are ignored. A request dropped
// without any reply answers "none", so the page's promise never hangs. The reply function
// always runs on the main thread: a reply given elsewhere (or the last copy dropped there)
// reaches it through the main loop.
class Call {
 public:
  using ReplyFn = std::function<void(std::optional<std::string>)>;
  Call(std::string op, std::string argsText, Json args, ReplyFn reply);

  const std::string& op() const;
  // The "args" text exactly as the page sent it ("{}" when it sent none, "" when it sent a
  // value that is neither text nor pieces of text).
  const std::string& argsText() const;
  // Always an object: empty when the args text was not a JSON object.
  const Json& args() const;

  // The text under key, else "" (a number or null gives "" too).
  std::string argText(std::string_view key) const;
  // Typed reads with a default. A boolean also reads as the number 1 or 0; a number equal to
  // 1 or 0 also reads as a boolean; a list read needs every element of the element type.
  double argNumber(std::string_view key, double fallback) const;
  bool argBool(std::string_view key, bool fallback) const;
  std::vector<std::string> argTexts(std::string_view key, std::vector<std::string> fallback = {}) const;
  std::vector<Json> argDicts(std::string_view key, std::vector<Json> fallback = {}) const;
  Json argDict(std::string_view key, Json fallback = Json::object()) const;

  // A text is handed on unchanged; anything else is written as compact JSON ("{}" when it
  // cannot be written).
  void reply(const Json& value) const;
  void replyNone() const;
  bool replied() const;

 private:
  friend class Bridge;
  // The arguments read off the window's thread (see OpRun::Documents), before the op runs.
  void setArgs(Json args) const;

  struct State;
  std::shared_ptr<State> state_;
};

// JSON text for a reply or event; nullopt when the value holds something JSON cannot express
// (a non-finite number, a string that is not UTF-8).
std::optional<std::string> writeJson(const Json& value);

// Line separators are legal inside JSON strings but end a line in page script.
std::string escapeLineSeparators(std::string text);

class Bridge {
 public:
  using OpFn = std::function<void(const Call&)>;
  using EvalFn = std::function<void(const std::string& script)>;
  // Events waiting for "ready" are kept up to this many; past it the oldest are dropped, so a
  // page that never loads cannot make the queue grow without end.
  static constexpr std::size_t kPendingLimit = 5000;

  // testOps: whether "testLog", "testShot" and "testResize" are served (OV_TEST is set).
  explicit Bridge(bool testOps = testOpsFromEnvironment());
  // Finishes the document ops already asked for.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  static bool testOpsFromEnvironment();

  // Registers the op's handler; throws std::invalid_argument for a name outside the op table
  // or one registered twice.
  void add(std::string_view op, OpFn fn);
  bool has(std::string_view op) const;

  // Answers one message body (the value the page posted): {"op": text, "args": the JSON text
  // of an object, or its pieces in order}. A body without an op's name is answered
  // {"ok":false,"reason":"badRequest","error"}; arguments that are no object, or that miss an
  // argument the op table names or hold one of another kind, {"ok":false,"reason":"badArgs",
  // "error"} (with "field", the argument) and the op never runs. An op that throws is
  // answered {"ok":false,"error":...}, unless it replied before throwing.
  void dispatch(const Json& body, Call::ReplyFn reply);
  // The same with the body's op and its arguments' text already taken apart.
  void dispatchText(std::string op, std::string argsText, Call::ReplyFn reply);

  // Event push: queued until ready, then escaped and evaluated as OTB.event(text). Any thread
  // may send; an event sent off the main thread is handed to the main loop first.
  void send(std::string text);
  void sendObj(const Json& event);
  // "ready": ready becomes true, then the queued events go out in order.
  void markReady();
  // The page went away (its process ended): events are held again until the next "ready".
  void pageGone();
  bool ready() const { return ready_; }
  std::size_t pendingCount() const { return pending_.size(); }
  std::size_t droppedEvents() const { return dropped_; }

  void setEvaluator(EvalFn fn) { evaluate_ = std::move(fn); }

 private:
  void dispatchOne(std::string op, std::string argsText, Call::ReplyFn& reply, std::optional<Call>& call);
  // Reads, checks and runs a document op on the documents queue.
  void queueDocumentOp(const OpInfo& info, OpFn fn, Call call);

  bool testOps_;
  std::map<std::string, OpFn, std::less<>> ops_;
  bool ready_ = false;
  std::deque<std::string> pending_;
  std::size_t dropped_ = 0;
  EvalFn evaluate_;
  // The document ops, one at a time in the order asked; made on first use.
  std::unique_ptr<SerialQueue> documents_;
  // Lets an event handed to the main loop find out whether the bridge still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ov::shell
