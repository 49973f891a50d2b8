// The worker's one transform: an in-place radix-2 complex FFT in single precision.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace ovfast {

using cpx = std::complex<float>;

// Forward with e^(-2πi·kn/N); the inverse uses e^(+2πi·kn/N) and divides by N. The length
// must be a power of two; other lengths are left as they are.
void fft(cpx *a, size_t n, bool inverse);
inline void fft(std::vector<cpx> &a, bool inverse) { fft(a.data(), a.size(), inverse); }

}  // namespace ovfast
