#pragma once
// The process half of a worker's client: it starts the worker, splits its standard output
// into lines, hands over its error text, writes request lines and reports its end. Every
// callback runs on the main queue. Output and the end of a worker the client has let go
// (stopped or replaced) reach nobody; error text is handed over from any launch, as the
// last words of a worker that died are what its client wants to keep. Main thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class ChildProcess;

class WorkerClient {
 public:
  struct Handlers {
    std::function<void(const std::string& line)> line;  // one line of standard output, without "\n"
    // Which error output is worth keeping (checked on the reader thread); none: all is dropped,
    // though still read so the pipe never fills.
    std::function<bool(std::string_view bytes)> keepErrorText;
    std::function<void(const std::string& text)> errorText;
    std::function<void()> exited;  // the worker's end, after all of its output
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
  // Whether there is a worker input to write to; it outlasts release() (see there).
  bool hasInput() const { return input_ != nullptr; }
  // Writes one line (a "\n" is added); false without an input or when the worker has gone.
  bool writeLine(std::string_view line);
  // SIGTERM to the running worker; its end is reported as usual.
  void terminate();
  // Lets the worker go: asked to stop, never heard from again. The input stays until the
  // next start unless dropInput: a later write then fails instead of finding no worker.
  void release(bool dropInput);

 private:
  void takeOutput(unsigned launch, std::string bytes);
  void takeExit(unsigned launch);

  Handlers handlers_;
  std::shared_ptr<ChildProcess> proc_;
  std::shared_ptr<ChildProcess> input_;  // the process whose standard input we write
  std::string pending_;                  // output after the last line end
  unsigned launch_ = 0;                  // the launch that proc_ belongs to
  // Process callbacks hold this weakly: a client that is gone hears nothing more.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ov
