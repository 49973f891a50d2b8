#include "bs1770.h"

#include <cmath>

namespace bs1770 {

namespace {

// The analog prototype behind the standard's 48 kHz coefficients: a shelf of G dB at f0 with
// quality Q whose band gain is Vh to the power kShelfVbPower, and a second-order high-pass.
constexpr double kShelfF0 = 1681.974450955533;
constexpr double kShelfGainDB = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVbPower = 0.4996667741545416;
constexpr double kHighPassF0 = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

constexpr double kOffset = -0.691;
constexpr double kAbsoluteGate = -70.0;
constexpr double kRelativeGate = -10.0;

// The bilinear transform prewarped at f0.
double prewarped(double f0, double sampleRate) { return std::tan(M_PI * f0 / sampleRate); }

}  // namespace

Biquad highShelf(double sampleRate) {
  const double k = prewarped(kShelfF0, sampleRate);
  const double vh = std::pow(10.0, kShelfGainDB / 20.0);
  const double vb = std::pow(vh, kShelfVbPower);
  const double a0 = 1 + k / kShelfQ + k * k;
  return {(vh + vb * k / kShelfQ + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / kShelfQ + k * k) / a0,
          2 * (k * k - 1) / a0, (1 - k / kShelfQ + k * k) / a0};
}

Biquad highPass(double sampleRate) {
  const double k = prewarped(kHighPassF0, sampleRate);
  const double a0 = 1 + k / kHighPassQ + k * k;
  return {1 / a0, -2 / a0, 1 / a0, 2 * (k * k - 1) / a0, (1 - k / kHighPassQ + k * k) / a0};
}

double blockLoudness(double meanSquare) { return 10.0 * std::log10(meanSquare) + kOffset; }

std::optional<double> gatedLoudness(const std::vector<double> &blockMeanSquares) {
  double sum = 0;
  size_t kept = 0;
  for (double m : blockMeanSquares) {
    if (blockLoudness(m) > kAbsoluteGate) {
      sum += m;
      ++kept;
    }
  }
  if (kept == 0) return std::nullopt;
  const double relativeGate = blockLoudness(sum / double(kept)) + kRelativeGate;
  double gatedSum = 0;
  size_t gated = 0;
  for (double m : blockMeanSquares) {
    const double l = blockLoudness(m);
    if (l > kAbsoluteGate && l > relativeGate) {
      gatedSum += m;
      ++gated;
    }
  }
  if (gated == 0) return std::nullopt;
  return blockLoudness(gatedSum / double(gated));
}

}  // namespace bs1770
