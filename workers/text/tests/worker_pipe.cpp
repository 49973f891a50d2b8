/*
 * Starts a program as a child process, feeds it input through a pipe and collects its standard
 * output, standard error and exit code; the output is then cut into lines, which replies() parses
 * as JSON. A second path sends this process's own standard output to a temporary file while a
 * callback runs. Both drain a descriptor to its end with the same reader.
 */
#include "worker_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace ovtest {

namespace {

std::string readAllFd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

}  // namespace

std::string workerPath() { return std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovtext"; }

std::string testdata(const std::string& name) { return std::string(OV_BINARY_DIR) + "/testdata/text/" + name; }

WorkerRun runWorker(const std::string& input, const std::vector<std::string>& args) {
  return runProgram(workerPath(), input, args);
}

WorkerRun runProgram(const std::string& exe, const std::string& input, const std::vector<std::string>& args) {
  // A child that exits before reading its whole input then makes write() fail, which ends the
  // writer loop instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // The dup2 copies on 0, 1 and 2 lose the close-on-exec flag and survive execv while the
  // originals close; a child still holding in[1] would never see its input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The reads below end only once no write end is left open, the parent's copies included.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing and both reads run side by side; done in turn, parent and child could each block on a
  // full pipe.
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(in[1], input.data() + at, input.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  std::string errText;
  std::thread errReader([&] { errText = readAllFd(err[0]); });
  std::string outText = readAllFd(out[0]);
  writer.join();
  errReader.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  WorkerRun run;
  run.stderrText = errText;
  // A child killed by signal 9 gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t start = 0;
  while (start < outText.size()) {
    size_t nl = outText.find('\n', start);
    if (nl == std::string::npos) {
      run.endedWithNewline = false;
      run.lines.push_back(outText.substr(start));
      break;
    }
    run.lines.push_back(outText.substr(start, nl - start));
    start = nl + 1;
  }
  return run;
}

std::string captureStdoutOf(void (*fn)(void*), void* arg) {
  char path[] = "/tmp/ovtext-stdout-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // Text buffered earlier must leave before descriptor 1 changes, or it would land in the file.
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  fn(arg);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string out;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    out = readAllFd(in);
    close(in);
  }
  unlink(path);
  return out;
}

std::vector<ov::Json> replies(const WorkerRun& run) {
  std::vector<ov::Json> out;
  for (size_t i = 1; i < run.lines.size(); ++i) {
    auto j = ov::parseJson(run.lines[i]);
    if (!j) throw std::runtime_error("not JSON: " + run.lines[i]);
    out.push_back(*j);
  }
  return out;
}

}  // namespace ovtest
