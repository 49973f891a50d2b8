#pragma once
// A long sound encoded in stretches on worker threads. Each stretch's encoder starts some
// frames before the stretch (pre-roll, so its state has settled by the first frame it
// keeps) and reads some frames past it (look-ahead, so its last frames see what follows).
// Results come back in order, and memory stays bounded by the stretches in flight whatever
// the sound's length.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_io.h"
#include "platform/queues.h"

namespace ov::Encode {

struct Stretch {
  Samples input;           // pre-roll, the stretch, look-ahead
  int64_t inputStart = 0;  // where input[0] lies in the whole sound
  int64_t keepFrom = 0;    // the stretch itself: [keepFrom, keepTo)
  int64_t keepTo = 0;
  bool first = false;
  bool last = false;
};

// How many threads "all cores" means, at least one.
inline unsigned encoderThreads(unsigned requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class Result>
class StretchPipeline {
 public:
  using EncodeFn = std::function<Result(const Stretch&)>;
  using TakeFn = std::function<void(Result&&)>;
  using DoneFn = std::function<void(int64_t samples)>;

  // Lengths in samples; stretch and preroll should be whole frames of the codec. `done`
  // hears, after each result taken, how many samples of the sound are encoded.
  StretchPipeline(size_t stretch, size_t preroll, size_t lookahead, unsigned threads, EncodeFn encode, TakeFn take,
                  DoneFn done = {})
      : stretch_(std::max<size_t>(stretch, 1)),
        preroll_(preroll),
        lookahead_(lookahead),
        inFlight_(2 * size_t(threads)),
        encode_(std::move(encode)),
        take_(std::move(take)),
        done_(std::move(done)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work_.serve(); });
  }

  ~StretchPipeline() {
    abandoned_ = true;
    work_.close();
    for (auto& t : workers_) t.join();
  }

  StretchPipeline(const StretchPipeline&) = delete;
  StretchPipeline& operator=(const StretchPipeline&) = delete;

  void append(const float* x, size_t n) {
    const int64_t end = bufStart_ + int64_t(buf_.size()) + int64_t(n);
    while (end >= next_ + int64_t(stretch_ + lookahead_)) {
      submit(cut(x, n, next_ + int64_t(stretch_ + lookahead_)), next_ + int64_t(stretch_), false,
             next_ + int64_t(stretch_));
      next_ += int64_t(stretch_);
    }
    // Keep only what the next stretch reads: its pre-roll and everything after.
    const int64_t keepFrom = std::max<int64_t>(0, next_ - int64_t(preroll_));
    Samples kept = range(x, n, std::max(keepFrom, bufStart_), end);
    buf_ = std::move(kept);
    bufStart_ = std::max(keepFrom, bufStart_);
  }

  // The last stretch, then every result in order.
  void finish() {
    const int64_t end = bufStart_ + int64_t(buf_.size());
    if (end > next_ || next_ == 0) submit(cut(nullptr, 0, end), INT64_MAX, true, end);
    while (!pending_.empty()) takeFront();
  }

 private:
  // Samples [from, to) of the buffered samples followed by x; from is never before bufStart_.
  Samples range(const float* x, size_t n, int64_t from, int64_t to) const {
    Samples out;
    out.reserve(size_t(std::max<int64_t>(to - from, 0)));
    const int64_t bufEnd = bufStart_ + int64_t(buf_.size());
    if (from < bufEnd && to > from)
      out.insert(out.end(), buf_.begin() + (from - bufStart_), buf_.begin() + (std::min(to, bufEnd) - bufStart_));
    const int64_t a = std::max(from, bufEnd);
    if (to > a && x) out.insert(out.end(), x + (a - bufEnd), x + std::min<int64_t>(to - bufEnd, int64_t(n)));
    return out;
  }

  Stretch cut(const float* x, size_t n, int64_t to) const {
    Stretch s;
    s.inputStart = std::max<int64_t>(0, next_ - int64_t(preroll_));
    s.input = range(x, n, s.inputStart, to);
    s.keepFrom = next_;
    s.first = next_ == 0;
    return s;
  }

  // `end`: where the stretch ends in the sound, once its result is taken.
  void submit(Stretch s, int64_t keepTo, bool last, int64_t end) {
    s.keepTo = keepTo;
    s.last = last;
    auto task = std::make_shared<std::packaged_task<Result()>>([this, s = std::move(s)] {
      if (abandoned_) throw std::runtime_error("abandoned");
      return encode_(s);
    });
    pending_.push_back({task->get_future(), end});
    work_.push([task] { (*task)(); });
    while (pending_.size() > inFlight_) takeFront();
  }

  void takeFront() {
    auto [f, end] = std::move(pending_.front());
    pending_.pop_front();
    take_(f.get());
    if (done_) done_(end);
  }

  const size_t stretch_, preroll_, lookahead_, inFlight_;
  EncodeFn encode_;
  TakeFn take_;
  DoneFn done_;
  Samples buf_;
  int64_t bufStart_ = 0;
  int64_t next_ = 0;  // where the next stretch starts
  std::deque<std::pair<std::future<Result>, int64_t>> pending_;
  std::atomic<bool> abandoned_{false};
  WorkList work_;
  std::vector<std::thread> workers_;
};

}  // namespace ov::Encode
