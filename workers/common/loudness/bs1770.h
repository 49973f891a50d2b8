// The parts of an ITU-R BS.1770 loudness meter that the studio and the cloned-voice worker
// share: the K-weighting filters, designed for any sample rate from the standard's analog
// prototype, and the two gates over block mean squares.
#pragma once

#include <optional>
#include <vector>

namespace bs1770 {

// y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2]
struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Stage 1, the high shelf modelling the head. At 48 kHz it is the standard's own filter.
Biquad highShelf(double sampleRate);
// Stage 2, the high-pass. Its numerator is (1, -2, 1) divided by a0 like the denominator: a
// full-scale 1 kHz sine reads 0.04 dB below the standard's -3.01 LUFS, and every stored
// loudness target assumes it.
Biquad highPass(double sampleRate);

// -0.691 + 10 log10(mean square).
double blockLoudness(double meanSquare);

// Integrated loudness of 400 ms blocks given by their K-weighted mean squares: blocks above
// -70 LUFS, then those above the mean of these less 10 LU. None when no block passes.
std::optional<double> gatedLoudness(const std::vector<double> &blockMeanSquares);

}  // namespace bs1770
