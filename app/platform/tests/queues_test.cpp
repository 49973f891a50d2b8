/*
 * Runs the queues, the pool and the timer against real threads and clocks. Work posted to the main
 * queue, and timer ticks, are expected to run while a test pumps the loop with runUntil or runFor,
 * so their effects are checked after such a call. Waits for posted work, pool work and ticks have
 * a deadline, which turns a lost callback into a failed check.
 */
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, RunsPostsInOrderAndNeverSynchronously) {
  MainQueue::markMainThread();
  std::vector<int> seen;
  MainQueue::post([&] { seen.push_back(1); });
  MainQueue::post([&] {
    seen.push_back(2);
    MainQueue::post([&] { seen.push_back(4); });
    seen.push_back(3);  // the nested post waits its turn
  });
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(MainQueue::runUntil([&] { return seen.size() == 4; }, 2s));
  // A nested post that ran inline would give 1, 2, 4, 3.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainQueue, BackgroundResultsHopToTheMainThread) {
  MainQueue::markMainThread();
  std::atomic<bool> onMain{false};
  // A plain bool is enough: the posted callback writes it and the runUntil condition reads it,
  // both on the main thread.
  bool done = false;
  SerialQueue queue("test-queue");
  queue.async([&] {
    EXPECT_FALSE(MainQueue::isMainThread());
    MainQueue::post([&] {
      onMain = MainQueue::isMainThread();
      done = true;
    });
  });
  EXPECT_TRUE(MainQueue::runUntil([&] { return done; }, 2s));
  EXPECT_TRUE(onMain);
}

TEST(MainQueue, RunUntilGivesUpAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MainQueue::runUntil([] { return false; }, 120ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 2s);
}

TEST(SerialQueue, KeepsOrderAndFinishesQueuedWorkOnDestruction) {
  std::vector<int> seen;
  {
    SerialQueue q("studio");
    // The appends take no lock, which is sound only because the queue runs one task at a time.
    // Leaving the scope drains the queue, so seen can be read afterwards.
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncWaitsForTheWork) {
  SerialQueue q("studio-listen");
  int value = 0;
  q.sync([&] {
    EXPECT_TRUE(q.isCurrent());
    value = 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(q.isCurrent());
}

TEST(GlobalPool, RunsWorkConcurrently) {
  std::atomic<int> inside{0}, most{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    GlobalPool::async([&] {
      int now = ++inside;
      int prev = most.load();
      // Raises most to now unless another thread got higher. A failed exchange reloads prev: with
      // now 3 and prev 2, if another thread stores 4, prev becomes 4 and the loop ends.
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      // Keeps each task inside long enough to overlap with others; without it most could stay at
      // 1.
      std::this_thread::sleep_for(50ms);
      --inside;
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), 4) << "the pool did not finish the work";
  EXPECT_GE(GlobalPool::threadCount(), 4);
  EXPECT_GT(most.load(), 1);
}

TEST(Timer, FiresOnceOrRepeatsAndStopsWithItsOwner) {
  struct Owner {
    int ticks = 0;
  };
  auto owner = std::make_shared<Owner>();
  Timer once, repeat;
  once.start<Owner>(10ms, owner, [](Owner& o) { o.ticks += 100; });
  repeat.start<Owner>(5ms, owner, [](Owner& o) { o.ticks += 1; }, true);
  // After the single shot's 100, three repeat ticks are enough.
  EXPECT_TRUE(MainQueue::runUntil([&] { return owner->ticks >= 103; }, 2s));
  EXPECT_FALSE(once.active());
  EXPECT_TRUE(repeat.active());

  std::weak_ptr<Owner> weak = owner;
  owner.reset();  // the timer holds it weakly: it is gone now
  EXPECT_TRUE(weak.expired());
  // The repeat timer learns that its owner is gone only at its next tick, so the loop has to be
  // pumped before active() turns false.
  MainQueue::runFor(30ms);
  EXPECT_FALSE(repeat.active());
}

TEST(Timer, CancelFromInsideItsOwnCallback) {
  auto owner = std::make_shared<int>(0);
  Timer t;
  t.start<int>(
      1ms, owner,
      [&t](int& n) {
        ++n;
        // This detaches the tick while fire() is still inside the callback; fire() then finds no
        // timer and leaves t alone.
        t.cancel();
      },
      true);
  MainQueue::runFor(40ms);
  EXPECT_EQ(*owner, 1);
  EXPECT_FALSE(t.active());
}

}  // namespace
}  // namespace ov
