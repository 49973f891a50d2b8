#pragma once
// The launch and restart rule every worker client follows. A worker is launched on demand;
// one that ends without being asked is launched again only while there is work for it, and it
// is given up:
//   - at its kFailedStartsAllowed-th end in a row before its ready line (it cannot start; a
//     third try would not start it either), or
//   - at its kEndsAllowed-th end in a row without answering anything (it starts but cannot
//     work: a worker that says ready and ends would otherwise be launched for ever).
// Each end before the give-up is followed by its own wait in kRelaunchWaits: none after the
// first (a one-off crash costs nothing), then doubling. An answer starts the count over. After
// a give-up the next request (the person trying again) gets one more launch. Main thread only.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/timer.h"

namespace ov {

class WorkerClient;

class WorkerRestarts {
 public:
  static constexpr int kFailedStartsAllowed = 2;
  static constexpr int kEndsAllowed = 5;
  // The wait before the relaunch after the 1st, 2nd, ... end in a row: one for every end
  // before the one that gives the worker up, so every wait here is one that happens.
  static constexpr std::array<std::chrono::milliseconds, kEndsAllowed - 1> kRelaunchWaits{
      std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000)};

  // What the client does after an end it did not ask for.
  enum class Next { Relaunch, GiveUpStarting, GiveUpRunning };

  explicit WorkerRestarts(std::function<void()> relaunch);

  // Launches the worker: false when there is no program or it cannot be started. A launch
  // waiting out its back-off is not hurried: false as well, and the waiting one follows.
  bool launch(WorkerClient& worker, const std::optional<std::filesystem::path>& executable,
              std::vector<std::string> args, std::map<std::string, std::string> env = {});
  bool waiting() const { return waiting_; }

  // Why the launch in progress is ending before its ready line (a time limit, an overlong
  // line), in words; the first reason given is kept.
  void startFailed(std::string why);
  void ready();     // the ready line came: the failed starts start over
  void answered();  // the worker did work: every count starts over
  void forget();    // a new configuration: the old worker's ends say nothing of the new one

  // The worker ended. asked: the client stopped it, which counts for nothing. Otherwise the
  // end counts, and the answer says whether to give up; on Relaunch, relaunchWhenDue() then
  // launches it again (at once or after the wait) when the client has work for it.
  Next ended(bool asked, bool beforeReady);
  void relaunchWhenDue();
  void cancelRelaunch();

  // The reason for a give-up, in words, naming the worker ("fast voice engine") and, for one
  // that kept ending, how the person tries again.
  std::string reason(Next verdict, const std::string& name, const std::string& tryAgain) const;

 private:
  std::function<void()> relaunch_;
  int failedStarts_ = 0;  // ends before the ready line in a row
  int ends_ = 0;          // unasked ends in a row without an answer
  std::string startFailure_;
  bool waiting_ = false;
  struct Anchor {
    WorkerRestarts* self;
  };
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(Anchor{this});
  Timer timer_;
};

}  // namespace ov
