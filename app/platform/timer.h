#pragma once
// Main-loop timers that hold their owner weakly: once the owner is gone the timer does
// nothing and stops.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>

namespace ov {

class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls fn(owner) once after delay (repeat=false) or every delay until cancelled or the
  // owner is gone. Replaces any earlier schedule of this timer.
  template <class T>
  void start(std::chrono::milliseconds delay, const std::shared_ptr<T>& owner,
             std::function<void(T&)> fn, bool repeat = false) {
    std::weak_ptr<T> weak = owner;
    startRaw(delay, repeat, [weak, fn = std::move(fn)]() -> bool {
      auto strong = weak.lock();
      if (!strong) return false;
      fn(*strong);
      return true;
    });
  }
  void cancel();
  bool active() const { return id_ != 0; }

 private:
  struct Tick {
    std::function<bool()> fn;
    bool repeat;
    Timer* timer;
  };
  void startRaw(std::chrono::milliseconds delay, bool repeat, std::function<bool()> fn);
  static gboolean fire(gpointer data);
  guint id_ = 0;
  Tick* tick_ = nullptr;  // owned by the GLib source; detached on cancel
};

}  // namespace ov
