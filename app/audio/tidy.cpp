// Pause tidying of a spoken take, decided on 10 ms frames and their RMS.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp.h"

namespace ov::DSP {

namespace {

void appendRange(Samples& out, const Samples& in, size_t from, size_t to) {
  if (to > from) out.insert(out.end(), in.begin() + std::ptrdiff_t(from), in.begin() + std::ptrdiff_t(to));
}

}  // namespace

Samples tidy(const Samples& x, double sr, bool inner) {
  if (!(sr >= 1 && sr < 1e7)) return x;
  const size_t u = size_t(0.01 * sr);
  const size_t frame = std::max<size_t>(1, u);
  const size_t frames = x.size() / frame;
  if (frames < 9) return x;

  std::vector<float> rms(frames);
  float peak = 0;
  for (size_t j = 0; j < frames; ++j) {
    double sum = 0;
    for (size_t i = j * frame; i < (j + 1) * frame; ++i) sum += double(x[i]) * double(x[i]);
    rms[j] = float(std::sqrt(sum / double(frame)));
    peak = std::max(peak, rms[j]);
  }
  if (!(peak > 0.0001f)) return x;

  // Speech frames stand within 35 dB of the loudest frame.
  const float speech = 0.0178f * peak;
  size_t first = 0;
  while (rms[first] < speech) ++first;
  size_t last = frames - 1;
  while (rms[last] < speech) --last;
  const size_t end = last + 1;

  // Silence sits far below the level that 90 percent of the audible frames stay under.
  std::vector<float> audible;
  for (float r : rms)
    if (r >= 0.001f * peak) audible.push_back(r);
  std::sort(audible.begin(), audible.end());
  const float silence = 0.00126f * audible[size_t(double(audible.size() - 1) * 0.9)];

  size_t tailEnd;
  size_t c = end + 4;
  if (c >= frames) {
    tailEnd = frames;
  } else {
    while (c < end + 15 && c < frames && rms[c] > silence) ++c;
    tailEnd = c;
  }

  // A late burst (a breath, a final consonant) well above the quietest frame since the speech.
  const size_t lim = std::min(end + 30, frames);
  float quietest = INFINITY;
  size_t burst = 0;
  bool hasBurst = false;
  for (size_t k = end; k < lim; ++k) {
    quietest = std::min(quietest, rms[k]);
    if (rms[k] > 10 * silence && rms[k] > 4 * quietest) {
      burst = k;
      hasBurst = true;
    }
  }
  if (hasBurst) {
    size_t b = burst;
    while (b < burst + 10 && b < frames && rms[b] > silence) ++b;
    tailEnd = std::max(tailEnd, std::min(b + 2, frames));
  }

  size_t s = std::max<size_t>(first, 4) - 4;
  const size_t lowest = std::max<size_t>(first, 6) - 6;
  while (s > lowest && rms[s - 1] > silence) --s;

  Samples out;
  out.reserve(x.size());
  size_t f = s;
  while (f < tailEnd) {
    if (f >= last || f <= first || rms[f] >= speech) {
      appendRange(out, x, f * frame, (f + 1) * frame);
      ++f;
      continue;
    }
    size_t g = f + 1;
    while (g < last && rms[g] < speech) ++g;
    if (g - f < 41 || !inner) {
      appendRange(out, x, f * frame, g * frame);
    } else {
      // Keep 150 ms of each side of the pause and crossfade the two over 2u samples.
      const size_t a = (f + 15) * frame - u;
      const size_t b = (g - 15) * frame - u;
      appendRange(out, x, f * frame, a);
      const size_t cross = 2 * u;
      for (size_t i = 0; i < cross; ++i) {
        const double t = (double(i) + 0.5) / double(cross) * std::numbers::pi / 2;
        out.push_back(float(std::cos(t) * double(x[a + i]) + std::sin(t) * double(x[b + i])));
      }
      appendRange(out, x, b + cross, g * frame);
    }
    f = g;
  }
  if (tailEnd == frames) appendRange(out, x, frames * frame, x.size());

  const size_t fadeOut = std::min(size_t(0.025 * sr), out.size() / 2);
  for (size_t i = 0; i < fadeOut; ++i)
    out[out.size() - fadeOut + i] *=
        float(0.5 + 0.5 * std::cos(std::numbers::pi * double(i + 1) / double(fadeOut)));
  const size_t fadeIn = std::min(out.size() / 2, u);
  for (size_t i = 0; i < fadeIn; ++i)
    out[i] *= float(0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / double(fadeIn)));
  return out;
}

}  // namespace ov::DSP
