/*
 * Reduces steady background noise in place, working on the spectra of overlapping 512-sample
 * frames. A first pass stores the power of each frame and bin, from which a noise level per bin is
 * taken. A second pass turns power against noise into gains, smooths them over time and frequency,
 * and overlap-adds the filtered frames. Input that is too short or mostly silent is left as it
 * was.
 */
#include "fft.h"
#include "frames.h"
#include "noise_cleanup.h"

#include <cmath>
#include <limits>

namespace ovfast {

namespace {

constexpr long kN = 512, kHop = 128, kBins = kN / 2 + 1;

void frame_spectrum(const std::vector<float> &padded, const std::vector<float> &window, long f,
                    std::vector<cpx> &X) {
  for (long k = 0; k < kN; ++k) X[size_t(k)] = cpx(padded[size_t(f * kHop + k)] * window[size_t(k)], 0.0f);
  fft(X, false);
}

}  // namespace

void denoise(std::vector<float> &x, int rate, double denoise_db) {
  const long n = long(x.size());
  // Written as a negated test so that a NaN strength returns here too.
  if (!(denoise_db > 0) || rate <= 0 || n <= rate / 5 || n < 1024) return;
  // With 512 zeros at each end, the last frame starts no later than n + 512 and so ends inside the
  // buffer.
  std::vector<float> padded(static_cast<size_t>(n + 2 * kN), 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + kN);
  const long frames = (n + kN) / kHop + 1;
  std::vector<float> window(static_cast<size_t>(kN));
  for (long k = 0; k < kN; ++k) window[size_t(k)] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(k) / kN));

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> power(static_cast<size_t>(frames * kBins));
  std::vector<char> active(static_cast<size_t>(frames), 0);
  std::vector<cpx> X(static_cast<size_t>(kN));
  long active_count = 0;
  for (long f = 0; f < frames; ++f) {
    double energy = 0;
    for (long k = 0; k < kN; ++k) energy += double(padded[size_t(f * kHop + k)]) * padded[size_t(f * kHop + k)];
    // Frames of digital silence are kept out of the noise estimate, which they would pull towards
    // zero.
    if (energy > 1e-9) {
      active[size_t(f)] = 1;
      ++active_count;
    }
    frame_spectrum(padded, window, f, X);
    for (long k = 0; k < kBins; ++k) {
      const double re = X[size_t(k)].real(), im = X[size_t(k)].imag();
      // An infinite part counts as infinite power even if the other part is NaN, which the plain
      // sum would spread.
      power[size_t(f * kBins + k)] = (std::isinf(re) || std::isinf(im)) ? inf : re * re + im * im;
    }
  }
  if (active_count < 8) return;

  std::vector<double> noise(static_cast<size_t>(kBins)), column;
  for (long k = 0; k < kBins; ++k) {
    column.clear();
    for (long f = 0; f < frames; ++f)
      if (active[size_t(f)]) column.push_back(power[size_t(f * kBins + k)]);
    const size_t at = column.size() / 5;
    noise[size_t(k)] = nth_value(column, at);
  }

  const double gmin = std::pow(10.0, -denoise_db / 20);
  std::vector<double> gain(static_cast<size_t>(kBins)), final_gain(static_cast<size_t>(kBins), 1.0), previous(static_cast<size_t>(kBins), 1.0);
  std::vector<double> num(padded.size(), 0.0), den(padded.size(), 0.0);
  for (long f = 0; f < frames; ++f) {
    const double *p = &power[size_t(f * kBins)];
    const double *before = f > 0 ? p - kBins : p;
    const double *after = f + 1 < frames ? p + kBins : p;
    for (long k = 0; k < kBins; ++k) {
      const double S = 0.25 * before[k] + 0.5 * p[k] + 0.25 * after[k];
      // Four times the noise level is subtracted: S at 8 times the noise gives 0.5, and S below 4
      // times gives a negative value that gmin replaces.
      const double g = S > 0 ? std::min(1 - 4 * noise[size_t(k)] / S, 1.0) : 0.0;
      const double hz = double(k) * rate / kN;
      // The effect fades in with frequency: none below 1000 Hz, half at 1500 Hz, full above 2000
      // Hz.
      const double e = hz < 1000 ? 0.0 : (hz > 2000 ? 1.0 : (hz - 1000) / 1000);
      gain[size_t(k)] = 1 - e * (1 - std::max(g, gmin));
    }
    // The gain may fall by at most a quarter per hop but rises at once.
    final_gain[0] = std::max(0.75 * previous[0], (2 * gain[0] + gain[1]) / 3);
    for (long k = 1; k < kBins; ++k)
      final_gain[size_t(k)] = std::max(0.75 * previous[size_t(k)],
                                       (gain[size_t(k - 1)] + gain[size_t(k)] + gain[size_t(std::min(k + 1, kBins - 1))]) / 3);
    previous = final_gain;

    frame_spectrum(padded, window, f, X);
    for (long k = 0; k < kBins; ++k) {
      const float g = float(final_gain[size_t(k)]);
      X[size_t(k)] *= g;
      // The mirrored bin gets the same gain, so the spectrum stays symmetric and the inverse
      // transform stays real.
      if (k != 0 && k != kN / 2) X[size_t(kN - k)] *= g;
    }
    fft(X, true);
    for (long k = 0; k < kN; ++k) {
      const double wk = window[size_t(k)];
      // The window is applied a second time here, so dividing by the summed squares in den
      // restores the level; with all gains at 1 the input comes back.
      num[size_t(f * kHop + k)] += double(X[size_t(k)].real()) * wk;
      den[size_t(f * kHop + k)] += wk * wk;
    }
  }
  for (long i = 0; i < n; ++i) {
    const double d = den[size_t(kN + i)];
    x[size_t(i)] = d > 1e-6 ? float(num[size_t(kN + i)] / d) : 0.0f;
  }
}

}  // namespace ovfast
