/*
 * Turns queued requests into "text" events for onEvent. A request waits in queue_ until the
 * request loop takes it through nextRequest, and from then on it is the loop's current(). Lines
 * the worker prints go through eventOf to emit, and one that answers ends the request and pumps
 * the loop for the next. Requests that fail end in reportStopped, as a "done" event with "ok"
 * false. The busy token covers both places, so code that empties either one sets it again.
 */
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
  // Never deleted, so no destructor runs at exit while other statics are being torn down.
  static TextEngine* engine = new TextEngine();
  return *engine;
}

TextEngine::TextEngine() = default;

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
  // Emptied before the first event goes out: onEvent may enqueue again, which must neither disturb
  // the loop below nor be failed with the old requests.
  waiting.swap(queue_);
  Busy::set(kToken, busy());
  for (const Json& request : waiting) reportStopped(request, true, reason);
}

std::optional<WorkerRequests::Client::Launch> TextEngine::launchCommand() {
  return Launch{executable(), textArguments(workerThreads()), {}};
}

void TextEngine::updateBusy() { Busy::set(kToken, busy()); }

std::optional<Json> TextEngine::nextRequest() {
  if (queue_.empty()) return std::nullopt;
  Json request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

// The request is not sent again: the page hears that the worker stopped under it. The worker
// ended on its own, so its end counts towards giving it up.
void TextEngine::unsent() {
  // A copy, since current() is a reference to what the next line drops.
  Json request = *requests_.current();
  requests_.dropCurrent(false);
  reportStopped(request, true);
}

std::string TextEngine::failureText(WorkerRequests::Failure why) const {
  switch (why) {
    case WorkerRequests::Failure::Silence:
      return "The text helper sent nothing for " + durationInWords(timeLimits.silence) + ".";
    case WorkerRequests::Failure::LineTooLong:
      // The shift turns bytes into whole megabytes: 8388608 would read as 8.
      return "The text helper sent a line longer than " + std::to_string(WorkerClient::kMaxLineBytes >> 20) + " MB.";
    case WorkerRequests::Failure::Unsendable: break;
  }
  return "bad json";
}

// A text event of a worker line: its "event" as the kind ("done" for an answer without one).
Json TextEngine::eventOf(const Json& line) const {
  // {"event":"progress"} becomes {"event":"text","kind":"progress"}. The kind is read from line,
  // so overwriting "event" below cannot lose it.
  Json event = line;
  if (line.contains("event"))
    event["kind"] = line["event"];
  else
    event["kind"] = answers(line) ? "done" : "";
  event["event"] = "text";
  return event;
}

void TextEngine::news(const Json& line) { emit(eventOf(line)); }

void TextEngine::line(const Json& line) {
  const std::optional<Json>& current = requests_.current();
  Json event = eventOf(line);
  if (current) {
    event["cmd"] = valueOr(*current, "cmd", "");
    if (hasKey(*current, "tag")) event["tag"] = (*current)["tag"];
  }
  // Sent while the request is still current, so busy() holds true inside onEvent even for the last
  // line.
  emit(std::move(event));
  if (answers(line)) {
    requests_.finishCurrent();
    requests_.pump();
  }
}

void TextEngine::ended(std::optional<Json> request, bool asked) {
  // After a stop that was asked for nothing is said here: shutdown reports its requests itself.
  if (request && !asked) reportStopped(*request, false);
}

void TextEngine::gaveUp(const std::string& reason, bool) { giveUp(reason); }

// Requests put in front one by one run in reverse: a, then b, gives b, a.
void TextEngine::enqueue(const Json& request, bool front) {
  if (front)
    queue_.push_front(request);
  else
    queue_.push_back(request);
  requests_.launchIfNeeded();
  requests_.pump();
}

// Cancelled requests vanish without an event. The prefix is plain text, so "doc1" also matches
// "doc12".
void TextEngine::cancel(const std::optional<std::string>& prefix) {
  auto matches = [&](const Json& r) {
    return !prefix || jsonString(r, "id").starts_with(*prefix);
  };
  std::erase_if(queue_, matches);
  if (requests_.current() && matches(*requests_.current())) requests_.dropCurrent();
  Busy::set(kToken, busy());
}

void TextEngine::shutdown() {
  std::vector<Json> stopped;
  if (requests_.current()) stopped.push_back(*requests_.current());
  for (Json& r : queue_) stopped.push_back(std::move(r));
  queue_.clear();
  requests_.shutdown(true);
  Busy::set(kToken, false);

  // Reported last, from copies, once the queue is empty and the token released.
  for (const Json& request : stopped) reportStopped(request, true);
}

}  // namespace ov
