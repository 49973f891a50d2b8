/*
 * Counts how a worker's runs end and turns the counts into a verdict: launch again or give up. The
 * client reports through ready(), answered() and ended(), and on Relaunch calls relaunchWhenDue(),
 * which runs its callback directly or from the timer. While that timer is pending, waiting_ makes
 * launch() refuse.
 */
#include "engines/worker_restarts.h"

#include <algorithm>

#include "engines/worker_client.h"

namespace ov {

WorkerRestarts::WorkerRestarts(std::function<void()> relaunch) : relaunch_(std::move(relaunch)) {}

bool WorkerRestarts::launch(WorkerClient& worker, const std::optional<std::filesystem::path>& executable,
                            std::vector<std::string> args, std::map<std::string, std::string> env) {
  if (waiting_ || !executable) return false;
  startFailure_.clear();
  return worker.start(*executable, std::move(args), std::move(env));
}

void WorkerRestarts::startFailed(std::string why) {
  if (startFailure_.empty()) startFailure_ = std::move(why);
}

void WorkerRestarts::ready() { failedStarts_ = 0; }

void WorkerRestarts::answered() {
  failedStarts_ = 0;
  ends_ = 0;
}

void WorkerRestarts::forget() {
  answered();
  cancelRelaunch();
}

// An early end raises both counts, and the start limit is tested first: two early ends in a row
// give GiveUpStarting even with ends_ at 2. A give-up resets neither count, so one more such end
// gives up again.
WorkerRestarts::Next WorkerRestarts::ended(bool asked, bool beforeReady) {
  if (asked) return Next::Relaunch;
  ++ends_;
  if (beforeReady) {
    if (startFailure_.empty()) startFailure_ = "it stopped twice before it was ready";
    if (++failedStarts_ >= kFailedStartsAllowed) return Next::GiveUpStarting;
  }
  return ends_ >= kEndsAllowed ? Next::GiveUpRunning : Next::Relaunch;
}

void WorkerRestarts::relaunchWhenDue() {
  if (waiting_) return;
  // An end the client asked for counts for nothing: it relaunches at once, as after the first.
  const size_t end = static_cast<size_t>(std::clamp(ends_, 1, static_cast<int>(kRelaunchWaits.size())));
  // With ends_ at 3 the index is 2, a wait of 1000 ms; with 0 the clamp gives index 0 and no wait.
  const std::chrono::milliseconds wait = kRelaunchWaits[end - 1];
  if (wait == std::chrono::milliseconds(0)) {
    relaunch_();
    return;
  }
  waiting_ = true;
  timer_.start<Anchor>(wait, anchor_, [](Anchor& a) {
    // Cleared before the callback, since a launch() made from it would otherwise be refused.
    a.self->waiting_ = false;
    a.self->relaunch_();
  });
}

void WorkerRestarts::cancelRelaunch() {
  waiting_ = false;
  timer_.cancel();
}

std::string WorkerRestarts::reason(Next verdict, const std::string& name, const std::string& tryAgain) const {
  if (verdict == Next::GiveUpStarting) return "The " + name + " could not start: " + startFailure_ + ".";
  return "The " + name + " stopped: it ended " + std::to_string(ends_) +
         " times in a row without finishing any work, so it is not started again by itself. " + tryAgain;
}

}  // namespace ov
