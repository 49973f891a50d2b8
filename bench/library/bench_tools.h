#pragma once
// Timing helpers of the library benchmarks: the best of a few runs of a callable or of a
// shell command.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

namespace ov::bench {

inline double bestSeconds(int runs, const std::function<void()>& work) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

// -1 when the command fails.
inline double bestCommandSeconds(int runs, const std::string& command) {
  bool failed = false;
  double s = bestSeconds(runs, [&] { failed = failed || std::system(command.c_str()) != 0; });
  return failed ? -1 : s;
}

}  // namespace ov::bench
