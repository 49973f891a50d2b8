// How a worker's large or endless reply weighs on the window: a worker (a shell pipeline)
// prints one reply line of the given size, or bytes without a line end for ever, and the
// studio's worker client takes it on the main loop while a 10 ms timer ticks there. Printed:
// the time until the client has the line (or has refused it), the longest pause of the main
// loop, and, for comparison, the time `wc -l` takes to read the same bytes from a pipe.
//
// usage: bench_engines_worker_reply [MB of the bounded reply] [MB of the runaway reply]
//        (default 15 and 200)
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engines/worker_client.h"
#include "platform/main_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double longestPause = 0;
  size_t lineBytes = 0;
  bool refused = false;
};

Run take(const std::string& script) {
  Run run;
  bool over = false;
  ov::WorkerClient::Handlers h;
  h.line = [&](const std::string& line) {
    run.lineBytes = line.size();
    over = true;
  };
  h.lineTooLong = [&] {
    run.refused = true;
    over = true;
  };
  h.exited = [&] { over = true; };
  ov::WorkerClient client(h);
  Clock::time_point last = Clock::now();
  const guint tick = g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* at = static_cast<Clock::time_point*>(data);
    *at = Clock::now();
    return G_SOURCE_CONTINUE;
  }, &last);
  const auto start = Clock::now();
  client.start("/bin/sh", {"-c", script});
  while (!over) {
    ov::MainQueue::runFor(std::chrono::milliseconds(5));
    run.longestPause = std::max(run.longestPause, std::chrono::duration<double>(Clock::now() - last).count());
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  g_source_remove(tick);
  client.terminate();
  return run;
}

double wcSeconds(const std::string& producer) {
  const auto start = Clock::now();
  if (std::system((producer + " | wc -l >/dev/null").c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long bounded = argc > 1 ? std::atol(argv[1]) : 15;
  const long runaway = argc > 2 ? std::atol(argv[2]) : 200;
  const std::string line = "head -c " + std::to_string(bounded << 20) + " /dev/zero | tr '\\0' x; echo";
  const std::string endless = "head -c " + std::to_string(runaway << 20) + " /dev/zero | tr '\\0' x";

  const Run a = take(line);
  const double wcA = wcSeconds("{ " + line + "; }");
  std::printf("reply of %ld MB: taken in %.3f s (line of %zu bytes), longest main-loop pause %.3f s; wc -l %.3f s, "
              "ratio %.2f\n",
              bounded, a.seconds, a.lineBytes, a.longestPause, wcA, wcA > 0 ? a.seconds / wcA : 0.0);
  const Run b = take(endless);
  const double wcB = wcSeconds(endless);
  std::printf("runaway reply of %ld MB: %s after %.3f s, longest main-loop pause %.3f s; wc -l reads it all in %.3f s\n",
              runaway, b.refused ? "refused" : "NOT refused", b.seconds, b.longestPause, wcB);
  return 0;
}
