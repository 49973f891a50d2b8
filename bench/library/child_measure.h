#pragma once
// One step of a bench run in a child process of its own, its peak resident memory measured
// from the moment the child is at rest (the peak mark is reset first), so one step's reading
// does not hide another's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace ov::bench {

// A /proc/self/status figure in MB ("VmRSS", "VmHWM").
inline double statusMb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

// Processor time (user and system) this process has taken so far, in seconds.
inline double processorSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a step cost: memory at rest and the peak above it in MB, its time and its processor
// time in seconds, and what it answered.
struct StepFigures {
  double rest = 0;
  double peakAboveRest = 0;
  double seconds = 0;
  double processorSeconds = 0;
  std::string answer;
};

// Runs `run` in a child and prints the line `report` makes of its figures; false when the
// child did not end well.
inline bool measureInChild(const std::function<std::string()>& run,
                           const std::function<std::string(const StepFigures&)>& report) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak mark starts again from here
    StepFigures f;
    f.rest = statusMb("VmRSS");
    const auto t = std::chrono::steady_clock::now();
    const double cpu = processorSeconds();
    f.answer = run();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    f.processorSeconds = processorSeconds() - cpu;
    f.peakAboveRest = statusMb("VmHWM") - f.rest;
    const std::string line = report(f);
    if (::write(pipefd[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    _exit(0);
  }
  ::close(pipefd[1]);
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ov::bench
