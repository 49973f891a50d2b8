// Integrated loudness after ITU-R BS.1770: K-weighting (a high shelf, then a high-pass),
// 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU down.
// The filters and the gates are the shared meter's (bs1770.h); this file runs them over the
// studio's 32-bit samples.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bs1770.h"
#include "dsp.h"

namespace ov::DSP {

namespace {

// Silence measured below one block still reads a finite level.
constexpr float kFloorMeanSquare = 1e-12f;

float meanSquare(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
  return float(sum / double(n));
}

Coeffs coeffs(const bs1770::Biquad& f) { return {f.b0, f.b1, f.b2, f.a1, f.a2}; }
}  // namespace

Coeffs highShelf(double sr) { return coeffs(bs1770::highShelf(sr)); }

Coeffs highPass(double sr) { return coeffs(bs1770::highPass(sr)); }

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

// Both K-weighting stages in one pass (32-bit results between and after the stages, as two
// biquad calls make them), into a ring as long as one block: each block's mean square is
// summed in order over its own samples the moment its last one is weighted, so no weighted
// copy of the whole sound is ever held.
double loudness(const Samples& samples, double sr) {
  const double blockD = 0.4 * sr, hopD = 0.1 * sr;
  const size_t len = samples.size();
  const size_t block = blockD >= 1 && blockD < double(len) ? size_t(blockD) : 0;
  const size_t hop = hopD >= 1 ? size_t(hopD) : 1;
  const size_t ringSize = std::max<size_t>(block ? block : len, 1);
  std::vector<float> ring(ringSize);
  std::vector<double> blocks;

  const Coeffs s = highShelf(sr), h = highPass(sr);
  double sx1 = 0, sx2 = 0, sy1 = 0, sy2 = 0, hx1 = 0, hx2 = 0, hy1 = 0, hy2 = 0;
  size_t nextBlock = 0;  // the start of the next block to close
  for (size_t i = 0; i < len; ++i) {
    const double a = samples[i];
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
    ring[i % ringSize] = float(hy);

    if (block && i + 1 == nextBlock + block) {
      double sum = 0;
      for (size_t k = nextBlock; k <= i; ++k) {
        const double v = ring[k % ringSize];
        sum += v * v;
      }
      blocks.push_back(float(sum / double(block)));
      nextBlock += hop;
    }
  }

  if (block == 0) {
    const float m = len ? meanSquare(ring.data(), len) : 0.0f;
    return bs1770::blockLoudness(std::max(m, kFloorMeanSquare));
  }
  return bs1770::gatedLoudness(blocks).value_or(-70.0);
}

}  // namespace ov::DSP
