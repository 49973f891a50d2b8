// The look-ahead peak limiter and the plain gain.
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp.h"

namespace ov::DSP {

namespace {

constexpr size_t kChunk = size_t(1) << 15;

struct Params {
  float c;
  size_t w;
  float release;
};

float needOf(float v, float c) {
  const float a = std::fabs(v);
  return a > c ? c / a : 1.0f;
}

// The look-ahead half for samples [a, b): each sample's need, and the lowest need over its
// window [i, i + w] (within the first window from w on only, as it has always been), by a
// monotonic queue. Reads the samples up to b + w, none of which the gain half has touched yet.
void lookAhead(const float* x, size_t n, size_t a, size_t b, const Params& p, float* need, float* low,
               std::vector<size_t>& queue, std::vector<float>& needs) {
  const size_t end = std::min(n, b + p.w);
  needs.resize(end - a);
  for (size_t j = a; j < end; ++j) needs[j - a] = needOf(x[j], p.c);
  queue.resize(end - a + 1);
  size_t head = 0, tail = 0;  // queue[head, tail): indices with rising needs
  size_t next = std::max(a, p.w);  // the next index to enter the queue
  for (size_t i = a; i < b; ++i) {
    const size_t hi = std::min(i + p.w, n - 1);
    for (; next <= hi; ++next) {
      const float v = needs[next - a];
      while (tail > head && needs[queue[tail - 1] - a] >= v) --tail;
      queue[tail++] = next;
    }
    while (head < tail && queue[head] < i) ++head;
    const float front = head < tail ? needs[queue[head] - a] : 1.0f;
    need[i - a] = needs[i - a];
    low[i - a] = std::min(front, needs[i - a]);
  }
}

// The gain half for samples [a, b), strictly in order: the moving average of the minima, and
// the gain falling at once and recovering with the release.
struct GainState {
  double sum;
  float g = 1.0f;
  std::vector<float> ring;  // the last w + 1 minima
};

void applyGain(float* x, size_t a, size_t b, const Params& p, const float* need, const float* low, GainState& s) {
  const size_t ring = s.ring.size(), w = p.w;
  const float c = p.c, release = p.release;
  float* const minima = s.ring.data();
  double sum = s.sum;
  float g = s.g;
  // Positions of samples i and i - w in the ring, kept without a division per sample.
  size_t at = a % ring, back = (a + ring - w % ring) % ring;
  for (size_t i = a; i < b; ++i) {
    const float lowI = low[i - a];
    minima[at] = lowI;
    sum += double(lowI) - (i >= w ? double(minima[back]) : 1.0);
    if (++at == ring) at = 0;
    if (++back == ring) back = 0;
    const float avg = float(sum / double(w));
    const float v = std::min(need[i - a], avg);
    g = v < g ? v : v - (v - g) * release;
    x[i] *= g;
    if (std::fabs(x[i]) > c) x[i] = x[i] > 0 ? c : -c;
  }
  s.sum = sum;
  s.g = g;
}

}  // namespace

// At sample i the limiter takes the lowest need over the next w samples (still unscaled, as
// nothing at or after i has been touched), averages those minima over the last w samples
// and lets the gain fall at once and recover slowly. Long sounds run the look-ahead half a few
// chunks ahead on a second thread; the gain half alone is strictly sequential.
void limit(float* x, size_t n, double sr, double ceilingDB) { limitAsWritten(x, n, sr, ceilingDB, [](size_t) {}); }

void limitAsWritten(float* x, size_t n, double sr, double ceilingDB, const std::function<void(size_t)>& waitFor) {
  if (n == 0) return;
  Params p;
  p.c = float(std::pow(10.0, ceilingDB / 20.0));
  const double windowD = 0.005 * sr;
  p.w = windowD >= 1 && windowD < 1e12 ? size_t(windowD) : 1;
  p.release = float(std::exp(-1.0 / (0.08 * sr)));
  GainState state;
  state.sum = double(p.w);
  state.ring.assign(std::min(p.w, n) + 1, 0.0f);

  const size_t chunks = (n + kChunk - 1) / kChunk;
  struct Slot {
    std::vector<float> need, low;
  };
  if (chunks < 3) {
    Slot s{std::vector<float>(n), std::vector<float>(n)};
    std::vector<size_t> queue;
    std::vector<float> needs;
    waitFor(n);
    lookAhead(x, n, 0, n, p, s.need.data(), s.low.data(), queue, needs);
    applyGain(x, 0, n, p, s.need.data(), s.low.data(), state);
    return;
  }

  constexpr size_t kSlots = 4;
  std::array<Slot, kSlots> slots;
  for (Slot& s : slots) s.need.resize(kChunk), s.low.resize(kChunk);
  std::mutex mutex;
  std::condition_variable changed;
  size_t made = 0, used = 0;  // chunks looked ahead, chunks gained
  // Sized here, so nothing on the second thread allocates or throws.
  std::vector<size_t> queue;
  std::vector<float> needs;
  queue.reserve(kChunk + p.w + 1);
  needs.reserve(kChunk + p.w);
  std::thread ahead([&] {
    for (size_t k = 0; k < chunks; ++k) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return k < used + kSlots; });
      }
      Slot& s = slots[k % kSlots];
      waitFor(std::min(n, (k + 1) * kChunk + p.w));
      lookAhead(x, n, k * kChunk, std::min(n, (k + 1) * kChunk), p, s.need.data(), s.low.data(), queue, needs);
      std::lock_guard lock(mutex);
      made = k + 1;
      changed.notify_all();
    }
  });
  for (size_t k = 0; k < chunks; ++k) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return made > k; });
    }
    const Slot& s = slots[k % kSlots];
    applyGain(x, k * kChunk, std::min(n, (k + 1) * kChunk), p, s.need.data(), s.low.data(), state);
    std::lock_guard lock(mutex);
    used = k + 1;
    changed.notify_all();
  }
  ahead.join();
}

void limit(Samples& samples, double sr, double ceilingDB) { limit(samples.data(), samples.size(), sr, ceilingDB); }

float gainFactor(double db) { return float(std::pow(10.0, db / 20.0)); }

void gain(Samples& samples, double db) {
  const float factor = gainFactor(db);
  for (float& v : samples) v *= factor;
}

}  // namespace ov::DSP
