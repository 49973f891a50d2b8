#pragma once
// The request loop every worker client runs: it launches the worker on demand under the
// restart rule (WorkerRestarts), waits for its ready line, writes one request at a time and
// holds every wait to a time limit. What all clients do alike happens here:
//   - a worker not ready within its limit, or printing an overlong line before its ready line,
//     is ended as a failed start;
//   - every request has an id of its own (a text), and each sending of it goes out under an id
//     of that sending: the request's id and "#<n>", n counting the sendings. A line answers the
//     sending whose id it carries and no other (a request asked for again is not answered by a
//     late or second answer to its earlier sending), and the client hears it under the
//     request's id. A line that is not JSON, or names no sending the worker holds, is noted on
//     standard error and ignored; the request in flight keeps waiting, under its own time limit;
//   - a write never waits for the worker: what its input does not take at once goes as it
//     reads. The time limit of a request covers the time the worker leaves it unread, so a
//     worker that stops reading fails the request in flight at its limit and is ended, however
//     many requests follow;
//   - under a request, silence past the limit or an overlong line fails that request and ends
//     the worker (a new one takes the rest);
//   - a line of the request in flight shows the worker at work: its time limit starts over;
//   - a request taken from a worker that may still be at work on it (failed, cancelled, or
//     under a worker let go) is still visited (visitRequests) until that worker answers it or
//     ends, so what the request names (a take folder held open) is kept as long as the worker
//     may write there; its late lines reach nobody; then the client lets go of it (letGo);
//   - a request that cannot be written as a line fails with a reason, never without a word;
//   - an end counts towards giving the worker up unless the client asked for it.
// What differs between clients (which request goes next, what becomes of a request under a
// worker that ended, the events the page hears) each says through WorkerRequests::Client.
// Main thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/worker_client.h"
#include "engines/worker_restarts.h"
#include "platform/json.h"
#include "platform/timer.h"

namespace ov {

class WorkerRequests {
 public:
  // Why a request failed without its answer: no line within the limit, a line too long, or
  // the request cannot be written as a line the worker could answer (not UTF-8, no id).
  enum class Failure { Silence, LineTooLong, Unsendable };

  class Client {
   public:
    struct Launch {
      std::optional<std::filesystem::path> executable;  // none: it cannot be started
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
    };
    // What to launch; none when there is nothing to launch yet (not configured): no launch,
    // and nothing is said.
    virtual std::optional<Launch> launchCommand() = 0;
    virtual std::chrono::milliseconds readyLimit() const = 0;
    // With a request in flight, the longest wait for the worker's next line.
    virtual std::chrono::milliseconds answerLimit() const = 0;
    // Queued work the worker would take now (a relaunch waits for it).
    virtual bool hasWork() const = 0;
    // The next request to write, out of the client's queue; none: nothing goes out now.
    virtual std::optional<Json> nextRequest() = 0;
    // The line a request goes out as (without its "\n"); throws Json::exception when it
    // cannot be written as JSON.
    virtual std::string lineFor(const Json& request) const { return request.dump(); }
    virtual void updateBusy() = 0;

    virtual void launched() {}
    virtual void cannotLaunch() = 0;
    virtual void becameReady() {}
    virtual void sending(const Json& request) { (void)request; }
    // The request could not be written: the worker has gone (running() says whether it is
    // still to end; current() still holds the request).
    virtual void unsent() = 0;
    // Every line about the request in flight (its id), as a JSON object. The client takes
    // the request it answers with finishCurrent().
    virtual void line(const Json& line) = 0;
    // Whether a line about a request is its answer, the last line the worker prints for it.
    virtual bool answers(const Json& line) const = 0;
    // A line of a worker not yet ready but its ready line (what it says of its start, such
    // as a model it cannot load); no request is in flight then.
    virtual void news(const Json& line) = 0;
    virtual std::string failureText(Failure why) const = 0;
    virtual void failed(const Json& request, const std::string& error) = 0;
    // The worker ended; request: the one in flight, if any. asked: the client stopped it.
    virtual void ended(std::optional<Json> request, bool asked) = 0;
    // After an end that gives the worker up (reason in words) or one that does not.
    virtual void gaveUp(const std::string& reason, bool starting) = 0;
    virtual void endedForNow(bool asked) { (void)asked; }
    // A request taken from the worker (cancelled, failed, let go at a shutdown, or one that
    // could not be sent) that no worker writes for any more: answered says it answered it,
    // else it ended without an answer (or never had it).
    virtual void letGo(const Json& request, bool answered) {
      (void)request;
      (void)answered;
    }

   protected:
    ~Client() = default;
  };

  // name: the worker in the reasons ("text helper"); tryAgain: how the person tries again after
  // a give-up. errorText: the worker's error output (keepErrorText/errorText of the handlers).
  WorkerRequests(Client& client, std::string name, std::string tryAgain, WorkerClient::Handlers errorText = {});
  WorkerRequests(const WorkerRequests&) = delete;
  WorkerRequests& operator=(const WorkerRequests&) = delete;

  // Launches the worker unless it runs, waits out its back-off or has nothing to launch.
  void launchIfNeeded();
  // Writes the next request when the worker is ready and none is in flight.
  void pump();

  bool running() const { return worker_.running(); }
  bool ready() const { return ready_; }
  bool waiting() const { return restarts_.waiting(); }
  std::optional<Json>& current() { return current_; }
  const std::optional<Json>& current() const { return current_; }
  // The request in flight, answered: the worker did work, and the wait for it ends.
  std::optional<Json> finishCurrent();
  // The request in flight, given up by the client: the worker is stopped (when it runs), as
  // the client asks or (asked false) as if it ended by itself.
  void dropCurrent(bool asked = true);
  // The request in flight, given up by the client while the worker goes on with it: its
  // answer is swallowed, and the next request may go out.
  void abandonCurrent();
  // Every request taken from a worker that may still be at work on it (see above).
  void visitAbandoned(const std::function<void(const Json&)>& visit) const;
  // The text id of a request that can go out; none when it has none (or an empty one).
  static std::optional<std::string> idOf(const Json& request);

  // Ends the worker as the client asks: its end counts for nothing.
  void stop();
  // Ends the worker as if it ended by itself: its end counts.
  void endUnasked() { worker_.terminate(); }
  // A new configuration: the old worker's ends say nothing of the new one.
  void forgetEnds() { restarts_.forget(); }
  // The quit line, then the worker is let go (dropInput: see WorkerClient::release); the
  // client has taken the requests it reports first.
  void shutdown(bool dropInput);

 private:
  void watch(std::chrono::milliseconds limit);
  // The time limit of a request just written: the answer limit, less the time the worker has
  // left earlier bytes unread (it reads this one only after them).
  std::chrono::milliseconds sentLimit() const;
  void timedOut();
  void handleLine(const std::string& text);
  void handleLineTooLong();
  void handleExit();
  void handleGone(unsigned launch);
  void failCurrent(Failure why);
  // Keeps the request as one the running worker may still be at work on; without a running
  // worker it is let go at once.
  void abandon(Json request);
  // Lets go of the requests the worker of that launch still had.
  void letGoOf(unsigned launch);
  void ignore(const std::string& what, const std::string& text) const;

  Client& client_;
  std::string name_;
  std::string tryAgain_;
  WorkerClient worker_;
  WorkerRestarts restarts_{[this] {
    if (client_.hasWork()) launchIfNeeded();
    pump();
  }};
  std::optional<Json> current_;
  std::string currentSending_;  // the id the request in flight went out under
  unsigned long long sendings_ = 0;
  // Requests taken from a worker that may still be at work on them, with its launch and the
  // id they went out under.
  struct Abandoned {
    unsigned launch;
    std::string sending;
    Json request;
  };
  std::vector<Abandoned> abandoned_;
  bool ready_ = false;
  bool stopping_ = false;  // the end to come is one the client asked for
  struct Anchor {
    WorkerRequests* self;
  };
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(Anchor{this});
  Timer watch_;  // the time limit running: ready line or next line under a request
};

}  // namespace ov
