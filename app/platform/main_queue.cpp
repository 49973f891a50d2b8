/*
 * Runs work on the default GLib main context and lets a caller turn that loop by hand. Posted
 * functions move to the heap and are attached as idle sources, each dispatched once. runFor is
 * runUntil with the clock as its predicate, and both dispatch other ready sources as they go.
 */
#include "main_queue.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace ov {

namespace {
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void MainQueue::post(std::function<void()> fn) {
  // An idle source at default priority keeps FIFO order among posts and wakes the loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the heap object: freePosted deletes it when the source is destroyed, whether
  // or not it ran.
  g_source_set_callback(source, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(source, g_main_context_default());
  // The context took its own reference on attaching, so the source outlives this one.
  g_source_unref(source);
}

void MainQueue::markMainThread() { gMainThread = std::this_thread::get_id(); }

bool MainQueue::isMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

bool MainQueue::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  GMainContext* ctx = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A wake-up timer so a blocking iteration never sleeps past the deadline.
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return pred();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Wakes the loop after at most 51 ms, so pred() is looked at again even when nothing else
    // happens: 200 ms left gives 51, 10 left gives 11.
    guint tick = g_timeout_add(static_cast<guint>(std::min<long long>(left, 50)) + 1,
                               [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(ctx, TRUE);
    // The timer may have fired and removed itself already, hence the lookup before destroying it.
    if (GSource* s = g_main_context_find_source_by_id(ctx, tick)) g_source_destroy(s);
  }
  return true;
}

void MainQueue::runFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  runUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::milliseconds(1));
}

int MainQueue::drain() {
  int n = 0;
  while (g_main_context_iteration(g_main_context_default(), FALSE)) ++n;
  return n;
}

}  // namespace ov
