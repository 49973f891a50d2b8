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
  void loop();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

class GlobalPool {
 public:
  static void async(std::function<void()> fn);
  static int threadCount();
};

}  // namespace ov
