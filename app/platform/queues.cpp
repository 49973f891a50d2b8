/*
 * Runs functions on background threads: a serial queue has one thread serving a WorkList, the
 * global pool has several serving a shared one. Threads take the front item under the mutex and
 * run it with the mutex released. Closing a list drops nothing: threads leave only once it is
 * empty, so the joins that follow wait for queued work.
 */
#include "queues.h"

#include <pthread.h>

#include <algorithm>
#include <future>

namespace ov {

// fn must not be empty: serve() takes an empty function as the sign to stop.
void WorkList::push(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

std::function<void()> WorkList::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return closed_ || !work_.empty(); });
  if (work_.empty()) return {};
  auto fn = std::move(work_.front());
  work_.pop_front();
  return fn;
}

void WorkList::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

void WorkList::serve() {
  while (auto fn = take()) fn();
}

// The thread starts last because thread_ is declared after name_ and work_, which it uses at once.
SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), thread_([this] {
        // Thread names are limited to 15 bytes on Linux.
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        work_.serve();
      }) {}

SerialQueue::~SerialQueue() {
  work_.close();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> fn) { work_.push(std::move(fn)); }

void SerialQueue::sync(const std::function<void()>& fn) {
  std::promise<void> done;
  // Capturing by reference is sound because this frame waits until done is set.
  async([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

namespace {
struct Pool {
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "ov-global");
        work.serve();
      });
  }
  ~Pool() {
    work.close();
    for (auto& t : threads) t.join();
  }
  WorkList work;
  std::vector<std::thread> threads;
};

Pool& pool() {
  // At least 4 threads, so a few long jobs (an EPUB build, an import) never starve the rest.
  static Pool p(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return p;
}
}  // namespace

void GlobalPool::async(std::function<void()> fn) { pool().work.push(std::move(fn)); }
int GlobalPool::threadCount() { return static_cast<int>(pool().threads.size()); }

}  // namespace ov
