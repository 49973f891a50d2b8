// The drop and calm step: pitch marks over the speech, then overlap-add of two-period
// grains at new spacings, blended into the original where the grains cover it well.
#include "frames.h"
#include "intonation.h"

#include <algorithm>
#include <cmath>

namespace ovfast {

namespace {

// Both fields count samples: where the mark lies in the signal, and the pitch period measured
// around it.
struct pitch_mark {
  long pos;
  long period;
};

// Normalised autocorrelation of the analysis window at every lag of [lo, hi]; the first lag
// with the largest positive value, and that value (0 when none is positive).
void best_lag(const std::vector<double> &y, long lo, long hi, long &lag, double &best) {
  const long len = long(y.size());
  best = 0;
  lag = 0;
  for (long k = lo; k <= hi; ++k) {
    double num = 0, e0 = 0, e1 = 0;
    for (long i = 0; i + k < len; ++i) {
      num += y[size_t(i + k)] * y[size_t(i)];
      e0 += y[size_t(i)] * y[size_t(i)];
      e1 += y[size_t(i + k)] * y[size_t(i + k)];
    }
    const double r = num / std::sqrt(e0 * e1 + 1e-12);
    if (r > best) {
      best = r;
      lag = k;
    }
  }
}

// Walks q through [from, a) and measures a 40 ms window around it. A voiced window yields a mark
// on a waveform peak; otherwise q moves on by 10 ms. Positions come out in rising order, which the
// nearest-mark search in drop_and_calm relies on.
std::vector<pitch_mark> find_marks(const std::vector<float> &x, int rate, long from, long a) {
  const long n = long(x.size());
  const long W = long(0.04 * rate), h = W / 2, w = rate / 100;
  std::vector<pitch_mark> marks;
  std::vector<double> y;
  long q = from;
  while (q < a) {
    const long ws = std::max(0L, q - h), we = std::min(ws + W, n), len = we - ws;
    // Lags run from a 450 Hz pitch down to 70 Hz: 53 to 342 samples at 24000 Hz. The cap at half
    // the window keeps enough overlap at the longest lag.
    const long lo = rate / 450, hi = std::min<long>(rate / 70, len / 2 - 1);
    bool added = false;
    if (len >= W && lo <= hi && len > 0) {
      double mean = 0;
      for (long i = ws; i < we; ++i) mean += x[size_t(i)];
      mean /= double(len);
      y.resize(size_t(len));
      // Without removing the mean, a constant offset would correlate at every lag and pass for
      // voicing.
      for (long i = 0; i < len; ++i) y[size_t(i)] = x[size_t(ws + i)] - mean;
      long P = 0;
      double r = 0;
      best_lag(y, lo, hi, P, r);
      if (r > 0.5 && P > 0) {
        long at = q;
        // If the last mark is within two of its periods, the search covers 0.75 to 1.75 periods P
        // after it, so the next peak is found without taking the same one again.
        if (!marks.empty() && 2 * marks.back().period >= q - marks.back().pos) at = marks.back().pos + 3 * P / 4;
        const long stop = std::min(at + P, a);
        if (at < stop) {
          long cand = at;
          for (long i = at; i < stop; ++i)
            if (std::fabs(x[size_t(i)]) > std::fabs(x[size_t(cand)])) cand = i;
          if (!marks.empty() && cand <= marks.back().pos) cand = marks.back().pos + P;
          // A mark needs a whole period of signal on both sides, since the grain cut around it
          // spans two periods.
          if (cand >= P && cand + P < n) {
            marks.push_back({cand, P});
            q = cand + P / 2;
            added = true;
          }
        }
      }
    }
    // A voiced window whose mark does not fit moves on like an unvoiced one, so the scan
    // always advances.
    if (!added) q += std::max(1L, w);
  }
  return marks;
}

// Takes the upper middle value, index 2 of 4. The list must not be empty, and the index is
// computed before v is moved from.
double median_of(std::vector<double> v) {
  const size_t at = v.size() / 2;
  return nth_value(std::move(v), at);
}

}  // namespace

// Re-pitches speech in place without changing its length. Calming pulls the pitch towards its
// median over the whole speech; dropping bends the end of a statement downwards, in semitones.
// Every early return leaves x unchanged.
void drop_and_calm(std::vector<float> &x, int rate, const std::string &text, double drop_key, double calm_key,
                   double drop_floor, bool natural) {
  const long n = long(x.size());
  const double drop = std::max(drop_key, drop_floor);
  const double calm = std::clamp(calm_key, 0.0, 0.5);
  const bool statement = statement_end(text);
  const bool calming = calm > 0.01;
  if (rate <= 0 || n <= rate / 2) return;
  if (!(calming || (drop > 0.05 && drop <= 6 && statement))) return;
  bool dropping = statement && drop > 0.05;

  const long w = rate / 100;
  const std::vector<float> levels = window_levels(x, size_t(w));
  const long m = long(levels.size());
  if (m == 0) return;
  const float threshold = 0.1f * nth_value(levels, size_t(0.9 * double(m)));
  long first = -1, last = -1;
  for (long k = 0; k < m; ++k) {
    if (levels[size_t(k)] >= threshold) {
      if (first < 0) first = k;
      last = k;
    }
  }
  // Speech runs from b to a, the outer edges of the first and last loud windows. If no window is
  // loud both are 0, and the length check below returns.
  const long a = first < 0 ? 0 : (last + 1) * w;
  const long b = first < 0 ? 0 : first * w;
  // The drop acts on the last 0.45 s of speech, or on all of it when it is shorter.
  const long g = std::max(b, a - long(0.45 * rate));
  const long L = a - g;
  const long from = calming ? b : g;
  if (a - from < rate / 10) return;

  const std::vector<pitch_mark> marks = find_marks(x, rate, from, a);
  if (marks.size() < 4) return;

  std::vector<double> all, ref;
  for (const pitch_mark &mk : marks) {
    const double f0 = double(rate) / double(mk.period);
    all.push_back(f0);
    // Marks in the first 40% of the tail give the pitch from which the drop starts.
    if (double(mk.pos) >= double(g) && double(mk.pos) < double(g) + 0.4 * double(L)) ref.push_back(f0);
  }
  const double f0med = median_of(all);
  double f0ref = 0;
  if (ref.empty()) {
    dropping = false;
  } else {
    f0ref = median_of(ref);
    // The reference is calmed by the same formula as the grains, so the falling curve starts from
    // the calmed pitch.
    if (calming) f0ref = f0med * std::pow(f0ref / f0med, 1 - calm);
  }

  std::vector<double> out(static_cast<size_t>(n), 0.0), weight(static_cast<size_t>(n), 0.0);
  std::vector<std::pair<long, int>> synth;  // synthesis mark, segment
  const double last_mark = double(marks.back().pos);
  double t = double(marks.front().pos);
  int segment = 0;
  size_t near = 0;
  while (true) {
    // Both t and the marks only move forward, so near never has to step back.
    while (near + 1 < marks.size() &&
           std::fabs(double(marks[near + 1].pos) - t) <= std::fabs(double(marks[near].pos) - t))
      ++near;
    const long c = marks[near].pos, P = marks[near].period;
    // No mark lies within 1.5 periods, so this is a gap between voiced stretches. Synthesis jumps
    // to the next mark and opens a new segment, leaving the gap without grains.
    if (std::fabs(double(c) - t) > 1.5 * double(P)) {
      size_t next = 0;
      while (next < marks.size() && double(marks[next].pos) <= t) ++next;
      if (next >= marks.size()) break;
      t = double(marks[next].pos);
      near = next;
      ++segment;
      continue;
    }
    const long at = long(t);
    synth.push_back({at, segment});
    const double f0 = double(rate) / double(P);
    // Calming shrinks the distance on a log scale: with calm 0.5 and a median of 100 Hz, 144 Hz
    // becomes 120 Hz.
    double target = calming ? f0med * std::pow(f0 / f0med, 1 - calm) : f0;
    if (dropping && t >= double(g)) {
      const double u = std::clamp((t - double(g)) / double(L), 0.0, 1.0);
      // The fall grows with the square of the position: a drop of 2 semitones has reached 0.5
      // halfway. Taking the minimum means the curve never raises the pitch.
      target = std::min(f0ref * std::exp2(-drop * u * u / 12.0), target);
    }
    const double ratio = std::clamp(target / f0, 0.55, 1.5);
    for (long j = -P; j <= P; ++j) {
      if (c + j < 0 || c + j >= n || at + j < 0 || at + j >= n) continue;
      // The raised cosine is 1 at the mark and 0 one period away, so neighbouring grains
      // cross-fade.
      const double v = 0.5 + 0.5 * std::cos(M_PI * double(j) / double(P));
      out[size_t(at + j)] += x[size_t(c + j)] * v;
      weight[size_t(at + j)] += v;
    }
    // Spacing sets the new pitch: a period of 240 samples with ratio 0.8 puts the next grain 300
    // samples later.
    t += double(P) / ratio;
    if (t > last_mark) break;
  }

  std::vector<char> held(static_cast<size_t>(n), 0);
  if (natural) {
    for (size_t i = 0; i + 1 < synth.size(); ++i) {
      // Only spans between marks of one segment are held, so gaps still fall back to the original
      // sound.
      if (synth[i].second != synth[i + 1].second) continue;
      for (long j = std::max(0L, synth[i].first); j <= std::min(synth[i + 1].first, n - 1); ++j) held[size_t(j)] = 1;
    }
  }
  const long mix_from = std::max(0L, marks.front().pos - marks.front().period);
  const long mix_to = std::min(marks.back().pos + marks.back().period + 1, n);
  for (long i = mix_from; i < mix_to; ++i) {
    const double wt = weight[size_t(i)];
    if (held[size_t(i)]) {
      // Held samples come from the grains alone. Dividing by at least 1 avoids boosting the thin
      // spots between widely spaced grains.
      x[size_t(i)] = float(out[size_t(i)] / std::max(1.0, wt));
    } else {
      // Elsewhere coverage decides the blend: weight 0.2 or less keeps the original, 0.5 mixes
      // evenly, and 0.8 or more uses only the grains.
      const double k = std::clamp((wt - 0.2) / 0.6, 0.0, 1.0);
      x[size_t(i)] = float(x[size_t(i)] * (1 - k) + k * out[size_t(i)] / std::max(0.001, wt));
    }
  }
}

}  // namespace ovfast
