#include "engines/worker_requests.h"

namespace ov {

WorkerRequests::WorkerRequests(Client& client, std::string name, std::string tryAgain, WorkerClient::Handlers errorText)
    : client_(client), name_(std::move(name)), tryAgain_(std::move(tryAgain)), worker_([this, &errorText] {
        WorkerClient::Handlers handlers = std::move(errorText);
        handlers.line = [this](const std::string& line) { handleLine(line); };
        handlers.lineTooLong = [this] { handleLineTooLong(); };
        handlers.exited = [this] { handleExit(); };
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
    current_ = client_.nextRequest();
    if (!current_) return;
    std::string line;
    try {
      line = current_->dump();
    } catch (const Json::exception&) {
      current_.reset();  // a request that cannot be written is dropped without a word
      continue;
    }
    client_.sending(*current_);
    watch(client_.answerLimit());
    if (!worker_.writeLine(line)) {
      watch_.cancel();
      client_.unsent();
    }
    return;
  }
}

std::optional<Json> WorkerRequests::finishCurrent() {
  if (!current_) return std::nullopt;
  restarts_.answered();
  std::optional<Json> request = std::move(current_);
  current_.reset();
  watch_.cancel();
  return request;
}

void WorkerRequests::dropCurrent() {
  current_.reset();
  watch_.cancel();
  if (worker_.running()) stop();
}

void WorkerRequests::stop() {
  stopping_ = true;
  worker_.terminate();
}

void WorkerRequests::shutdown(bool dropInput) {
  watch_.cancel();
  restarts_.cancelRelaunch();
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
  client_.failed(request, client_.failureText(why));
}

void WorkerRequests::handleLine(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) {
    // A line that cannot be read may be the answer: the request in flight fails now rather
    // than wait for an answer that will never come.
    if (current_) {
      failCurrent(Failure::BadReply);
      pump();
    }
    return;
  }
  // The ready line names no request: a line about one that says "ready" is the request's own.
  if (jsonString(*parsed, "event") == "ready" && !parsed->contains("id")) {
    ready_ = true;
    restarts_.ready();
    watch_.cancel();
    client_.becameReady();
    pump();
    return;
  }
  if (current_) watch(client_.answerLimit());  // it is still at work on the request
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

}  // namespace ov
