#pragma once
// The process half of a worker's client: it starts the worker, splits its standard output
// into lines, hands over its error text, writes request lines and reports its end. Every
// callback runs on the main queue. Output and the end of a worker the client has let go
// (stopped or replaced) reach nobody; error text is handed over from any launch, as the
// last words of a worker that died are what its client wants to keep. Main thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

class ChildProcess;

// A time limit as a reader says it: "15 minutes", "90 seconds", "0.2 seconds".
std::string durationInWords(std::chrono::milliseconds limit);

class WorkerClient {
 public:
  // The longest line a worker may print. The largest real replies are the text worker's
  // answers about one line of a book (its translation, its diacritics, its words with their
  // times): a few times the line, and a line the voices can speak holds at most 20,000
  // bytes. Even a paragraph of a megabyte written back with every character escaped (six
  // bytes each) stays below this; a longer line is a runaway worker, and reading it whole
  // would only fill the studio's memory and stall the window while it is parsed.
  static constexpr size_t kMaxLineBytes = 16u << 20;

  struct Handlers {
    std::function<void(const std::string& line)> line;  // one line of standard output, without "\n"
    // The worker printed more than kMaxLineBytes without a line end; the rest of this
    // launch's output is dropped, and the handler is expected to let the worker go.
    std::function<void()> lineTooLong;
    // Which error output is worth keeping (checked on the reader thread); none: all is dropped,
    // though still read so the pipe never fills.
    std::function<bool(std::string_view bytes)> keepErrorText;
    std::function<void(const std::string& text)> errorText;
    std::function<void()> exited;  // the worker's end, after all of its output
    // The end of any launch's process, the ones let go or replaced included (after exited
    // for the running one): whatever it was given may be written to until then.
    std::function<void(unsigned launch)> gone;
  };

  explicit WorkerClient(Handlers handlers);
  // A worker outlives no client: its input ends and it is asked to stop.
  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  // Starts a worker with `env` added to its environment; false when it cannot be started.
  // Each attempt is a new launch.
  bool start(const std::filesystem::path& executable, std::vector<std::string> args,
             std::map<std::string, std::string> env = {});
  bool running() const { return proc_ != nullptr; }
  // The launch the running worker belongs to (counted from 1; gone() names the same numbers).
  unsigned launch() const { return launch_; }
  // Whether there is a worker input to write to; it outlasts release() (see there).
  bool hasInput() const { return input_ != nullptr; }
  // Writes one line (a "\n" is added) without waiting for the worker to read it: what its
  // input does not take now goes as it reads. False without an input or when the worker has gone.
  bool writeLine(std::string_view line);
  // Since when the worker has taken none of the bytes written to it that still wait; none
  // when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> inputWaitingSince() const;
  // SIGTERM to the running worker, SIGKILL when it is still there kKillAfter later (a
  // runaway worker may ignore the first); its end is reported as usual.
  void terminate();
  static constexpr std::chrono::seconds kKillAfter{5};
  // Lets the worker go: asked to stop, never heard from again but for gone() at its end. The
  // input stays until the next start unless dropInput: a later write then fails instead of
  // finding no worker.
  void release(bool dropInput);

 private:
  void takeOutput(unsigned launch, std::string bytes);
  void takeExit(unsigned launch);

  Handlers handlers_;
  std::shared_ptr<ChildProcess> proc_;
  std::shared_ptr<ChildProcess> input_;  // the process whose standard input we write
  // Workers let go that have not ended yet, by launch: kept so that their end is heard.
  std::vector<std::pair<unsigned, std::shared_ptr<ChildProcess>>> letGo_;
  std::string pending_;                  // output after the last line end
  size_t scanned_ = 0;                   // bytes of pending_ known to hold no line end
  bool overlong_ = false;                // this launch printed a line too long: deaf to it
  unsigned launch_ = 0;                  // the launch that proc_ belongs to
  // Process callbacks hold this weakly: a client that is gone hears nothing more.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ov
