#include "audio/chapter_pipeline.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/room_reverb.h"
#include "audio/tone_eq.h"

namespace ov {

namespace {

constexpr size_t kBlock = size_t(1) << 16;  // samples handed from stage to stage
constexpr size_t kQueued = 4;               // blocks waiting before a stage at most
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kGainRun = size_t(1) << 19;  // samples gained before the limiter is told

// Fresh memory is slow to touch page by page on some systems (virtual machines above all);
// the long buffers ask for huge pages where the kernel grants them on request.
void adviseHugePages(void* p, size_t bytes) {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~uintptr_t(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

struct Block {
  std::vector<float> x, weighted;
  size_t start = 0, n = 0;
};

// A bounded queue of blocks between two stages.
class Channel {
 public:
  // False when the pipeline was stopped.
  bool push(Block* b) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kQueued || stopped_; });
    if (stopped_) return false;
    queue_.push_back(b);
    changed_.notify_all();
    return true;
  }
  // Null once the channel is closed and empty, or the pipeline was stopped.
  Block* pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_ || stopped_; });
    if (stopped_ || queue_.empty()) return nullptr;
    Block* b = queue_.front();
    queue_.pop_front();
    changed_.notify_all();
    return b;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block*> queue_;
  bool closed_ = false, stopped_ = false;
};

// Blocks are reused once the last stage is done with them, so the pipeline touches fresh
// memory only for the few blocks in flight.
class BlockPool {
 public:
  Block* take() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Block* b = free_.back();
      free_.pop_back();
      return b;
    }
    auto& b = all_.emplace_back(std::make_unique<Block>());
    b->x.resize(kBlock);
    b->weighted.resize(kBlock);
    return b.get();
  }
  void give(Block* b) {
    std::lock_guard lock(mutex_);
    free_.push_back(b);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> all_;
  std::vector<Block*> free_;
};

// One step: works on a block in place. `total` is the chapter's length once known, else 0;
// a step that must know it for the samples near the end asks for `margin` samples of
// look-ahead, and is only handed a block once that much follows it or the chapter has ended.
struct Step {
  std::function<void(Block&, size_t total)> run;
  size_t margin = 0;
};

}  // namespace

struct ChapterPipeline::Impl {
  double sr;
  size_t renderTail;
  BlockPool pool;
  std::vector<Step> steps;
  std::vector<std::unique_ptr<Channel>> channels;  // channels[i] feeds steps[i]
  std::vector<std::thread> threads;
  std::mutex errorMutex;
  std::exception_ptr error;
  bool finished = false;

  // The source's block being filled.
  Block* filling = nullptr;
  size_t pushed = 0;

  // The state of each step, owned here and used only by its step's thread.
  std::optional<ToneEQ::Chain> eq;
  std::optional<SmallRoom> room;
  std::optional<DSP::BedMixer> music, ambience;
  DSP::LoudnessMeter meter;
  size_t head, tail;
  Samples chapter;                  // the head's silence, then the processed samples
  std::atomic<size_t> expected{0};  // the caller's guess at the chapter's length

  Impl(double rate, const DSP::RenderSteps& render, const Beds& beds, size_t headSamples, size_t tailSamples)
      : sr(rate), renderTail(render.tail), meter(rate), head(headSamples), tail(tailSamples) {
    chapter.assign(head, 0.0f);
    if (!render.tone.isFlat()) {
      eq.emplace(sr, render.tone);
      if (!eq->empty()) steps.push_back({[this](Block& b, size_t) { eq->process(b.x.data(), b.n); }, 0});
    }
    if (render.room) {
      room.emplace(sr, render.roomWet);
      if (room->active()) steps.push_back({[this](Block& b, size_t) { room->process(b.x.data(), b.n); }, 0});
    }
    if (render.timePitch)
      // With this much look-ahead a block not at the end belongs to a chapter long enough to
      // be faded, and lies before its end fade.
      steps.push_back(
          {[this](Block& b, size_t total) { DSP::edgeFades(b.x.data(), b.n, b.start, total ? total : SIZE_MAX, sr); },
           size_t(0.03 * sr) + 1});
    if (beds.music && !beds.music->empty()) {
      music.emplace(*beds.music, sr, beds.musicDB, beds.duckDB, beds.fadeIn, beds.fadeOut);
      steps.push_back(
          {[this](Block& b, size_t total) { music->process(b.x.data(), b.n, total); }, music->fadeOutLength()});
    }
    if (beds.ambience && !beds.ambience->empty()) {
      ambience.emplace(*beds.ambience, sr, beds.ambDB, beds.ambDuckDB, beds.ambFadeIn, beds.ambFadeOut);
      steps.push_back(
          {[this](Block& b, size_t total) { ambience->process(b.x.data(), b.n, total); }, ambience->fadeOutLength()});
    }
    steps.push_back({[this](Block& b, size_t) { meter.weigh(b.x.data(), b.weighted.data(), b.n); }, 0});
    steps.push_back({[this](Block& b, size_t) {
                       meter.add(b.weighted.data(), b.n);
                       store(b.x.data(), b.n);
                     },
                     0});
    for (size_t i = 0; i < steps.size(); ++i) channels.push_back(std::make_unique<Channel>());
    try {
      for (size_t i = 0; i < steps.size(); ++i) threads.emplace_back([this, i] { runStep(i); });
    } catch (...) {
      stopAll();
      join();
      throw;
    }
  }

  // Appends to the framed chapter, which is grown here, on the last step's thread, while the
  // takes are still being laid out, to the caller's guess at its length (room is only
  // reserved: pages are touched as they are written), so the finished chapter is not copied
  // once more at the end.
  void store(const float* x, size_t n) {
    const size_t need = chapter.size() + n + tail;
    if (need > chapter.capacity()) {
      const size_t guess = head + expected.load(std::memory_order_relaxed) + renderTail + tail;
      Samples bigger;
      bigger.reserve(std::max({need, guess + guess / 8, 2 * chapter.capacity()}));
      adviseHugePages(bigger.data(), bigger.capacity() * sizeof(float));
      bigger.insert(bigger.end(), chapter.begin(), chapter.end());
      chapter = std::move(bigger);
    }
    chapter.insert(chapter.end(), x, x + n);
  }

  void stopAll() {
    for (auto& c : channels) c->stop();
  }

  void runStep(size_t i) {
    const Step& step = steps[i];
    Channel& in = *channels[i];
    Channel* out = i + 1 < channels.size() ? channels[i + 1].get() : nullptr;
    bool ok = true;
    try {
      const auto pass = [&](Block* b, size_t total) {
        step.run(*b, total);
        if (out) return out->push(b);
        pool.give(b);
        return true;
      };
      std::deque<Block*> held;
      size_t received = 0;
      while (Block* b = in.pop()) {
        received = b->start + b->n;
        held.push_back(b);
        while (ok && !held.empty() && held.front()->start + held.front()->n + step.margin <= received) {
          Block* front = held.front();
          held.pop_front();
          ok = pass(front, 0);
        }
        if (!ok) break;
      }
      // The input ran dry: the chapter has ended, unless the pipeline was stopped.
      for (Block* b : held) {
        if (!ok || in.stopped()) break;
        ok = pass(b, received);
      }
    } catch (...) {
      std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
      ok = false;
    }
    if (!ok) stopAll();
    if (out) out->close();
  }

  void send() {
    if (!filling) return;
    Block* b = filling;
    filling = nullptr;
    if (!channels.front()->push(b)) pool.give(b);
  }

  void push(const float* x, size_t n) {
    while (n > 0) {
      if (!filling) {
        filling = pool.take();
        filling->start = pushed;
        filling->n = 0;
      }
      const size_t k = std::min(n, kBlock - filling->n);
      std::memcpy(filling->x.data() + filling->n, x, k * sizeof(float));
      filling->n += k;
      pushed += k;
      x += k;
      n -= k;
      if (filling->n == kBlock) send();
    }
  }

  void pushSilence(size_t n) {
    static const std::vector<float> zeros(kBlock, 0.0f);
    while (n > 0) {
      const size_t k = std::min(n, kBlock);
      push(zeros.data(), k);
      n -= k;
    }
  }

  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

ChapterPipeline::ChapterPipeline(double sr, const DSP::RenderSteps& render, const Beds& beds, size_t head, size_t tail)
    : impl_(std::make_unique<Impl>(sr, render, beds, head, tail)) {}

ChapterPipeline::~ChapterPipeline() {
  if (!impl_->finished) impl_->stopAll();
  impl_->join();
}

void ChapterPipeline::push(const float* x, size_t n) { impl_->push(x, n); }

void ChapterPipeline::expect(size_t samples) { impl_->expected.store(samples, std::memory_order_relaxed); }

Samples ChapterPipeline::finish(double loudness, double ceilingDB) {
  Impl& p = *impl_;
  p.finished = true;
  p.pushSilence(p.renderTail);
  p.send();
  p.channels.front()->close();
  p.join();
  if (p.error) std::rethrow_exception(p.error);

  Samples out = std::move(p.chapter);
  const size_t n = out.size() - p.head;
  const double level = p.meter.result();
  const float factor = DSP::gainFactor(loudness - level);
  const bool gained = level > -69;

  // The limiter follows the gain on its own threads, run by run.
  float* const body = out.data() + p.head;
  std::mutex mutex;
  std::condition_variable progressed;
  size_t done = gained ? 0 : n;
  std::thread limiter([&] {
    DSP::limitAsWritten(body, n, p.sr, ceilingDB, [&](size_t upTo) {
      std::unique_lock lock(mutex);
      progressed.wait(lock, [&] { return done >= upTo; });
    });
  });
  for (size_t at = 0; gained && at < n; at += kGainRun) {
    const size_t end = std::min(n, at + kGainRun);
    for (size_t i = at; i < end; ++i) body[i] *= factor;
    std::lock_guard lock(mutex);
    done = end;
    progressed.notify_all();
  }
  limiter.join();
  out.resize(p.head + n + p.tail, 0.0f);
  return out;
}

}  // namespace ov
