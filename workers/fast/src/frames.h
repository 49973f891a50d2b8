// What the post-processing steps share: levels of 10 ms windows and order statistics.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ovfast {

// RMS of each whole window of w samples; a partial last window is not measured.
inline std::vector<float> window_levels(const std::vector<float> &x, size_t w) {
  std::vector<float> out;
  if (w == 0) return out;
  const size_t m = x.size() / w;
  out.resize(m);
  for (size_t k = 0; k < m; ++k) {
    double sum = 0;
    for (size_t i = k * w; i < k * w + w; ++i) sum += double(x[i]) * x[i];
    out[k] = float(std::sqrt(sum / double(w)));
  }
  return out;
}

// The element at index i of the values once sorted (the list is taken by value).
template <class T>
T nth_value(std::vector<T> v, size_t i) {
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

// Truncation of a millisecond or sample figure from a request, kept inside a long.
inline long trunc_long(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 4.0e18) return 4000000000000000000L;
  if (v <= -4.0e18) return -4000000000000000000L;
  return long(std::trunc(v));
}

}  // namespace ovfast
