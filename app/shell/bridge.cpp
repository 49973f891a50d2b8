#include "bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "op_table.h"
#include "platform/main_queue.h"
#include "platform/queues.h"

namespace ov::shell {

namespace {
// The reply builds a JavaScriptCore value, which only the main thread may do: an answer given
// on a worker, or a request whose last copy dies there, goes to the main loop instead.
void deliver(Call::ReplyFn fn, std::optional<std::string> text) {
  if (!fn) return;
  if (MainQueue::isMainThread()) return fn(std::move(text));
  MainQueue::post([fn = std::move(fn), text = std::move(text)] { fn(text); });
}
}  // namespace

struct Call::State {
  std::string op;
  std::string argsText;
  Json args;
  ReplyFn reply;
  // Copies of one request may answer on different threads: the first to claim it replies.
  std::atomic<bool> replied{false};

  ~State() {
    if (!replied.exchange(true)) deliver(std::move(reply), std::nullopt);
  }
  void answer(std::optional<std::string> text) {
    if (replied.exchange(true)) return;
    ReplyFn fn = std::move(reply);
    reply = nullptr;
    deliver(std::move(fn), std::move(text));
  }
};

Call::Call(std::string op, std::string argsText, Json args, ReplyFn reply)
    : state_(std::make_shared<State>()) {
  state_->op = std::move(op);
  state_->argsText = std::move(argsText);
  state_->args = args.is_object() ? std::move(args) : Json::object();
  state_->reply = std::move(reply);
}

void Call::setArgs(Json args) const { state_->args = args.is_object() ? std::move(args) : Json::object(); }

const std::string& Call::op() const { return state_->op; }
const std::string& Call::argsText() const { return state_->argsText; }
const Json& Call::args() const { return state_->args; }

namespace {
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool finiteTree(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& e : v)
      if (!finiteTree(e)) return false;
  return true;
}
}  // namespace

std::string Call::argText(std::string_view key) const { return jsonString(args(), key, ""); }

double Call::argNumber(std::string_view key, double fallback) const {
  const Json* v = member(args(), key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  return fallback;
}

bool Call::argBool(std::string_view key, bool fallback) const {
  const Json* v = member(args(), key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    double d = v->get<double>();
    if (d == 1.0) return true;
    if (d == 0.0) return false;
  }
  return fallback;
}

std::vector<std::string> Call::argTexts(std::string_view key, std::vector<std::string> fallback) const {
  const Json* v = member(args(), key);
  if (!v || !v->is_array()) return fallback;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) return fallback;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Json> Call::argDicts(std::string_view key, std::vector<Json> fallback) const {
  const Json* v = member(args(), key);
  if (!v || !v->is_array()) return fallback;
  std::vector<Json> out;
  for (const Json& e : *v) {
    if (!e.is_object()) return fallback;
    out.push_back(e);
  }
  return out;
}

Json Call::argDict(std::string_view key, Json fallback) const {
  const Json* v = member(args(), key);
  return v && v->is_object() ? *v : fallback;
}

void Call::reply(const Json& value) const {
  if (value.is_string()) {
    state_->answer(value.get<std::string>());
    return;
  }
  state_->answer(writeJson(value).value_or("{}"));
}

void Call::replyNone() const { state_->answer(std::nullopt); }
bool Call::replied() const { return state_->replied.load(); }

std::optional<std::string> writeJson(const Json& value) {
  if (!finiteTree(value)) return std::nullopt;
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string escapeLineSeparators(std::string text) {
  // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char c = static_cast<unsigned char>(text[i + 2]);
      if (c == 0xA8 || c == 0xA9) {
        out += c == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Bridge::Bridge(bool testOps) : testOps_(testOps) {}

Bridge::~Bridge() { documents_.reset(); }

bool Bridge::testOpsFromEnvironment() { return std::getenv("OV_TEST") != nullptr; }

void Bridge::add(std::string_view op, OpFn fn) {
  if (!findOp(op)) throw std::invalid_argument("not a page op: " + std::string(op));
  if (ops_.count(op)) throw std::invalid_argument("op registered twice: " + std::string(op));
  ops_.emplace(std::string(op), std::move(fn));
}

bool Bridge::has(std::string_view op) const { return ops_.find(op) != ops_.end(); }

namespace {
Json refusal(const std::string& reason, const std::string& why) {
  return Json{{"ok", false}, {"reason", reason}, {"error", why}};
}

// Answers the request with the error of an op that threw; nothing escapes into a loop.
void answerFailure(const Call& call, const std::string& why) {
  std::fprintf(stderr, "orvane-studio: op failed: %s\n", why.c_str());
  call.reply(Json{{"ok", false}, {"error", why}});
}

// The arguments' JSON object, or nothing when the text is no object.
std::optional<Json> readArgs(const std::string& text) {
  std::optional<Json> args = parseJson(text);
  if (!args || !args->is_object()) return std::nullopt;
  return args;
}

// Refuses the call, with why, when its arguments are no object or do not fit its op's entry.
bool refusedArgs(const Call& call, const OpInfo& info, const std::optional<Json>& args) {
  if (!args) {
    std::fprintf(stderr, "orvane-studio: refused %s: its arguments are not a JSON object\n", call.op().c_str());
    call.reply(refusal("badArgs", "The request's arguments could not be read."));
    return true;
  }
  if (std::optional<ArgFault> fault = checkArgs(info, *args)) {
    std::fprintf(stderr, "orvane-studio: refused %s: %s\n", call.op().c_str(), fault->error.c_str());
    Json reply = refusal("badArgs", fault->error);
    reply["field"] = fault->field;
    call.reply(reply);
    return true;
  }
  return false;
}
}  // namespace

void Bridge::dispatch(const Json& body, Call::ReplyFn reply) {
  const Json* op = body.is_object() ? member(body, "op") : nullptr;
  if (!op || !op->is_string()) {
    std::fprintf(stderr, "orvane-studio: refused a request that names no op\n");
    if (reply) reply(writeJson(refusal("badRequest", "The request names no op.")).value_or("{}"));
    return;
  }
  // No arguments are the empty object; arguments given must be the JSON text of an object (or
  // the pieces of one). Any other request is refused: no op runs on what it cannot read.
  const Json* argsValue = member(body, "args");
  std::string argsText = "{}";
  if (argsValue && argsValue->is_string()) {
    argsText = argsValue->get<std::string>();
  } else if (argsValue && argsValue->is_array() &&
             std::all_of(argsValue->begin(), argsValue->end(), [](const Json& piece) { return piece.is_string(); })) {
    // A long text comes as its pieces in order: the page need not join them (a second copy of
    // tens of megabytes in its process).
    argsText.clear();
    for (const Json& piece : *argsValue) argsText += piece.get_ref<const std::string&>();
  } else if (argsValue) {
    argsText.clear();  // arguments of another kind: read as no object
  }
  dispatchText(op->get<std::string>(), std::move(argsText), std::move(reply));
}

void Bridge::dispatchText(std::string op, std::string argsText, Call::ReplyFn reply) {
  // An op that throws answers its request with the error; nothing escapes into the main loop.
  std::optional<Call> call;
  auto fail = [&](const std::string& why) {
    if (call) return answerFailure(*call, why);
    std::fprintf(stderr, "orvane-studio: op failed: %s\n", why.c_str());
    if (reply) reply(writeJson(Json{{"ok", false}, {"error", why}}).value_or("{}"));
  };
  try {
    dispatchOne(std::move(op), std::move(argsText), reply, call);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("failed");
  }
}

void Bridge::dispatchOne(std::string op, std::string argsText, Call::ReplyFn& reply, std::optional<Call>& call) {
  call.emplace(std::move(op), std::move(argsText), Json::object(), std::move(reply));
  auto it = ops_.find(call->op());
  const OpInfo* info = findOp(call->op());
  if (it == ops_.end() || !info || (isTestOp(call->op()) && !testOps_)) {
    call->reply(Json{{"ok", false}, {"error", "unknown op"}});
    return;
  }
  // A document's text may run to tens of megabytes: it is read where the window does not wait.
  if (info->run == OpRun::Documents) return queueDocumentOp(*info, it->second, *call);
  std::optional<Json> args = readArgs(call->argsText());
  if (refusedArgs(*call, *info, args)) return;
  call->setArgs(std::move(*args));
  it->second(*call);
}

void Bridge::queueDocumentOp(const OpInfo& info, OpFn fn, Call call) {
  if (!documents_) documents_ = std::make_unique<SerialQueue>("bridge-documents");
  documents_->async([&info, fn = std::move(fn), call = std::move(call)] {
    try {
      std::optional<Json> args = readArgs(call.argsText());
      if (refusedArgs(call, info, args)) return;
      call.setArgs(std::move(*args));
      fn(call);
    } catch (const std::exception& e) {
      answerFailure(call, e.what());
    } catch (...) {
      answerFailure(call, "failed");
    }
  });
}

void Bridge::send(std::string text) {
  if (!MainQueue::isMainThread()) {
    // The queue and the page belong to the main thread; a worker's event waits its turn there.
    MainQueue::post([this, alive = std::weak_ptr<bool>(alive_), text = std::move(text)]() mutable {
      if (alive.lock()) send(std::move(text));
    });
    return;
  }
  if (!ready_) {
    if (pending_.size() >= kPendingLimit) {
      pending_.pop_front();
      if (dropped_++ == 0)
        std::fprintf(stderr, "orvane-studio: the page is not ready; dropping its oldest events\n");
    }
    pending_.push_back(std::move(text));
    return;
  }
  if (evaluate_) evaluate_("OTB.event(" + escapeLineSeparators(std::move(text)) + ")");
}

void Bridge::sendObj(const Json& event) {
  if (auto text = writeJson(event)) send(std::move(*text));
}

void Bridge::pageGone() { ready_ = false; }

void Bridge::markReady() {
  ready_ = true;
  std::deque<std::string> queued;
  queued.swap(pending_);
  for (std::string& text : queued) send(std::move(text));
}

}  // namespace ov::shell
