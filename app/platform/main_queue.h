#pragma once
// The main queue is the GLib main loop of the process's main thread (the default
// GMainContext). Work posted from any thread runs there, in posting order.
#include <chrono>
#include <functional>

namespace ov {

class MainQueue {
 public:
  // Runs fn later on the main loop; never synchronously, even from the main thread.
  static void post(std::function<void()> fn);
  // The thread that called markMainThread() (the process's first call does it implicitly).
  static void markMainThread();
  static bool isMainThread();

  // For headless modes and tests: run the loop in slices on the calling (main) thread.
  // runUntil returns once pred() is true or timeout has passed, and gives pred()'s value.
  static bool runUntil(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static void runFor(std::chrono::milliseconds duration);
  // Dispatches whatever is ready without waiting; returns how many sources ran.
  static int drain();
};

}  // namespace ov
