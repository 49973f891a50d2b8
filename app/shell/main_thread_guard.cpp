/*
 * Tells callers whether they are on the main thread, and counts each call from elsewhere in an
 * atomic, since such calls can come from several threads at once.
 */
#include "main_thread_guard.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/main_queue.h"

namespace ov::shell {

namespace {
std::atomic<std::size_t> gOffMain{0};
}  // namespace

bool onMainThread(const char* what) {
  if (MainQueue::isMainThread()) return true;
  // Counted before the build type decides between aborting and answering false.
  ++gOffMain;
  std::fprintf(stderr, "orvane-studio: BUG: %s reached WebKit off the main thread\n", what);
#ifndef NDEBUG
  std::abort();
#else
  return false;
#endif
}

std::size_t offMainThreadCalls() { return gOffMain.load(); }

}  // namespace ov::shell
