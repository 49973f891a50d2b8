#pragma once
// The client of the text worker (speech recognition, translation, writing help, Arabic
// diacritics). It starts the worker on demand, feeds it one request at a time, forwards every
// line the worker prints as a "text" event and takes the line with "ok" as the end of the
// request in flight. No pause and no retry: a request under a worker that dies fails at once.
// Main thread only.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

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

 private:
  void ensureRunning();
  void pump();
  void emit(Json event);
  void reportStopped(const Json& request, bool withTag, const char* error = "helper stopped");
  void failWaiting();
  void handleLine(const std::string& line);
  void handleExit();

  std::deque<Json> queue_;
  std::optional<Json> current_;
  bool ready_ = false;
  bool stopping_ = false;
  std::unique_ptr<WorkerClient> worker_;
};

}  // namespace ov
