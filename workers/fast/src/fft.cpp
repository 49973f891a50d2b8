/*
 * Transforms complex samples in place with an iterative radix-2 FFT: entries are first put in
 * bit-reversed order, then merged in blocks of doubling size. The length must be a power of two.
 */
#include "fft.h"

#include <cmath>
#include <utility>

namespace ovfast {

namespace {

// Plain products: std::complex's operator* takes a slow path to honour infinities that
// the spectra here never need.
inline cpx mul(cpx a, cpx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

void fft(cpx *a, size_t n, bool inverse) {
  if (n >= 2 && (n & (n - 1)) == 0) {
    // j follows i with its bits reversed: for n = 8, entry 1 trades places with 4. Testing i < j
    // swaps each pair once, since a second swap would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
      size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t size = 2; size <= n; size <<= 1) {
      const double angle = (inverse ? 2.0 : -2.0) * M_PI / double(size);
      const cpx step(float(std::cos(angle)), float(std::sin(angle)));
      const size_t half = size / 2;
      for (size_t start = 0; start < n; start += size) {
        cpx tw(1.0f, 0.0f);
        for (size_t k = 0; k < half; ++k) {
          const cpx u = a[start + k];
          const cpx v = mul(a[start + k + half], tw);
          a[start + k] = u + v;
          a[start + k + half] = u - v;
          tw = mul(tw, step);
        }
      }
    }
  } else if (n >= 2) {
    return;
  }
  if (inverse && n > 0) {
    // Scaling by 1/n makes a forward and then an inverse transform return the input, up to
    // rounding.
    const float scale = 1.0f / float(n);
    for (size_t i = 0; i < n; ++i) a[i] *= scale;
  }
}

}  // namespace ovfast
