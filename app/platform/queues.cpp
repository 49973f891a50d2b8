#include "queues.h"

#include <pthread.h>

#include <algorithm>
#include <future>

namespace ov {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { loop(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  std::promise<void> done;
  async([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::loop() {
  // Thread names are limited to 15 bytes on Linux.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

namespace {
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void add(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "ov-global");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  // At least 4 threads, so a few long jobs (an EPUB build, an import) never starve the rest.
  static Pool p(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return p;
}
}  // namespace

void GlobalPool::async(std::function<void()> fn) { pool().add(std::move(fn)); }
int GlobalPool::threadCount() { return pool().size(); }

}  // namespace ov
