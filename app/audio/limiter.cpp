// The look-ahead peak limiter and the plain gain.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dsp.h"

namespace ov::DSP {

void limit(Samples& x, double sr, double ceilingDB) {
  const size_t n = x.size();
  if (n == 0) return;
  const float c = float(std::pow(10.0, ceilingDB / 20.0));
  const double windowD = 0.005 * sr;
  const size_t w = windowD >= 1 && windowD < 1e12 ? size_t(windowD) : 1;
  const float release = float(std::exp(-1.0 / (0.08 * sr)));

  std::vector<float> need(n);
  for (size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    need[i] = a > c ? c / a : 1.0f;
  }

  // Sliding minimum of the needs up to w samples ahead, with a monotonic queue that is only
  // compacted once its dead head grows past 256 pairs, so each sample enters and leaves once.
  std::vector<float> low(n);
  std::vector<std::pair<size_t, float>> queue;
  size_t head = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + w < n) {
      const float ahead = need[i + w];
      while (queue.size() > head && queue.back().second >= ahead) queue.pop_back();
      queue.emplace_back(i + w, ahead);
    }
    while (head < queue.size() && queue[head].first < i) ++head;
    if (head > 256) {
      queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(head));
      head = 0;
    }
    const float front = head < queue.size() ? queue[head].second : 1.0f;
    low[i] = std::min(front, need[i]);
  }

  double sum = double(w);
  float g = 1.0f;
  for (size_t j = 0; j < n; ++j) {
    sum += double(low[j]) - (j >= w ? double(low[j - w]) : 1.0);
    const float avg = float(sum / double(w));
    const float v = std::min(need[j], avg);
    g = v < g ? v : v - (v - g) * release;
    x[j] *= g;
    if (std::fabs(x[j]) > c) x[j] = x[j] > 0 ? c : -c;
  }
}

void gain(Samples& samples, double db) {
  const float factor = float(std::pow(10.0, db / 20.0));
  for (float& v : samples) v *= factor;
}

}  // namespace ov::DSP
