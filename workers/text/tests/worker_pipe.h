#pragma once
// Runs the staged ovtext the way its client does: requests written to a pipe on its
// standard input, reply lines read from a pipe on its standard output.
#include <string>
#include <vector>

#include "platform/json.h"

namespace ovtest {

struct WorkerRun {
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string stderrText;
  int exitCode = -1;
  bool endedWithNewline = true;  // every line ended with "\n"
};

std::string workerPath();
WorkerRun runWorker(const std::string& input, const std::vector<std::string>& args = {"--threads", "1"});
// The same with another copy of the worker.
WorkerRun runProgram(const std::string& exe, const std::string& input, const std::vector<std::string>& args);
// The reply lines parsed by an independent JSON reader (the ready line excluded).
std::vector<ov::Json> replies(const WorkerRun& run);

std::string testdata(const std::string& name);

// Runs fn in this process with standard output going to a file; returns what it wrote.
std::string captureStdoutOf(void (*fn)(void*), void* arg);
template <typename Fn>
std::string captureStdout(Fn fn) {
  return captureStdoutOf([](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
}

}  // namespace ovtest
