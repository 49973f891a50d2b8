// The worker's FFT against a plain double-precision DFT.
#include "fft.h"
#include "post_signals.h"

#include <gtest/gtest.h>

#include <complex>

using namespace ovfast;

namespace {

// Sums the definition directly, in n² steps. It fixes the convention fft must follow: a negative
// exponent without scaling forward, a positive one divided by n for the inverse.
std::vector<std::complex<double>> dft(const std::vector<cpx> &a, bool inverse) {
  const size_t n = a.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (size_t j = 0; j < n; ++j) {
      // The kernel repeats every n steps, so reducing k * j first keeps the angle within one turn
      // and precise: for n = 8, 7 × 7 = 49 becomes 1.
      const double angle = (inverse ? 2.0 : -2.0) * M_PI * double((k * j) % n) / double(n);
      sum += std::complex<double>(a[j]) * std::polar(1.0, angle);
    }
    out[k] = inverse ? sum / double(n) : sum;
  }
  return out;
}

std::vector<cpx> random_complex(size_t n, uint32_t seed) {
  // Different seeds keep the imaginary part from repeating the real one.
  const std::vector<float> re = posttest::noise(n, 1.0, seed), im = posttest::noise(n, 1.0, seed + 7);
  std::vector<cpx> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = {re[i], im[i]};
  return a;
}

TEST(Fft, MatchesTheDftForwardAndInverse) {
  for (size_t n : {2u, 4u, 8u, 16u, 64u, 512u, 1024u, 4096u}) {
    for (bool inverse : {false, true}) {
      std::vector<cpx> a = random_complex(n, uint32_t(n) + (inverse ? 1 : 0));
      // The reference must be taken first, because fft overwrites its input.
      const std::vector<std::complex<double>> want = dft(a, inverse);
      fft(a, inverse);
      double worst = 0, scale = 0;
      for (size_t k = 0; k < n; ++k) {
        // The largest error is compared with the largest bin, so a bin near zero cannot inflate
        // the ratio.
        worst = std::max(worst, std::abs(std::complex<double>(a[k]) - want[k]));
        scale = std::max(scale, std::abs(want[k]));
      }
      // Single precision with twiddles built by repeated products.
      EXPECT_LT(worst / scale, 5e-5) << "n=" << n << " inverse=" << inverse;
    }
  }
}

TEST(Fft, InverseUndoesForward) {
  std::vector<cpx> a = random_complex(4096, 3);
  const std::vector<cpx> orig = a;
  fft(a, false);
  fft(a, true);
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - orig[i])));
  // Inputs are within the unit square; the twiddles drift by a few ulps per product.
  EXPECT_LT(worst, 2e-4);
}

TEST(Fft, KernelSignAndScale) {
  // e^(+2πi·3n/8): the forward transform puts all of it in bin 3, scaled by N.
  std::vector<cpx> a(8);
  // With the opposite kernel sign the peak would land in bin 5, which is 8 - 3.
  for (size_t j = 0; j < 8; ++j) a[j] = std::polar(1.0f, float(2 * M_PI * 3 * double(j) / 8));
  fft(a, false);
  for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(std::abs(a[k]), k == 3 ? 8.0 : 0.0, 1e-5) << k;
}

// Edge lengths: an empty input stays empty, and a single value is its own transform in both
// directions, since dividing by 1 changes nothing.
TEST(Fft, TinyAndOddLengths) {
  std::vector<cpx> empty;
  fft(empty, true);
  EXPECT_TRUE(empty.empty());
  std::vector<cpx> one{{2.5f, -1.0f}};
  fft(one, false);
  EXPECT_EQ(one[0], cpx(2.5f, -1.0f));
  fft(one, true);
  EXPECT_EQ(one[0], cpx(2.5f, -1.0f));
  std::vector<cpx> three{{1, 0}, {2, 0}, {3, 0}};
  fft(three, false);
  EXPECT_EQ(three, (std::vector<cpx>{{1, 0}, {2, 0}, {3, 0}})) << "not a power of two: left alone";
}

}  // namespace
