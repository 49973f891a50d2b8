#pragma once
// The client of one speech worker process: "studio" runs the cloned-voice worker, "fast" the
// fast speech worker. It starts the worker on demand, waits for its ready line, feeds it one
// request at a time, takes the next line the worker prints as the answer, survives crashes by
// sending the request once more, and reports every step through onEvent. Main thread only.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace ov {

class WorkerClient;

class VoiceEngine {
 public:
  using EventFn = std::function<void(const Json&)>;

  // The two clients of the application, created on first use and kept for its life.
  static VoiceEngine& shared();  // kind "studio"
  static VoiceEngine& fast();    // kind "fast"

  explicit VoiceEngine(std::string kind);
  ~VoiceEngine();
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;

  // --- Worker executables ---
  static std::optional<std::filesystem::path> fastExecutable();
  // OV_VOICE_BIN when set (used as given), else the runnable "ovvoice".
  static std::optional<std::filesystem::path> executable();

  // --- Configuration ---
  void configure(const std::string& t3, const std::string& s3);
  void configureFast(const std::string& dir, const std::optional<std::string>& arDir);
  bool configured() const;
  // Forgets the model files (they were removed): requests wait until configured again.
  void unconfigure();

  // --- Requests ---
  void enqueue(const std::vector<Json>& requests, bool front = false);
  void cancel(const std::optional<std::vector<std::string>>& ids = std::nullopt);
  void pause();
  void resume();
  void restart();
  void shutdown();
  bool has(const std::string& id) const;
  int pending() const;
  std::optional<std::string> busyId() const;

  const std::string& kind() const { return kind_; }
  // What the two kinds of worker differ in.
  struct Policy;
  std::string state = "stopped";
  bool paused = false;
  std::string lastError;
  EventFn onEvent;

 private:
  void ensureRunning();
  void pump();
  void dropCurrent();
  void send(Json event);
  void updateBusy();
  void stopWorker();
  void handleLine(const std::string& line);
  void handleExit();

  std::string kind_;
  const Policy& policy_;
  // The worker's command line, once configured; what it was made from, to see a change.
  std::optional<std::vector<std::string>> arguments_;
  std::optional<std::pair<std::string, std::string>> models_;
  std::optional<std::string> fastDir_;
  std::optional<std::string> fastArDir_;
  std::optional<std::string> fastStamp_;
  std::deque<Json> queue_;
  std::optional<Json> current_;
  std::set<std::string> retried_;
  bool stopping_ = false;
  int failedStarts_ = 0;
  std::set<std::string> dropped_;
  std::unique_ptr<WorkerClient> worker_;
};

// A request's id: its "id" when that is text, else the empty text.
std::string requestId(const Json& request);

}  // namespace ov
