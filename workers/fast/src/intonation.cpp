/*
 * Measures and bends the pitch at the end of a take. The slope comes from an autocorrelation pitch
 * track over the last 1.5 s and a least-squares line through its last voiced stretch. The fall is
 * made by reading the waveform ever more slowly, which also makes the take longer. These steps
 * share no state and do not call each other.
 */
#include "intonation.h"

#include <algorithm>
#include <cmath>

namespace ovfast {

bool statement_end(const std::string &text) {
  size_t p = text.size();
  auto skipped = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '"' ||
           c == '\'' || c == ')' || c == ']';
  };
  while (p > 0 && skipped(text[p - 1])) --p;
  if (p == 0) return false;
  auto ends_with = [&](const char *bytes, size_t len) {
    if (p < len) return false;
    for (size_t i = 0; i < len; ++i)
      if (text[p - len + i] != bytes[i]) return false;
    return true;
  };
  // At most one » and then one ” come off, in that order, after the plain characters. Text ending
  // in three dots also counts as a statement.
  if (ends_with("\xC2\xBB", 2)) p -= 2;      // »
  if (ends_with("\xE2\x80\x9D", 3)) p -= 3;  // ”
  return p > 0 && text[p - 1] == '.';
}

double end_rise(const float *x, size_t n, int rate) {
  if (!x || n == 0 || rate <= 0) return 0;
  const long sr = rate;
  // Averaging blocks of b samples lowers the rate for the lag search: 24000 Hz gives b = 2 and c =
  // 12000, while 22050 Hz keeps b = 1.
  const long b = sr <= 16000 ? 1 : sr / 12000;
  const long c = sr / b;
  long count = std::min<long>(long(n), sr + sr / 2 + b);
  const float *src = x + (long(n) - count);
  // The odd samples are dropped at the old end, so the last block finishes on the take's last
  // sample.
  src += count % b;
  count -= count % b;
  const long f = count / b;
  std::vector<double> d(static_cast<size_t>(f));
  for (long i = 0; i < f; ++i) {
    double sum = 0;
    for (long j = 0; j < b; ++j) sum += src[i * b + j];
    d[size_t(i)] = sum / double(b);
  }

  // Frames of 40 ms every 10 ms, with lags for roughly 400 down to 70 Hz: c = 12000 gives L = 480,
  // H = 120 and lags 30 to 170.
  const long L = c / 25, H = c / 100, lo = c / 400, hi = std::min(c / 70, L);
  const long first = std::max(0L, f - 3 * c / 2);
  if (L <= 0 || H <= 0 || first >= f - L) return 0;

  std::vector<double> pitch, rms;
  std::vector<double> y(static_cast<size_t>(L)), R;
  for (long start = first; start < f - L; start += H) {
    double mean = 0;
    for (long j = 0; j < L; ++j) mean += d[size_t(start + j)];
    mean /= double(L);
    double E = 0;
    for (long j = 0; j < L; ++j) {
      y[size_t(j)] = d[size_t(start + j)] - mean;
      E += y[size_t(j)] * y[size_t(j)];
    }
    rms.push_back(std::sqrt(E / double(L)));
    if (E < 1e-6) {
      pitch.push_back(0);
      continue;
    }
    double best = -1, lag = 0;
    if (lo < hi) {
      R.assign(size_t(hi - lo), 0);
      long at = lo;
      for (long k = lo; k < hi; ++k) {
        double sum = 0;
        for (long j = 0; j + k < L; ++j) sum += y[size_t(j + k)] * y[size_t(j)];
        R[size_t(k - lo)] = sum;
        if (k == lo || sum > best) {
          best = sum;
          at = k;
        }
      }
      lag = double(at);
      // A parabola through the peak and its neighbours refines the lag: 0.8, 1.0, 0.9 shift it by
      // 0.5 * -0.1 / -0.3, about 0.17. At the ends of the range one neighbour is missing.
      if (at > lo && at < hi - 1) {
        const double r0 = R[size_t(at - 1 - lo)], r1 = R[size_t(at - lo)], r2 = R[size_t(at + 1 - lo)];
        const double den = r0 - 2 * r1 + r2;
        if (den < 0) lag += std::clamp(0.5 * (r0 - r2) / den, -0.5, 0.5);
      }
    }
    // E is the correlation at lag 0, so the ratio tells voiced frames from unvoiced ones. A pitch
    // of 0 marks a frame without one; a lag of 100 at c = 12000 is 120 Hz.
    pitch.push_back(best / E > 0.45 && lag > 0 ? double(c) / lag : 0);
  }

  const size_t count_frames = rms.size();
  const double floor = [&] {
    std::vector<double> sorted = rms;
    const size_t at = count_frames * 9 / 10;
    std::nth_element(sorted.begin(), sorted.begin() + long(at), sorted.end());
    return sorted[at] * 0.05;
  }();
  // Frames below 5% of the loud level lose their pitch, so faint periodic noise cannot pass for
  // the last voiced frame.
  for (size_t i = 0; i < count_frames; ++i)
    if (rms[i] < floor) pitch[i] = 0;

  size_t end = count_frames;
  while (end > 0 && pitch[end - 1] == 0) --end;
  std::vector<double> t, p;
  for (size_t i = end > 40 ? end - 40 : 0; i < end; ++i) {
    if (pitch[i] > 0) {
      t.push_back(double(i) / 100.0);
      p.push_back(pitch[i]);
    }
  }
  if (p.size() < 6) return 0;
  std::vector<double> sorted = p;
  std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
  // The median only shifts the semitone values by a constant; the slope does not depend on it.
  const double median = sorted[sorted.size() / 2];
  double mt = 0, ms = 0;
  std::vector<double> s(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    s[i] = 12.0 * std::log2(p[i] / median);
    mt += t[i];
    ms += s[i];
  }
  mt /= double(p.size());
  ms /= double(p.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    num += (t[i] - mt) * (s[i] - ms);
    den += (t[i] - mt) * (t[i] - mt);
  }
  return den == 0 ? 0 : num / den;
}

void end_fall(std::vector<float> &x, int rate, double fall_key) {
  const float fall = float(fall_key);
  const long n = long(x.size());
  if (!(fall > 0.05f && fall <= 6.0f) || rate <= 0 || n <= rate / 2) return;
  const long w = rate / 100;
  if (w <= 0) return;
  // e steps back over closing windows with an RMS of 0.02 or less, so the fall lands on sound
  // rather than on the silence after it.
  long e = n;
  while (e - w > 0) {
    double sum = 0;
    for (long i = e - w; i < e; ++i) sum += double(x[size_t(i)]) * x[size_t(i)];
    if (sum / double(w) > 4e-4) break;
    e -= w;
  }
  const long len = long(0.4 * rate);
  const long s = std::max(0L, e - len);
  const long D = std::min(e, len);
  if (D <= 0) return;

  std::vector<float> out(x.begin(), x.begin() + s);
  if (e - 1 > s) {
    double p = double(s);
    do {
      const long i = long(p);
      const double frac = p - double(i);
      out.push_back(float(x[size_t(i)] + (double(x[size_t(i + 1)]) - x[size_t(i)]) * frac));
      const double u = (p - double(s)) / double(D);
      // The step shrinks from 1 towards 2^(-fall/12): a fall of 2 ends near 0.89 and turns 400 ms
      // into about 416. Reading stops at e - 1 because each output sample also needs the
      // right-hand neighbour.
      p += std::exp2(-double(fall) * u * u / 12.0);
    } while (p < double(e - 1));
  }
  out.insert(out.end(), x.begin() + e, x.end());
  x = std::move(out);
}

}  // namespace ovfast
