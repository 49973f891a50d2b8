/*
 * Strings parts together with pauses and smooths the places where sound starts or stops abruptly.
 * Joining records where each later part begins, and the declick step takes such positions as extra
 * onsets, so it must run on the joined samples before anything changes their length. The fades
 * measure themselves against the speech level, so their thresholds follow the loudness of the
 * take.
 */
#include "join.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ovfast {

namespace {

// 10^-2.5: a 10 ms window this far below the speech level counts as silence for the fades.
constexpr double kQuietRatio = 0.0031622776601683794;

// n must not be 0; the callers pass windows of at least one sample.
double rms_of(const float *x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(n));
}

// Raised-cosine fade-out of the last samples, ending on an exact zero, when the region
// still sounds at its end.
void fade_tail(float *x, size_t n, int rate) {
  if (rate < 100) return;
  const size_t w = size_t(rate / 100);
  if (n < 2 * w) return;
  const double level = speech_level(x, n, rate);
  if (!(level > 0)) return;
  // A region that has already died away to 50 dB below its speech level is left as it is.
  if (!(rms_of(x + n - w, w) > level * kQuietRatio)) return;
  // The guard above lets through regions of 20 ms, shorter than this 25 ms fade, hence the min.
  const size_t f = std::min(size_t(rate / 40), n);
  for (size_t k = 0; k < f; ++k) {
    const double g = 0.5 + 0.5 * std::cos(double(k + 1) * M_PI / double(f));
    x[n - f + k] *= float(g);
  }
  x[n - 1] = 0;
}

// A missing entry means 300 ms, while text that is not a number, or is negative, means no pause.
// Long pauses stop at 3 s.
double pause_ms(const std::vector<std::string> &gaps, size_t i) {
  if (i >= gaps.size()) return 300;
  const double ms = std::atof(gaps[i].c_str());
  if (!(ms > 0)) return 0;
  return std::min(ms, 3000.0);
}

}  // namespace

double speech_level(const float *x, size_t n, int rate) {
  if (rate < 100) return 0;
  const size_t w = size_t(rate / 100);
  std::vector<double> kept;
  for (size_t f = 0; f < n / w; ++f) {
    const double r = rms_of(x + f * w, w);
    // Near-silent windows are left out, so long pauses do not pull the level down.
    if (r > 0.0001) kept.push_back(r);
  }
  if (kept.empty()) return 0;
  std::sort(kept.begin(), kept.end());
  return kept[(kept.size() * 9) / 10];
}

void join_parts(const std::vector<std::vector<float>> &parts, int rate,
                const std::vector<std::string> &gaps, std::vector<float> &out,
                std::vector<int> &boundaries) {
  const size_t count = parts.size();
  // A single part is copied untouched: no trimming, no fade and no boundary.
  if (count == 1) {
    out.insert(out.end(), parts[0].begin(), parts[0].end());
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float> &x = parts[i];
    size_t a = 0, b = x.size();
    const bool trim_head = i > 0, trim_tail = i + 1 < count;
    if (trim_head)
      while (a < b && std::fabs(x[a]) < 1e-5f) ++a;
    if (trim_tail)
      while (b > a && std::fabs(x[b - 1]) < 1e-5f) --b;
    std::vector<float> kept(x.begin() + long(a), x.begin() + long(b));
    if (trim_tail) fade_tail(kept.data(), kept.size(), rate);
    // Taken after the previous pause and before the insert, this is the index of the part's first
    // kept sample.
    if (i > 0) boundaries.push_back(int(out.size()));
    out.insert(out.end(), kept.begin(), kept.end());
    if (i + 1 < count) {
      const size_t pause = size_t(double(rate) * pause_ms(gaps, i) / 1000.0);
      out.insert(out.end(), pause, 0.0f);
    }
  }
}

void onset_declick(std::vector<float> &x, int rate, const std::vector<int> &boundaries) {
  const size_t n = x.size();
  if (n == 0 || rate < 200 || n < 2 * size_t(rate / 100)) return;
  const double level = speech_level(x.data(), n, rate);
  if (!(level > 0)) return;
  const double t = level * kQuietRatio;
  // Half a step of 16-bit audio: anything at or below this counts as digital silence.
  const float z = 0.5f / 32767.0f;
  // Lengths for 0.5 ms of peak search, a 5 ms fade and the 20 ms a silence must last to count.
  const size_t p = std::max(1, rate / 2000), h = size_t(rate / 200), s = size_t(rate / 50);
  auto silent = [&](size_t i) { return std::fabs(x[i]) <= z; };

  std::vector<size_t> onsets{0};
  size_t i = 0;
  while (i < n) {
    while (i < n && !silent(i)) ++i;
    if (i >= n) break;
    size_t end = i;
    while (end < n && silent(end)) ++end;
    if (end - i >= s) onsets.push_back(end);
    i = end;
  }
  for (int b : boundaries)
    if (b > 0 && size_t(b) < n) onsets.push_back(size_t(b));
  // Moving each onset to its first sounding sample makes a boundary and the end of the pause
  // before it coincide; the unique below then keeps the fade from being applied twice.
  for (size_t &o : onsets)
    while (o < n && silent(o)) ++o;
  std::sort(onsets.begin(), onsets.end());
  onsets.erase(std::unique(onsets.begin(), onsets.end()), onsets.end());

  for (size_t o : onsets) {
    if (o >= n) continue;
    float peak = 0;
    for (size_t k = o; k < std::min(o + p, n); ++k) peak = std::max(peak, std::fabs(x[k]));
    // Sound that starts softly is not faded: the peak of its first 0.5 ms has to exceed the quiet
    // threshold.
    if (!(peak > t)) continue;
    const size_t len = std::min(n - o, h);
    for (size_t k = 0; k < len; ++k) {
      const double g = 0.5 - 0.5 * std::cos(double(k + 1) * M_PI / double(h + 1));
      x[o + k] *= float(g);
    }
  }
}

void end_fade(std::vector<float> &x, int rate) { fade_tail(x.data(), x.size(), rate); }

}  // namespace ovfast
