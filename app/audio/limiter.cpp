// The look-ahead peak limiter and the plain gain.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dsp.h"

namespace ov::DSP {

// One pass with look-ahead: at sample i the sliding minimum takes in the need of sample
// i + w (still unscaled, as nothing at or after i has been touched) and the gain stage uses
// the minima of samples i and i - w, kept in a ring of w + 1. The same arithmetic as
// computing every need and minimum first, without two buffers as long as the sound.
void limit(Samples& samples, double sr, double ceilingDB) { limit(samples.data(), samples.size(), sr, ceilingDB); }

void limit(float* x, size_t n, double sr, double ceilingDB) {
  if (n == 0) return;
  const float c = float(std::pow(10.0, ceilingDB / 20.0));
  const double windowD = 0.005 * sr;
  const size_t w = windowD >= 1 && windowD < 1e12 ? size_t(windowD) : 1;
  const float release = float(std::exp(-1.0 / (0.08 * sr)));
  const auto needOf = [c](float v) {
    const float a = std::fabs(v);
    return a > c ? c / a : 1.0f;
  };

  // Sliding minimum of the needs up to w samples ahead, with a monotonic queue that is only
  // compacted once its dead head grows past 256 pairs, so each sample enters and leaves once.
  std::vector<std::pair<size_t, float>> queue;
  size_t head = 0;
  const size_t ring = std::min(w, n) + 1;
  std::vector<float> low(ring);

  double sum = double(w);
  float g = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    if (i + w < n) {
      const float ahead = needOf(x[i + w]);
      while (queue.size() > head && queue.back().second >= ahead) queue.pop_back();
      queue.emplace_back(i + w, ahead);
    }
    while (head < queue.size() && queue[head].first < i) ++head;
    if (head > 256) {
      queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(head));
      head = 0;
    }
    const float need = needOf(x[i]);
    const float front = head < queue.size() ? queue[head].second : 1.0f;
    const float lowI = std::min(front, need);
    low[i % ring] = lowI;

    sum += double(lowI) - (i >= w ? double(low[(i - w) % ring]) : 1.0);
    const float avg = float(sum / double(w));
    const float v = std::min(need, avg);
    g = v < g ? v : v - (v - g) * release;
    x[i] *= g;
    if (std::fabs(x[i]) > c) x[i] = x[i] > 0 ? c : -c;
  }
}

float gainFactor(double db) { return float(std::pow(10.0, db / 20.0)); }

void gain(Samples& samples, double db) {
  const float factor = gainFactor(db);
  for (float& v : samples) v *= factor;
}

}  // namespace ov::DSP
