#include "engines/worker_requests.h"

#include <algorithm>
#include <cstdio>

namespace ov {

namespace {
// The most of an ignored line that goes to the log.
constexpr size_t kNotedChars = 200;
}  // namespace

WorkerRequests::WorkerRequests(Client& client, std::string name, std::string tryAgain, WorkerClient::Handlers errorText)
    : client_(client), name_(std::move(name)), tryAgain_(std::move(tryAgain)), worker_([this, &errorText] {
        WorkerClient::Handlers handlers = std::move(errorText);
        handlers.line = [this](const std::string& line) { handleLine(line); };
        handlers.lineTooLong = [this] { handleLineTooLong(); };
        handlers.exited = [this] { handleExit(); };
        handlers.gone = [this](unsigned launch) { handleGone(launch); };
        return handlers;
      }()) {}

void WorkerRequests::launchIfNeeded() {
  if (worker_.running() || restarts_.waiting()) return;
  std::optional<Client::Launch> command = client_.launchCommand();
  if (!command) return;
  if (!restarts_.launch(worker_, command->executable, std::move(command->args), std::move(command->env))) {
    client_.cannotLaunch();
    return;
  }
  ready_ = false;
  stopping_ = false;  // a stop asked for before this launch had no worker to end
  watch(client_.readyLimit());
  client_.launched();
}

void WorkerRequests::pump() {
  for (;;) {
    client_.updateBusy();
    if (!ready_ || current_ || !worker_.hasInput()) return;
    std::optional<Json> next = client_.nextRequest();
    if (!next) return;
    // A request goes out only as a line its answer can be told by: with an id, and as JSON
    // (text that is not UTF-8 cannot be written as JSON). Any other fails here, with a reason.
    std::string line;
    std::string sending;
    if (std::optional<std::string> id = idOf(*next)) {
      sending = *id + "#" + std::to_string(++sendings_);
      (*next)["id"] = sending;
      try {
        line = client_.lineFor(*next);
      } catch (const Json::exception&) {
        sending.clear();
      }
      (*next)["id"] = *id;
    }
    if (sending.empty()) {
      client_.failed(*next, client_.failureText(Failure::Unsendable));
      client_.letGo(*next, false);
      continue;
    }
    current_ = std::move(next);
    currentSending_ = std::move(sending);
    client_.sending(*current_);
    if (worker_.writeLine(line)) {
      watch(sentLimit());
    } else {
      watch_.cancel();
      client_.unsent();
    }
    return;
  }
}

std::chrono::milliseconds WorkerRequests::sentLimit() const {
  const std::chrono::milliseconds limit = client_.answerLimit();
  const auto since = worker_.inputWaitingSince();
  if (!since) return limit;
  const auto unread = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since);
  return std::clamp(limit - unread, std::chrono::milliseconds(0), limit);
}

std::optional<Json> WorkerRequests::finishCurrent() {
  if (!current_) return std::nullopt;
  restarts_.answered();
  std::optional<Json> request = std::move(current_);
  current_.reset();
  watch_.cancel();
  return request;
}

void WorkerRequests::dropCurrent(bool asked) {
  if (current_) abandon(std::move(*current_));
  current_.reset();
  watch_.cancel();
  if (!worker_.running()) return;
  if (asked)
    stop();
  else
    endUnasked();
}

void WorkerRequests::abandonCurrent() {
  if (!current_) return;
  abandon(std::move(*current_));
  current_.reset();
  watch_.cancel();
  pump();
}

void WorkerRequests::abandon(Json request) {
  if (!worker_.running()) {
    client_.letGo(request, false);
    return;
  }
  abandoned_.push_back(Abandoned{worker_.launch(), currentSending_, std::move(request)});
}

void WorkerRequests::visitAbandoned(const std::function<void(const Json&)>& visit) const {
  for (const Abandoned& a : abandoned_) visit(a.request);
}

std::optional<std::string> WorkerRequests::idOf(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto id = request.find("id");
  if (id == request.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

void WorkerRequests::stop() {
  stopping_ = true;
  worker_.terminate();
}

void WorkerRequests::shutdown(bool dropInput) {
  watch_.cancel();
  restarts_.cancelRelaunch();
  if (current_) abandon(std::move(*current_));
  current_.reset();
  ready_ = false;
  stopping_ = true;
  worker_.writeLine("{\"cmd\":\"quit\"}");
  worker_.release(dropInput);
}

void WorkerRequests::watch(std::chrono::milliseconds limit) {
  watch_.start<Anchor>(limit, anchor_, [](Anchor& a) { a.self->timedOut(); });
}

// A worker that keeps the client waiting past its limit is ended: before its ready line as a
// failed start, under a request as a failure of that request only.
void WorkerRequests::timedOut() {
  if (!worker_.running()) return;
  if (!ready_) {
    restarts_.startFailed("it was not ready within " + durationInWords(client_.readyLimit()));
    worker_.terminate();
    return;
  }
  if (!current_) return;
  failCurrent(Failure::Silence);
  stop();
}

void WorkerRequests::handleLineTooLong() {
  if (!ready_) {
    restarts_.startFailed("it sent a line longer than " + std::to_string(WorkerClient::kMaxLineBytes >> 20) + " MB");
    worker_.terminate();
    return;
  }
  if (current_) failCurrent(Failure::LineTooLong);
  stop();
}

void WorkerRequests::failCurrent(Failure why) {
  Json request = std::move(*current_);
  current_.reset();
  watch_.cancel();
  abandon(request);
  client_.failed(request, client_.failureText(why));
}

void WorkerRequests::ignore(const std::string& what, const std::string& text) const {
  std::string shown;
  for (char c : text.substr(0, kNotedChars)) shown += (c >= 0x20 && c != 0x7f) || c < 0 ? c : '?';
  std::fprintf(stderr, "orvane-studio: %s: ignored %s: %s%s\n", name_.c_str(), what.c_str(), shown.c_str(),
               text.size() > kNotedChars ? "..." : "");
}

void WorkerRequests::handleLine(const std::string& text) {
  // A line that cannot be read answers nothing (a library's warning, say): the request in
  // flight goes on waiting for its own answer, under its own limit.
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) {
    ignore("a line that is not JSON", text);
    return;
  }
  if (!ready_) {
    // The ready line names no request: a line about one that says "ready" is not it.
    if (jsonString(*parsed, "event") == "ready" && !parsed->contains("id")) {
      ready_ = true;
      restarts_.ready();
      watch_.cancel();
      client_.becameReady();
      pump();
      return;
    }
    client_.news(*parsed);
    return;
  }
  // A line names the sending it is about: one taken from the worker earlier (the same request
  // asked for again included) is answered by its own lines only.
  const std::optional<std::string> id = idOf(*parsed);
  if (id) {
    const unsigned launch = worker_.launch();
    auto late = std::find_if(abandoned_.begin(), abandoned_.end(),
                             [&](const Abandoned& a) { return a.launch == launch && a.sending == *id; });
    if (late != abandoned_.end()) {
      if (client_.answers(*parsed)) {
        Json request = std::move(late->request);
        abandoned_.erase(late);
        client_.letGo(request, true);
      }
      return;
    }
  }
  if (!current_ || !id || *id != currentSending_) {
    ignore("a line about no request in flight", text);
    return;
  }
  (*parsed)["id"] = (*current_)["id"];
  watch(client_.answerLimit());  // it is still at work on the request
  client_.line(*parsed);
}

void WorkerRequests::handleExit() {
  const bool asked = stopping_;
  const bool wasReady = ready_;
  ready_ = false;
  stopping_ = false;
  watch_.cancel();
  std::optional<Json> request = std::move(current_);
  current_.reset();
  letGoOf(worker_.launch());
  client_.ended(std::move(request), asked);

  // A worker that keeps ending is given up rather than launched again and again; the next
  // request tries anew.
  const WorkerRestarts::Next next = restarts_.ended(asked, !wasReady);
  if (next != WorkerRestarts::Next::Relaunch) {
    client_.gaveUp(restarts_.reason(next, name_, tryAgain_), next == WorkerRestarts::Next::GiveUpStarting);
    return;
  }
  client_.endedForNow(asked);
  if (client_.hasWork()) restarts_.relaunchWhenDue();
  client_.updateBusy();
}

// A worker let go or replaced has ended: what it was given is nobody's now.
void WorkerRequests::handleGone(unsigned launch) { letGoOf(launch); }

void WorkerRequests::letGoOf(unsigned launch) {
  std::vector<Json> gone;
  std::erase_if(abandoned_, [&](Abandoned& a) {
    if (a.launch != launch) return false;
    gone.push_back(std::move(a.request));
    return true;
  });
  for (const Json& request : gone) client_.letGo(request, false);
}

}  // namespace ov
