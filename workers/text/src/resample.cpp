/*
 * Computes each 16000 Hz sample from the input samples around its matching fractional position,
 * weighting them by distance and keeping no state between calls.
 */
#include "resample.h"

#include <algorithm>
#include <cmath>

namespace ot {

std::vector<float> resampleTo16k(const std::vector<float>& in, int rate) {
  const double r = rate / 16000.0;
  // Rounding down drops a partial last step: 100 samples at 48000 Hz give r = 3 and 33 outputs.
  const auto outLen = static_cast<long long>(std::floor(static_cast<double>(in.size()) / r));
  std::vector<float> out;
  if (outLen <= 0) return out;
  out.resize(static_cast<size_t>(outLen));
  const double c = 0.95 * std::min(1.0, 1.0 / r);
  const long long n = static_cast<long long>(in.size());
  for (long long i = 0; i < outLen; ++i) {
    const double t = static_cast<double>(i) * r;
    const auto j = static_cast<long long>(std::floor(t));
    double acc = 0, norm = 0;
    // The bounds clip the taps to the input: at t = 1.5, j is 1 and k starts at 0 instead of -14.
    for (long long k = std::max(0LL, j - 15); k <= std::min(n - 1, j + 16); ++k) {
      const double d = t - static_cast<double>(k);
      const double x = c * M_PI * d;
      const double s = d == 0 ? 1.0 : std::sin(x) / x;
      const double w = 0.5 + 0.5 * std::cos(M_PI * d / 16.0);
      acc += w * s * in[static_cast<size_t>(k)];
      norm += w * s;
    }
    out[static_cast<size_t>(i)] = norm == 0 ? 0.0f : static_cast<float>(acc / norm);
  }
  return out;
}

}  // namespace ot
