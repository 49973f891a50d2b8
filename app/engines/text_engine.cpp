#include "engines/text_engine.h"

#include <cstdlib>
#include <vector>

#include "audio/busy.h"
#include "engines/worker_client.h"
#include "engines/worker_launch.h"

namespace ov {

namespace {
const char* const kToken = "checking";

Json valueOr(const Json& obj, const char* key, Json fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  return fallback;
}

bool hasKey(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }
}  // namespace

TextEngine& TextEngine::shared() {
  static TextEngine* engine = new TextEngine();
  return *engine;
}

TextEngine::TextEngine() {
  WorkerClient::Handlers handlers;
  handlers.line = [this](const std::string& line) { handleLine(line); };
  handlers.lineTooLong = [this] { handleLineTooLong(); };
  // The worker's diagnostics are not kept: read and dropped so its pipe never fills.
  handlers.exited = [this] { handleExit(); };
  worker_ = std::make_unique<WorkerClient>(std::move(handlers));
}

TextEngine::~TextEngine() = default;

std::optional<std::filesystem::path> TextEngine::executable() {
  if (const char* bin = std::getenv("OV_TEXT_BIN")) return std::filesystem::path(bin);
  return runnableWorker("ovtext");
}

void TextEngine::emit(Json event) {
  if (onEvent) onEvent(event);
}

void TextEngine::reportStopped(const Json& request, bool withTag, const std::string& error) {
  Json event{{"event", "text"},
             {"kind", "done"},
             {"id", valueOr(request, "id", "")},
             {"ok", false},
             {"error", error},
             {"cmd", valueOr(request, "cmd", "")}};
  if (withTag && hasKey(request, "tag")) event["tag"] = request["tag"];
  emit(std::move(event));
}

// A worker that cannot be started would leave its requests waiting for ever, with the
// machine kept awake for them: they fail now, with the reason.
void TextEngine::giveUp(const std::string& reason) {
  std::deque<Json> waiting;
  waiting.swap(queue_);
  Busy::set(kToken, busy());
  for (const Json& request : waiting) reportStopped(request, true, reason);
}

void TextEngine::ensureRunning() {
  if (worker_->running() || restarts_.waiting()) return;
  if (!restarts_.launch(*worker_, executable(), textArguments(workerThreads()))) {
    giveUp("The text helper could not be started.");
    return;
  }
  ready_ = false;
  stopping_ = false;
  watch(timeLimits.ready);
}

void TextEngine::watch(std::chrono::milliseconds limit) {
  watch_.start<Anchor>(limit, anchor_, [](Anchor& a) { a.self->timedOut(); });
}

// A worker that keeps the client waiting past its limit is ended: before its ready line as
// a failed start, under a request as a failure of that request only.
void TextEngine::timedOut() {
  if (!worker_->running()) return;
  if (!ready_) {
    restarts_.startFailed("it was not ready within " + durationInWords(timeLimits.ready));
    worker_->terminate();
    return;
  }
  if (!current_) return;
  failCurrent("The text helper sent nothing for " + durationInWords(timeLimits.silence) + ".");
  stopping_ = true;
  worker_->terminate();
}

void TextEngine::handleLineTooLong() {
  const std::string why = "a line longer than " + std::to_string(WorkerClient::kMaxLineBytes >> 20) + " MB";
  if (!ready_) {
    restarts_.startFailed("it sent " + why);
    worker_->terminate();
    return;
  }
  if (current_) failCurrent("The text helper sent " + why + ".");
  stopping_ = true;
  worker_->terminate();
}

void TextEngine::failCurrent(const std::string& error) {
  Json request = std::move(*current_);
  current_.reset();
  watch_.cancel();
  reportStopped(request, true, error);
}

void TextEngine::pump() {
  for (;;) {
    Busy::set(kToken, busy());
    if (!ready_ || current_ || queue_.empty() || !worker_->hasInput()) return;

    current_ = std::move(queue_.front());
    queue_.pop_front();
    std::string line;
    try {
      line = current_->dump();
    } catch (const Json::exception&) {
      current_.reset();  // dropped without an event
      continue;
    }
    watch(timeLimits.silence);
    if (!worker_->writeLine(line)) {
      watch_.cancel();
      // The request is not sent again: the page hears that the worker stopped under it. The
      // worker ended on its own, so its end counts towards giving it up.
      Json request = std::move(*current_);
      current_.reset();
      worker_->terminate();
      reportStopped(request, true);
    }
    return;
  }
}

void TextEngine::handleLine(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) {
    // A line that cannot be read may be the answer: the request in flight fails now
    // rather than wait for an answer that will never come.
    if (current_) {
      failCurrent("bad reply");
      pump();
    }
    return;
  }
  const Json& line = *parsed;

  if (jsonString(line, "event") == "ready" && !line.contains("id")) {
    ready_ = true;
    restarts_.ready();
    watch_.cancel();
    pump();
    return;
  }
  if (current_) watch(timeLimits.silence);  // it is still at work on the request

  Json event = line;
  if (current_) {
    event["cmd"] = valueOr(*current_, "cmd", "");
    if (hasKey(*current_, "tag")) event["tag"] = (*current_)["tag"];
  }
  const bool ends = line.contains("ok");
  if (line.contains("event"))
    event["kind"] = line["event"];
  else
    event["kind"] = ends ? "done" : "";
  event["event"] = "text";
  emit(std::move(event));

  if (ends) {
    if (current_) {
      watch_.cancel();  // before the ready line the launch's own limit runs on
      restarts_.answered();
    }
    current_.reset();
    pump();
  }
}

void TextEngine::handleExit() {
  const bool asked = stopping_;
  const bool wasReady = ready_;
  ready_ = false;
  stopping_ = false;
  watch_.cancel();

  if (current_) {
    Json request = std::move(*current_);
    current_.reset();
    if (!asked) reportStopped(request, false);
  }
  // A worker that keeps ending is given up rather than launched again and again; the next
  // request tries anew.
  const WorkerRestarts::Next next = restarts_.ended(asked, !wasReady);
  if (next != WorkerRestarts::Next::Relaunch) {
    giveUp(restarts_.reason(next, "text helper", "Ask again to start it once more."));
    return;
  }
  if (!queue_.empty()) restarts_.relaunchWhenDue();
  Busy::set(kToken, !queue_.empty());
}

void TextEngine::enqueue(const Json& request, bool front) {
  if (front)
    queue_.push_front(request);
  else
    queue_.push_back(request);
  if (!worker_->running()) ensureRunning();
  pump();
}

void TextEngine::cancel(const std::optional<std::string>& prefix) {
  auto matches = [&](const Json& r) {
    return !prefix || jsonString(r, "id").starts_with(*prefix);
  };
  std::erase_if(queue_, matches);
  if (current_ && matches(*current_)) {
    current_.reset();
    watch_.cancel();
    stopping_ = true;
    worker_->terminate();
  }
  Busy::set(kToken, busy());
}

void TextEngine::shutdown() {
  std::vector<Json> stopped;
  if (current_) stopped.push_back(std::move(*current_));
  for (Json& r : queue_) stopped.push_back(std::move(r));
  queue_.clear();
  current_.reset();
  Busy::set(kToken, false);
  watch_.cancel();
  restarts_.cancelRelaunch();

  worker_->writeLine("{\"cmd\":\"quit\"}");
  worker_->release(true);
  ready_ = false;

  for (const Json& request : stopped) reportStopped(request, true);
}

}  // namespace ov
