/*
 * Turns warmth and clarity into up to three second-order filters and runs them in series over the
 * samples. The gains are worked out once, when a chain is built, and bands without effect are
 * dropped there. Processing then copies the filter memory into local arrays, runs a loop
 * specialised for the number of bands, and stores the memory back. That stored memory is what lets
 * a sound be fed in consecutive blocks, so one chain must serve one sound, in order.
 */
#include "tone_eq.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ov::ToneEQ {

namespace {

DSP::Coeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  // Dividing by a0 makes the leading feedback coefficient 1, which is why the filter loops never
  // mention it.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

DSP::Coeffs lowShelf(double sr, double freq, double gainDB) {
  // Divided by 40, not 20, because the shelf's full gain is a squared: 12 dB gives a of about
  // 1.995 and a low-frequency gain of about 3.98.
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
  // The factor w0 / sw corrects the bandwidth for the frequency warping of the digital filter;
  // freq must lie strictly between 0 and Nyquist, or sw reaches zero.
  const double alpha = sw * std::sinh(std::numbers::ln2 / 2 * octaves * w0 / sw);
  const double cw = std::cos(w0);
  return normalised(1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a);
}

void filterInPlace(Samples& samples, const DSP::Coeffs& c) {
  // History starts at zero on each call, so splitting a sound over several calls would not give
  // the same result as one call.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float& v : samples) {
    const double x = v;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    // The feedback keeps the unrounded double; only the stored sample is rounded to float.
    y1 = y;
    v = float(y);
  }
}

Chain::Chain(double sr, const Tone& tone) {
  // A gain that is not finite becomes 0 dB, which leaves its band out below.
  auto held = [](double db) { return std::isfinite(db) ? std::clamp(db, -96.0, 24.0) : 0.0; };
  const double low = held(4.0 * double(tone.warmth));
  const double mid = held(4.0 * double(tone.clarity));
  // Only positive warmth lowers the highs: warmth 2 and clarity 1 give 8, 4 and -1 dB for the
  // three bands.
  const double high = held(2.0 * double(tone.clarity) - 1.5 * std::max(double(tone.warmth), 0.0));
  const double nyquist = sr / 2;

  // Bands in use are packed from index 0, so the first count_ entries are the valid ones. At 16000
  // Hz the 9000 Hz shelf is skipped.
  if (low != 0 && 180.0 < nyquist) bands_[count_++].c = lowShelf(sr, 180.0, low);
  if (mid != 0 && 3500.0 < nyquist) bands_[count_++].c = peaking(sr, 3500.0, 1.2, mid);
  if (high != 0 && 9000.0 < nyquist) bands_[count_++].c = highShelf(sr, 9000.0, high);
}

namespace {

// One sample through one band, rounded to 32 bits as a band's output always is.
inline float step(double x, double& x1, double& x2, double& y1, double& y2, const DSP::Coeffs& c) {
  const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return float(y);
}

// The bands one after another on each sample rather than one band over the whole block: the
// same arithmetic, but the processor overlaps the bands' independent chains.
template <size_t N>
void run(float* x, size_t n, DSP::Coeffs const* c, double (*state)[4]) {
  double s[N][4];
  for (size_t b = 0; b < N; ++b)
    for (size_t k = 0; k < 4; ++k) s[b][k] = state[b][k];
  for (size_t i = 0; i < n; ++i) {
    float v = x[i];
    // Each band takes the previous band's rounded float, which keeps the result equal to separate
    // full passes.
    for (size_t b = 0; b < N; ++b) v = step(v, s[b][0], s[b][1], s[b][2], s[b][3], c[b]);
    x[i] = v;
  }
  for (size_t b = 0; b < N; ++b)
    for (size_t k = 0; k < 4; ++k) state[b][k] = s[b][k];
}

}  // namespace

void Chain::process(float* x, size_t n) {
  DSP::Coeffs c[3];
  double state[3][4];
  for (size_t b = 0; b < count_; ++b) {
    c[b] = bands_[b].c;
    state[b][0] = bands_[b].x1;
    state[b][1] = bands_[b].x2;
    state[b][2] = bands_[b].y1;
    state[b][3] = bands_[b].y2;
  }
  // With no bands none of these calls runs, and the samples stay as they were.
  if (count_ == 1) run<1>(x, n, c, state);
  if (count_ == 2) run<2>(x, n, c, state);
  if (count_ == 3) run<3>(x, n, c, state);
  for (size_t b = 0; b < count_; ++b) {
    bands_[b].x1 = state[b][0];
    bands_[b].x2 = state[b][1];
    bands_[b].y1 = state[b][2];
    bands_[b].y2 = state[b][3];
  }
}

// A fresh chain for each call, so no filter memory carries over from one sound to the next.
void apply(Samples& samples, double sr, const Tone& tone) { Chain(sr, tone).process(samples.data(), samples.size()); }

}  // namespace ov::ToneEQ
