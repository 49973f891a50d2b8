#include "timer.h"

namespace ov {

void Timer::cancel() {
  if (tick_) tick_->timer = nullptr;  // a callback running right now must not touch us
  tick_ = nullptr;
  if (id_ != 0) {
    g_source_remove(id_);
    id_ = 0;
  }
}

void Timer::startRaw(std::chrono::milliseconds delay, bool repeat, std::function<bool()> fn) {
  cancel();
  auto* tick = new Tick{std::move(fn), repeat, this};
  tick_ = tick;
  id_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())), fire,
                           tick, [](gpointer p) { delete static_cast<Tick*>(p); });
}

gboolean Timer::fire(gpointer data) {
  auto* tick = static_cast<Tick*>(data);
  Timer* timer = tick->timer;
  if (!timer) return G_SOURCE_REMOVE;
  const bool alive = tick->fn();
  timer = tick->timer;  // fn may have cancelled or destroyed the timer
  if (!timer) return G_SOURCE_REMOVE;
  if (alive && tick->repeat) return G_SOURCE_CONTINUE;
  // The source is about to go; forget it so cancel() does not remove it twice.
  timer->id_ = 0;
  timer->tick_ = nullptr;
  return G_SOURCE_REMOVE;
}

}  // namespace ov
