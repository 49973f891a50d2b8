#pragma once
#include <vector>

namespace ot {

// Windowed-sinc conversion to 16000 Hz: 32 taps with a raised-cosine window, the cutoff at
// 0.95 of the lower Nyquist frequency, each output normalised by its window-weighted kernel
// sum so that the gain stays 1 at the edges of the input.
std::vector<float> resampleTo16k(const std::vector<float>& in, int rate);

}  // namespace ot
