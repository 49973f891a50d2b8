// Integrated loudness after ITU-R BS.1770: K-weighting (a high shelf, then a high-pass),
// 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU down.
// The filters and the gates are the shared meter's (bs1770.h); this file runs them over the
// studio's 32-bit samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bs1770.h"
#include "dsp.h"

namespace ov::DSP {

namespace {

// Silence measured below one block still reads a finite level.
constexpr float kFloorMeanSquare = 1e-12f;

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

LoudnessMeter::LoudnessMeter(double sr) : shelf_(highShelf(sr)), pass_(highPass(sr)) {
  const double blockD = 0.4 * sr, hopD = 0.1 * sr;
  // A block longer than any sound can be leaves only the whole-sound measure.
  block_ = blockD >= 1 && blockD < 1e18 ? size_t(blockD) : 0;
  hop_ = hopD >= 1 && hopD < 1e18 ? size_t(hopD) : 1;
  if (block_) open_.assign(block_ / hop_ + 2, 0.0);
}

// Both K-weighting stages in one pass, with 32-bit results between and after the stages, as
// two biquad calls make them.
void LoudnessMeter::weigh(const float* x, float* weighted, size_t n) {
  const Coeffs s = shelf_, h = pass_;
  double sx1 = s_[0], sx2 = s_[1], sy1 = s_[2], sy2 = s_[3];
  double hx1 = h_[0], hx2 = h_[1], hy1 = h_[2], hy2 = h_[3];
  for (size_t i = 0; i < n; ++i) {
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
    weighted[i] = float(hy);
  }
  s_[0] = sx1, s_[1] = sx2, s_[2] = sy1, s_[3] = sy2;
  h_[0] = hx1, h_[1] = hx2, h_[2] = hy1, h_[3] = hy2;
}

namespace {

// Each square added to every open block's sum in turn: every sum still takes its samples in
// order, but the sums are independent chains the processor can overlap.
template <size_t N>
void addTo(double* const* sums, const float* w, size_t n) {
  double acc[N];
  for (size_t k = 0; k < N; ++k) acc[k] = *sums[k];
  for (size_t i = 0; i < n; ++i) {
    const double v = w[i];
    const double sq = v * v;
    for (size_t k = 0; k < N; ++k) acc[k] += sq;
  }
  for (size_t k = 0; k < N; ++k) *sums[k] = acc[k];
}

}  // namespace

// Block b covers samples [b * hop, b * hop + block); it is closed, and its mean square kept,
// the moment its last sample is added.
void LoudnessMeter::add(const float* w, size_t n) {
  const size_t wholeLimit = block_ ? block_ : SIZE_MAX;
  for (size_t i = 0; i < n && count_ + i < wholeLimit; ++i) {
    const double v = w[i];
    whole_ += v * v;
  }
  if (!block_) {
    count_ += n;
    return;
  }
  const size_t lanes = open_.size();
  while (n > 0) {
    const size_t i = count_;
    // Blocks started so far: those with b * hop <= i; the oldest open one: b * hop + block > i.
    const size_t started = i / hop_ + 1;
    const size_t oldest = i >= block_ ? (i - block_) / hop_ + 1 : 0;
    if (i % hop_ == 0) open_[(started - 1) % lanes] = 0;
    // Up to the next block start or the end of the oldest block, whichever comes first.
    const size_t nextStart = started * hop_;
    const size_t oldestEnd = oldest * hop_ + block_;
    const size_t run = std::min({n, nextStart - i, oldestEnd - i});
    double* sums[16];
    const size_t open = started - oldest;
    if (open <= 16) {
      for (size_t k = 0; k < open; ++k) sums[k] = &open_[(oldest + k) % lanes];
      switch (open) {
        case 1: addTo<1>(sums, w, run); break;
        case 2: addTo<2>(sums, w, run); break;
        case 3: addTo<3>(sums, w, run); break;
        case 4: addTo<4>(sums, w, run); break;
        case 5: addTo<5>(sums, w, run); break;
        default:
          for (size_t k = 0; k < open; ++k) addTo<1>(sums + k, w, run);
      }
    } else {
      for (size_t k = 0; k < open; ++k) {
        double* sum = &open_[(oldest + k) % lanes];
        addTo<1>(&sum, w, run);
      }
    }
    count_ += run;
    w += run;
    n -= run;
    if (count_ == oldestEnd) blocks_.push_back(float(open_[oldest % lanes] / double(block_)));
  }
}

double LoudnessMeter::result() const {
  if (block_ == 0 || count_ <= block_) {
    const float m = count_ ? float(whole_ / double(count_)) : 0.0f;
    return bs1770::blockLoudness(std::max(m, kFloorMeanSquare));
  }
  return bs1770::gatedLoudness(blocks_).value_or(-70.0);
}

double loudness(const Samples& samples, double sr) {
  LoudnessMeter meter(sr);
  constexpr size_t kChunk = 4096;
  float weighted[kChunk];
  for (size_t pos = 0; pos < samples.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, samples.size() - pos);
    meter.weigh(samples.data() + pos, weighted, n);
    meter.add(weighted, n);
  }
  return meter.result();
}

}  // namespace ov::DSP
