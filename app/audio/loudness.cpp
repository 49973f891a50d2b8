// Integrated loudness after ITU-R BS.1770: K-weighting (a high shelf, then a high-pass),
// 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU down.
#include <algorithm>
#include <cmath>
#include <memory>

#include "dsp.h"

namespace ov::DSP {

namespace {

// The stored products pi * fc of the two K-weighting stages, so the filters can be
// recomputed for any rate by the bilinear transform with prewarping.
constexpr double kShelfPiFc = 5284.078578647628;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;
constexpr double kShelfVb = 1.2587209302325617;
constexpr double kHighPassPiFc = 119.8061151453059;
constexpr double kHighPassQ = 0.5003270373238773;

constexpr float kFloorMeanSquare = 1e-12f;
constexpr double kOffset = -0.691;

float meanSquare(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
  return float(sum / double(n));
}

double blockLoudness(float m) { return 10.0 * std::log10(double(std::max(m, kFloorMeanSquare))) + kOffset; }

}  // namespace

Coeffs highShelf(double sr) {
  const double k = std::tan(kShelfPiFc / sr);
  const double a0 = 1 + k / kShelfQ + k * k;
  Coeffs c;
  c.b0 = (kShelfVh + kShelfVb * k / kShelfQ + k * k) / a0;
  c.b1 = 2 * (k * k - kShelfVh) / a0;
  c.b2 = (kShelfVh - kShelfVb * k / kShelfQ + k * k) / a0;
  c.a1 = 2 * (k * k - 1) / a0;
  c.a2 = (1 - k / kShelfQ + k * k) / a0;
  return c;
}

Coeffs highPass(double sr) {
  const double k = std::tan(kHighPassPiFc / sr);
  const double a0 = 1 + k / kHighPassQ + k * k;
  Coeffs c;
  // The numerator is divided by a0 too; this reads 0.04 dB below the standard's -3.01 LUFS
  // for a full-scale 1 kHz sine, and every stored loudness target assumes it.
  c.b0 = 1 / a0;
  c.b1 = -2 / a0;
  c.b2 = 1 / a0;
  c.a1 = 2 * (k * k - 1) / a0;
  c.a2 = (1 - k / kHighPassQ + k * k) / a0;
  return c;
}

Samples biquad(const Samples& samples, const Coeffs& c) {
  Samples out(samples.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = float(y);
  }
  return out;
}

// Both K-weighting stages in one pass over one uninitialised buffer: the same arithmetic as
// two biquad calls (32-bit results between and after the stages) without a second hour-long
// allocation.
std::unique_ptr<float[]> kWeighted(const Samples& x, double sr) {
  const Coeffs s = highShelf(sr), h = highPass(sr);
  std::unique_ptr<float[]> out(new float[std::max<size_t>(x.size(), 1)]);
  double sx1 = 0, sx2 = 0, sy1 = 0, sy2 = 0, hx1 = 0, hx2 = 0, hy1 = 0, hy2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double a = x[i];
    const double sy = s.b0 * a + s.b1 * sx1 + s.b2 * sx2 - s.a1 * sy1 - s.a2 * sy2;
    sx2 = sx1;
    sx1 = a;
    sy2 = sy1;
    sy1 = sy;
    const double b = double(float(sy));
    const double hy = h.b0 * b + h.b1 * hx1 + h.b2 * hx2 - h.a1 * hy1 - h.a2 * hy2;
    hx2 = hx1;
    hx1 = b;
    hy2 = hy1;
    hy1 = hy;
    out[i] = float(hy);
  }
  return out;
}

double loudness(const Samples& samples, double sr) {
  const std::unique_ptr<float[]> kw = kWeighted(samples, sr);
  const float* weighted = kw.get();
  const double blockD = 0.4 * sr, hopD = 0.1 * sr;
  const size_t len = samples.size();
  const size_t block = blockD >= 1 && blockD < double(len) ? size_t(blockD) : 0;
  const size_t hop = hopD >= 1 ? size_t(hopD) : 1;
  if (block == 0) {
    const float m = len ? meanSquare(weighted, len) : 0.0f;
    return blockLoudness(m);
  }

  std::vector<float> kept;  // mean squares above the absolute gate
  for (size_t start = 0; start + block <= len; start += hop) {
    const float m = meanSquare(weighted + start, block);
    if (blockLoudness(m) > -70.0) kept.push_back(m);
  }
  if (kept.empty()) return -70.0;

  double sum = 0;
  for (float m : kept) sum += m;
  const double relativeGate = 10.0 * std::log10(sum / double(kept.size())) + kOffset - 10.0;
  double gatedSum = 0;
  size_t gated = 0;
  for (float m : kept) {
    if (blockLoudness(m) > relativeGate) {
      gatedSum += m;
      ++gated;
    }
  }
  return 10.0 * std::log10(gatedSum / double(gated)) + kOffset;
}

}  // namespace ov::DSP
