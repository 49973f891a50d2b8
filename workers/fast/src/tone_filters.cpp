// The two filters of the clean-up: the low cut and the treble control's measurement and
// shelf.
#include "fft.h"
#include "frames.h"
#include "noise_cleanup.h"

#include <cmath>
#include <limits>

namespace ovfast {

namespace {

struct biquad {
  double b0, b1, b2, a1, a2;  // normalised by a0
};

// One pass front to back (or back to front), the previous inputs starting at `held` and
// the previous outputs at 0.
void run_biquad(std::vector<float> &x, const biquad &q, bool backwards, double held) {
  double x1 = held, x2 = held, y1 = 0, y2 = 0;
  const size_t n = x.size();
  for (size_t step = 0; step < n; ++step) {
    float &s = x[backwards ? n - 1 - step : step];
    const double in = s;
    const double out = q.b0 * in + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = out;
    s = float(out);
  }
}

}  // namespace

void low_cut(std::vector<float> &x, int rate, double lowcut) {
  // At or above half the rate the design has a pole outside the unit circle and the take
  // would run off to infinity; there is nothing below such a corner to keep anyway.
  if (!(lowcut > 0) || x.empty() || rate <= 0 || !(lowcut < rate / 2.0)) return;
  const double w = 2 * M_PI * lowcut / rate;
  const double alpha = std::sin(w) / 1.41421356, a0 = 1 + alpha, cw = std::cos(w);
  const biquad q{(1 + cw) / (2 * a0), -(1 + cw) / a0, (1 + cw) / (2 * a0), -2 * cw / a0, (1 - alpha) / a0};
  for (int pass = 0; pass < 2; ++pass) run_biquad(x, q, false, x.front());
}

double treble_ratio(const std::vector<float> &x, int rate) {
  constexpr size_t kN = 1024, kHop = 256;
  const size_t n = x.size();
  if (n < 4096 || rate <= 0) return -99;
  std::vector<float> window(kN);
  for (size_t k = 0; k < kN; ++k) window[k] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(k) / 1023.0));
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> low, high;
  std::vector<cpx> X(kN);
  for (size_t start = 0; start + kN <= n; start += kHop) {
    for (size_t k = 0; k < kN; ++k) X[k] = cpx(x[start + k] * window[k], 0.0f);
    fft(X, false);
    double lo = 0, hi = 0;
    for (size_t k = 1; k <= 511; ++k) {
      const double f = double(k) * rate / 1024.0;
      const double re = X[k].real(), im = X[k].imag();
      const double p = (std::isinf(re) || std::isinf(im)) ? inf : re * re + im * im;
      if (f > 100 && f < 7000) lo += p;
      else if (f >= 7000 && f < 11500) hi += p;
    }
    low.push_back(lo);
    high.push_back(hi);
  }
  const double loud = nth_value(low, size_t(0.95 * double(low.size()))) * std::pow(10.0, -2.5);
  double sum_lo = 0, sum_hi = 0;
  size_t active = 0;
  for (size_t i = 0; i < low.size(); ++i) {
    if (low[i] > loud) {
      ++active;
      sum_lo += low[i];
      sum_hi += high[i];
    }
  }
  if (active < 4 || !(sum_lo > 0) || !(sum_hi > 0)) return -99;
  return 10 * std::log10(sum_hi / sum_lo);
}

void treble_control(std::vector<float> &x, int rate, double treble) {
  if (!(treble < 0) || rate <= 0 || long(x.size()) <= rate / 2) return;
  const double ratio = treble_ratio(x, rate);
  if (!(ratio > treble)) return;
  const double cut = std::min(ratio - treble, 14.0);
  const double A = std::pow(10.0, -0.25 * cut / 40);
  const double f0 = std::min(0.45 * rate, 8000.0);
  const double w = 2 * M_PI * f0 / rate, cw = std::cos(w);
  const double alpha = std::sin(w) / 2 * std::sqrt(2.0), sa = 2 * std::sqrt(A) * alpha;
  const double b0 = A * ((A + 1) + (A - 1) * cw + sa), b1 = -2 * A * ((A - 1) + (A + 1) * cw),
               b2 = A * ((A + 1) + (A - 1) * cw - sa), a0 = (A + 1) - (A - 1) * cw + sa,
               a1 = 2 * ((A - 1) - (A + 1) * cw), a2 = (A + 1) - (A - 1) * cw - sa;
  const biquad q{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  // Two passes each way: the phase shifts cancel, and each pass takes a quarter of the cut.
  run_biquad(x, q, false, 0);
  run_biquad(x, q, false, 0);
  run_biquad(x, q, true, 0);
  run_biquad(x, q, true, 0);
}

}  // namespace ovfast
