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

class ChildProcess;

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

  // --- Worker executables and launch ---
  static std::optional<std::filesystem::path> runnable(const std::string& name);
  static std::optional<std::filesystem::path> fastExecutable();
  // OV_VOICE_BIN when set (used as given), else the runnable "ovvoice".
  static std::optional<std::filesystem::path> executable();
  static int threads();
  static bool appleSilicon();

  // --- Configuration ---
  void configure(const std::string& t3, const std::string& s3);
  void configureFast(const std::string& dir, const std::optional<std::string>& arDir);
  bool configured() const;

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
  std::string token() const;
  std::optional<std::filesystem::path> workerExecutable() const;
  std::vector<std::string> workerArguments() const;
  void handleStdout(unsigned generation, std::string bytes);
  void handleLine(const std::string& line);
  void handleStderrText(unsigned generation, const std::string& text);
  void handleExit(unsigned generation);
  bool runningWorker() const { return proc_ != nullptr; }

  std::string kind_;
  std::optional<std::string> fastDir_;
  std::optional<std::string> fastArDir_;
  std::shared_ptr<ChildProcess> proc_;
  std::shared_ptr<ChildProcess> input_;  // the process whose standard input we write
  std::string buf_;
  std::deque<Json> queue_;
  std::optional<Json> current_;
  std::set<std::string> retried_;
  std::optional<std::pair<std::string, std::string>> models_;
  bool stopping_ = false;
  int failedStarts_ = 0;
  std::optional<std::string> fastStamp_;
  std::set<std::string> dropped_;
  unsigned generation_ = 0;  // the launch that proc_ belongs to
  // Process callbacks hold this weakly: a client that is gone hears nothing more.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// A request's id: its "id" when that is text, else the empty text.
std::string requestId(const Json& request);

}  // namespace ov
