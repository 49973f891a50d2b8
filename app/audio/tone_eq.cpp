#include "tone_eq.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ov::ToneEQ {

namespace {

DSP::Coeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

DSP::Coeffs lowShelf(double sr, double freq, double gainDB) {
  const double a = std::pow(10.0, gainDB / 40.0);
  const double w0 = 2 * std::numbers::pi * freq / sr;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / 2 * std::sqrt(2.0);
  const double r = 2 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) - (a - 1) * cw + r), 2 * a * ((a - 1) - (a + 1) * cw),
                    a * ((a + 1) - (a - 1) * cw - r), (a + 1) + (a - 1) * cw + r,
                    -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - r);
}

DSP::Coeffs highShelf(double sr, double freq, double gainDB) {
  const double a = std::pow(10.0, gainDB / 40.0);
  const double w0 = 2 * std::numbers::pi * freq / sr;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / 2 * std::sqrt(2.0);
  const double r = 2 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) + (a - 1) * cw + r), -2 * a * ((a - 1) + (a + 1) * cw),
                    a * ((a + 1) + (a - 1) * cw - r), (a + 1) - (a - 1) * cw + r,
                    2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - r);
}

DSP::Coeffs peaking(double sr, double freq, double octaves, double gainDB) {
  const double a = std::pow(10.0, gainDB / 40.0);
  const double w0 = 2 * std::numbers::pi * freq / sr;
  const double sw = std::sin(w0);
  const double alpha = sw * std::sinh(std::numbers::ln2 / 2 * octaves * w0 / sw);
  const double cw = std::cos(w0);
  return normalised(1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a);
}

void filterInPlace(Samples& samples, const DSP::Coeffs& c) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float& v : samples) {
    const double x = v;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    v = float(y);
  }
}

void apply(Samples& samples, double sr, const Tone& tone) {
  auto held = [](double db) { return std::isfinite(db) ? std::clamp(db, -96.0, 24.0) : 0.0; };
  const double low = held(4.0 * double(tone.warmth));
  const double mid = held(4.0 * double(tone.clarity));
  const double high = held(2.0 * double(tone.clarity) - 1.5 * std::max(double(tone.warmth), 0.0));
  const double nyquist = sr / 2;

  if (low != 0 && 180.0 < nyquist) filterInPlace(samples, lowShelf(sr, 180.0, low));
  if (mid != 0 && 3500.0 < nyquist) filterInPlace(samples, peaking(sr, 3500.0, 1.2, mid));
  if (high != 0 && 9000.0 < nyquist) filterInPlace(samples, highShelf(sr, 9000.0, high));
}

}  // namespace ov::ToneEQ
