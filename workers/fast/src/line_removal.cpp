/*
 * Finds steady narrow tones in the long-term spectrum and lowers them frame by frame to the level
 * of their surroundings. A first pass transforms every frame, medians over time and over
 * neighbouring bins then pick the lines, and a second pass repairs the stored spectra and
 * overlap-adds them back. The take keeps its length, and stays untouched when it is short or no
 * line stands out.
 */
#include "fft.h"
#include "frames.h"
#include "noise_cleanup.h"

#include <cmath>

namespace ovfast {

namespace {

constexpr long kN = 4096, kHop = 1024, kBins = kN / 2 + 1;

// Bins [max(b, 25) - 25, min(b, 2023) + 26): 51 bins around b, shifted at the edges.
inline long around_lo(long b) { return std::max(b, 25L) - 25; }
// The upper end is exclusive: b = 100 gives bins 75 to 125 and b = 2048 gives 2023 to 2048, so the
// last bin is not passed.
inline long around_hi(long b) { return std::min(b, 2023L) + 26; }

}  // namespace

void remove_lines(std::vector<float> &x, int rate, double lines) {
  const long n = long(x.size());
  if (!(lines > 0) || rate <= 0 || n <= rate / 5 || n < kN) return;

  // A full frame of zeros on both sides lets the first and last samples be covered by as many
  // frames as the middle ones.
  std::vector<float> padded(static_cast<size_t>(n + 2 * kN), 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + kN);
  const long frames = (n + kN) / kHop + 1;
  std::vector<float> window(static_cast<size_t>(kN));
  for (long k = 0; k < kN; ++k) window[size_t(k)] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(k) / kN));

  // Every spectrum stays until its repair: the long-term spectrum needs all of them first.
  std::vector<cpx> spectra(static_cast<size_t>(frames * kN));
  std::vector<float> mags(static_cast<size_t>(frames * kBins));
  for (long f = 0; f < frames; ++f) {
    cpx *X = &spectra[size_t(f * kN)];
    for (long k = 0; k < kN; ++k) X[k] = cpx(padded[size_t(f * kHop + k)] * window[size_t(k)], 0.0f);
    fft(X, size_t(kN), false);
    for (long k = 0; k < kBins; ++k) mags[size_t(f * kBins + k)] = std::abs(X[k]);
  }

  std::vector<double> longterm(static_cast<size_t>(kBins));
  std::vector<float> column(static_cast<size_t>(frames));
  for (long k = 0; k < kBins; ++k) {
    for (long f = 0; f < frames; ++f) column[size_t(f)] = mags[size_t(f * kBins + k)];
    // The median over time stays high for a tone that lasts and ignores sound present in less than
    // half of the frames.
    const float med = nth_value(column, size_t(frames / 2));
    longterm[size_t(k)] = 20.0 * std::log10(double(med) + 1e-12);
  }
  std::vector<double> floor(static_cast<size_t>(kBins));
  for (long b = 0; b < kBins; ++b) {
    std::vector<double> near(longterm.begin() + around_lo(b), longterm.begin() + around_hi(b));
    // Read before the call, because the order in which the move and a size() in the same argument
    // list take effect is not fixed.
    const size_t at = near.size() / 2;
    floor[size_t(b)] = nth_value(std::move(near), at);
  }

  std::vector<char> marked(static_cast<size_t>(kBins), 0);
  bool any = false;
  for (long b = 2; b <= 2046; ++b) {
    // At 24000 Hz a bin is about 5.9 Hz wide, so peaks count from bin 256 on. The loop bounds keep
    // b - 2 and b + 2 in range.
    if (double(b) * rate / kN < 1500.0) continue;
    const double excess = longterm[size_t(b)] - floor[size_t(b)];
    if (!(excess > lines)) continue;
    const double v = longterm[size_t(b)];
    if (v < longterm[size_t(b - 1)] || v < longterm[size_t(b - 2)] || v < longterm[size_t(b + 1)] ||
        v < longterm[size_t(b + 2)])
      continue;
    // The window spreads a tone over neighbouring bins, so they are marked with it, one more on
    // each side from 12 dB of excess.
    const long reach = excess < 12 ? 2 : 3;
    for (long k = std::max(0L, b - reach); k <= std::min(kBins - 1, b + reach); ++k) marked[size_t(k)] = 1;
    any = true;
  }
  if (!any) return;

  std::vector<double> num(padded.size(), 0.0), den(padded.size(), 0.0);
  std::vector<float> near;
  for (long f = 0; f < frames; ++f) {
    cpx *X = &spectra[size_t(f * kN)];
    const float *mag = &mags[size_t(f * kBins)];
    for (long k = 0; k < kBins; ++k) {
      if (!marked[size_t(k)]) continue;
      near.clear();
      for (long j = around_lo(k); j < around_hi(k); ++j)
        if (!marked[size_t(j)]) near.push_back(mag[j]);
      if (near.empty()) continue;
      const size_t at = near.size() / 2;
      const float med = nth_value(near, at);
      // Scaling changes the size and keeps the phase: a magnitude of 5 beside a median of 1 is
      // multiplied by 0.2. Bins within 1.25 times the median stay.
      if (mag[k] > 1.25f * med && mag[k] > 0) {
        const float scale = med / mag[k];
        X[k] *= scale;
        // The mirrored bin needs the same factor to keep the output real; bins 0 and kN / 2 have
        // no mirror.
        if (k != 0 && k != kN / 2) X[kN - k] *= scale;
      }
    }
    fft(X, size_t(kN), true);
    for (long k = 0; k < kN; ++k) {
      const double wk = window[size_t(k)];
      // The window is applied a second time here, so dividing by the summed squares restores
      // unrepaired frames to their input.
      num[size_t(f * kHop + k)] += double(X[k].real()) * wk;
      den[size_t(f * kHop + k)] += wk * wk;
    }
  }
  for (long i = 0; i < n; ++i) {
    const double d = den[size_t(kN + i)];
    if (d > 1e-6) x[size_t(i)] = float(num[size_t(kN + i)] / d);
  }
}

}  // namespace ovfast
