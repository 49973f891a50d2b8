#pragma once
// The client of one speech worker process: "studio" runs the cloned-voice worker, "fast" the
// fast speech worker. It runs the request loop of every worker (WorkerRequests: launches, time
// limits, overlong and unreadable lines, give-ups), takes the line that names the request in
// flight as its answer, reports a take done only when it is in its place, survives crashes by
// sending the request once more, pauses for a full disk and reports every step through
// onEvent; paused work launches no worker. Main thread only.
//
// A worker never writes a take under its name. Each synth request goes out with an "out" of
// its own: a new name beside the take (".<take>.tmp-<UUID>", a name the leftover sweep knows)
// in the take's folder, which the client holds open from then on. Only the answer of the
// request in flight, a request still wanted, moves that file to the take's name, through the
// folder held (renameat, no name looked up again); the file of a request cancelled, failed or
// taken from its worker is removed once that worker has answered or ended. So the file of a
// take the book keeps is never replaced by a request called off, whenever the worker wrote.
// Events and everything the client is asked name the take by its own path.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engines/worker_requests.h"
#include "platform/dir_handle.h"
#include "platform/json.h"

namespace ov {

class VoiceEngine final : private WorkerRequests::Client {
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
  // Drops every request whose id begins with `prefix` (a book's "<book id>/"), queued or in
  // flight; the others, and a pause, stay as they were.
  void cancelPrefixed(const std::string& prefix);
  void pause();
  void resume();
  void restart();
  // Stops the worker and lets go of every request, each failed with "engine stopped" unless the
  // studio quits (the books keep those lines queued, a run to resume at the next start).
  void shutdown(bool failRequests = true);
  bool has(const std::string& id) const;
  int pending() const;
  std::optional<std::string> busyId() const;
  // Every request queued, in flight, or cancelled while the worker still finishes it.
  void visitRequests(const std::function<void(const Json&)>& visit) const;
  // The ids of the requests still to be answered (queued or in the worker), in the order they
  // would be spoken; a cancelled request the worker still finishes is none of them.
  std::vector<std::string> requestIds() const;
  // How the requests with an id that ended in the last kAnswersKept ended, oldest first: every
  // "voice" event done or failed the client sent of one (the worker's answer, or a failure of
  // the client's own: a take it could not put in place, a worker that kept ending or could not
  // start, a shutdown), as sent, with the "text" its request asked to be said and its "cmd". A
  // page loaded again learns from them what the page before it was told and may not have
  // stored. A cancelled request ended by the caller's own act and is none of them; a request
  // asked for again (enqueue) forgets how it ended before.
  static constexpr std::chrono::seconds kAnswersKept{120};
  std::vector<Json> recentAnswers() const;
  // An end the studio gave a request itself, before any client had it (it refused the request):
  // kept with the others, as event says it.
  void answered(const Json& request, Json event);
  // Forgets how these requests ended (they are asked for again).
  void forgetAnswers(const std::set<std::string>& ids);

  const std::string& kind() const { return kind_; }
  // What the two kinds of worker differ in.
  struct Policy;
  std::string state = "stopped";
  bool paused = false;
  std::string lastError;
  // Why the worker was given up, in words, until it is launched again.
  std::string stopReason;
  EventFn onEvent;

  // How long a worker may keep the client waiting: for its ready line after a launch (a
  // worker that never gets there counts as a failed start), and for its answer to the
  // request in flight (the request fails, the worker is replaced for the rest). The
  // defaults come from the kind; tests shorten them.
  struct TimeLimits {
    std::chrono::milliseconds ready;
    std::chrono::milliseconds answer;
  };
  TimeLimits timeLimits;

 private:
  // The request loop's questions and news (WorkerRequests::Client).
  std::optional<Launch> launchCommand() override;
  std::chrono::milliseconds readyLimit() const override { return timeLimits.ready; }
  std::chrono::milliseconds answerLimit() const override { return timeLimits.answer; }
  bool hasWork() const override;
  std::optional<Json> nextRequest() override;
  std::string lineFor(const Json& request) const override;
  void updateBusy() override;
  void launched() override;
  void cannotLaunch() override;
  void becameReady() override;
  void sending(const Json& request) override;
  void unsent() override;
  void line(const Json& reply) override;
  bool answers(const Json&) const override { return true; }  // a speech worker says one line a request
  void news(const Json& line) override;
  std::string failureText(WorkerRequests::Failure why) const override;
  void failed(const Json& request, const std::string& error) override;
  void ended(std::optional<Json> request, bool asked) override;
  void gaveUp(const std::string& reason, bool starting) override;
  void endedForNow(bool asked) override;
  void letGo(const Json& request, bool answered) override;

  void send(Json event);
  void noteAnswer(Json event, const Json& request);
  // Sends the event that ends a request (done or failed) and keeps it (recentAnswers).
  void answer(Json event, const Json& request);
  void dropCurrent();
  void diskFull(Json request);

  // The request-own file a synth request is written to, in the take's folder held open.
  struct Staged {
    DirHandle folder;
    std::string temp;  // the request's own name
    std::string take;  // the take's name
  };
  // Gives a synth request about to go out a file of its own to be written to; false (the
  // request failed, and the page was told) when the take's folder cannot be opened.
  bool stage(Json& request);
  // Moves the request's own file to the take's name; false when the worker left no file.
  bool land(Json& request);
  // Removes the request's own file (and, when the worker ended under it, what it left of a
  // write), so the request goes out anew with a new one, or goes.
  void unstage(Json& request, bool answered = true);

  std::string kind_;
  const Policy& policy_;
  // The worker's command line, once configured; what it was made from, to see a change.
  std::optional<std::vector<std::string>> arguments_;
  std::optional<std::pair<std::string, std::string>> models_;
  std::optional<std::string> fastDir_;
  std::optional<std::string> fastArDir_;
  std::optional<std::string> fastStamp_;
  std::deque<Json> queue_;
  std::set<std::string> retried_;
  // By the request-own path ("staged" in the request): the requests sent and not let go.
  std::map<std::string, Staged> staged_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Json>> answers_;
  std::unique_ptr<WorkerRequests> requests_;
};

// A request's id: its "id" when that is text, else the empty text.
std::string requestId(const Json& request);

}  // namespace ov
