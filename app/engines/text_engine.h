#pragma once
// The client of the text worker (speech recognition, translation, writing help, Arabic
// diacritics). It runs the request loop of every worker (WorkerRequests: launches, time
// limits, overlong and unreadable lines, give-ups), forwards every line the worker prints
// about the request in flight as a "text" event and takes its line with "ok" as its end. No pause and
// no retry: a request under a worker that dies fails at once. Main thread only.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engines/worker_requests.h"
#include "platform/json.h"

namespace ov {

class TextEngine final : private WorkerRequests::Client {
 public:
  using EventFn = std::function<void(const Json&)>;

  static TextEngine& shared();

  TextEngine();
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // OV_TEXT_BIN when set (used as given), else the runnable "ovtext".
  static std::optional<std::filesystem::path> executable();

  void enqueue(const Json& request, bool front = false);
  // Requests whose id begins with prefix (every request when it is empty or absent).
  void cancel(const std::optional<std::string>& prefix = std::nullopt);
  void shutdown();
  bool busy() const { return requests_.current().has_value() || !queue_.empty(); }
  // Every request queued or in flight.
  void visitRequests(const std::function<void(const Json&)>& visit) const {
    for (const Json& request : queue_) visit(request);
    if (requests_.current()) visit(*requests_.current());
    requests_.visitAbandoned(visit);
  }

  EventFn onEvent;

  // How long the worker may keep the client waiting: for its ready line after a launch, and
  // with a request in flight, between two of its lines (progress and per-line events count,
  // so a long translation that keeps reporting is never cut off). Tests shorten them.
  struct TimeLimits {
    std::chrono::milliseconds ready{std::chrono::minutes(1)};
    std::chrono::milliseconds silence{std::chrono::minutes(15)};
  };
  TimeLimits timeLimits;

 private:
  // The request loop's questions and news (WorkerRequests::Client).
  std::optional<Launch> launchCommand() override;
  std::chrono::milliseconds readyLimit() const override { return timeLimits.ready; }
  std::chrono::milliseconds answerLimit() const override { return timeLimits.silence; }
  bool hasWork() const override { return !queue_.empty(); }
  std::optional<Json> nextRequest() override;
  void updateBusy() override;
  void cannotLaunch() override { giveUp("The text helper could not be started."); }
  void unsent() override;
  void line(const Json& line) override;
  bool answers(const Json& line) const override { return line.contains("ok"); }
  void news(const Json& line) override;
  std::string failureText(WorkerRequests::Failure why) const override;
  void failed(const Json& request, const std::string& error) override { reportStopped(request, true, error); }
  void ended(std::optional<Json> request, bool asked) override;
  void gaveUp(const std::string& reason, bool starting) override;

  void emit(Json event);
  Json eventOf(const Json& line) const;
  void reportStopped(const Json& request, bool withTag, const std::string& error = "helper stopped");
  void giveUp(const std::string& reason);

  std::deque<Json> queue_;
  WorkerRequests requests_{*this, "text helper", "Ask again to start it once more."};
};

}  // namespace ov
