#pragma once
// A child process with pipes on all three standard streams, watched from the main loop.
// Output arrives as raw bytes in the order read; the exit callback comes last, after both
// output pipes have reached their end, so no output is lost behind it. Writes never wait
// for the child: what its input does not take at once is kept and goes as it reads.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> args;                 // without the executable itself
    std::map<std::string, std::string> setEnv;     // added to (or replacing in) our environment
    std::vector<std::string> unsetEnv;
    std::string workingDirectory;                  // empty: ours
  };
  using BytesFn = std::function<void(std::string_view)>;
  // status: the exit code, or 128 + signal number when a signal ended the process.
  using ExitFn = std::function<void(int status)>;

  // Starts the process; callbacks run on the main loop. Returns nullptr and fills error
  // when the program cannot be started.
  static std::shared_ptr<ChildProcess> spawn(const Options& options, BytesFn onStdout, BytesFn onStderr,
                                             ExitFn onExit, std::string* error = nullptr);
  ~ChildProcess();

  // Sends bytes to the child's standard input, after those still waiting there, without
  // waiting for the child to read them; false when the input is closed or has failed (the
  // child has gone: the write fails with EPIPE rather than a signal).
  bool write(std::string_view bytes);
  // Since when bytes have waited for the child to read them with none taken; none when
  // nothing waits. A failed input keeps what it could not send waiting.
  std::optional<std::chrono::steady_clock::time_point> inputWaitingSince() const;
  // Ends the child's input once the bytes waiting have gone.
  void closeStdin();
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  pid_t pid() const { return pid_; }
  bool running() const { return !exited_; }
  // Drops the callbacks: nothing more is delivered for this process.
  void detach();

 private:
  struct Impl;
  ChildProcess() = default;
  void finishIfDone();
  void sendWaiting();
  void closeInputNow();
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
  bool stdoutDone_ = false;
  bool stderrDone_ = false;
  bool reported_ = false;
  BytesFn onStdout_, onStderr_;
  ExitFn onExit_;
};

// A write to a pipe whose reader has gone must fail with EPIPE, not end the application.
void ignoreSigpipe();

}  // namespace ov
