#pragma once
// Serial queues (one worker thread each, FIFO) and the shared global pool for background
// work. Results hop back with MainQueue::post.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov {

// A FIFO of work that threads take from until it is closed and empty.
class WorkList {
 public:
  void push(std::function<void()> fn);
  // Blocks for the next item; an empty function once closed and drained.
  std::function<void()> take();
  void close();
  // Runs items until closed and drained.
  void serve();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
};

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();  // finishes the queued work, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> fn);
  // Runs fn on the queue and waits for it (never call from the queue itself).
  void sync(const std::function<void()>& fn);
  const std::string& name() const { return name_; }
  bool isCurrent() const;

 private:
  std::string name_;
  WorkList work_;
  std::thread thread_;
};

class GlobalPool {
 public:
  static void async(std::function<void()> fn);
  static int threadCount();
};

}  // namespace ov
