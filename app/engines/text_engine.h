#pragma once
// The client of the text worker (speech recognition, translation, writing help, Arabic
// diacritics). It starts the worker on demand, feeds it one request at a time, forwards every
// line the worker prints as a "text" event and takes the line with "ok" as the end of the
// request in flight. No pause and no retry: a request under a worker that dies fails at once.
// Its launches follow the restart rule of every worker (WorkerRestarts): a worker that keeps
// ending is given up (its requests fail, the next request tries again), and every wait has a
// time limit. Main thread only.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engines/worker_restarts.h"
#include "platform/json.h"
#include "platform/timer.h"

namespace ov {

class WorkerClient;

class TextEngine {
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
  bool busy() const { return current_.has_value() || !queue_.empty(); }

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
  void ensureRunning();
  void pump();
  void emit(Json event);
  void reportStopped(const Json& request, bool withTag, const std::string& error = "helper stopped");
  void handleLine(const std::string& line);
  void handleExit();
  void handleLineTooLong();
  void failCurrent(const std::string& error);
  void giveUp(const std::string& reason);
  void watch(std::chrono::milliseconds limit);
  void timedOut();

  std::deque<Json> queue_;
  std::optional<Json> current_;
  bool ready_ = false;
  bool stopping_ = false;
  std::unique_ptr<WorkerClient> worker_;
  WorkerRestarts restarts_{[this] {
    if (!queue_.empty()) ensureRunning();
  }};
  struct Anchor {
    TextEngine* self;
  };
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(Anchor{this});
  Timer watch_;
};

}  // namespace ov
