/*
 * Widens or narrows pitch movement by respacing single pitch periods and adding them back
 * together. psola_range fills a Tracker step by step: a low-passed copy for waveform matching,
 * then a lag and voicing weight per frame, then an energy envelope. The Tracker's methods read
 * those arrays, so the numbered steps must keep their order. next_mark then walks outwards from
 * the loudest frame of a voiced region, and the marks it finds are respaced and overlap-added in
 * separate buffers. The samples are overwritten only in the last loop, because the Tracker refers
 * to them and the grains are cut from them.
 */
#include "psola.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace ovfast {

namespace {

// A possible pitch period of one frame: the lag in decimated samples, with a fraction, and the
// normalised correlation found there.
struct Cand {
  double lag;
  double strength;
};

// Marks are ascending sample positions, about one per pitch period. The pairs may repeat or skip a
// mark, which is how periods are added or dropped while the duration stays.
struct Stretch {
  std::vector<int32_t> marks;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // analysis mark index, synthesis position
};

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
long round_half_away(double v) { return long(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

struct Tracker {
  const std::vector<float> &x;
  long n;
  int sr;
  long W, F, D;
  double fs;
  long O, win, h, minLag, maxLag, S;
  std::vector<float> y;
  // env holds one value per sample, lag and weight one per frame. A lag of 0 marks an unvoiced
  // frame.
  std::vector<double> env, lag, weight;

  Tracker(const std::vector<float> &in, int rate) : x(in), n(long(in.size())), sr(rate) {
    // At 24000 Hz the hop W is 240 samples (10 ms), D is 3, fs 8000, O 320 decimated samples, win
    // 960 samples (40 ms), the lags run from 16 (500 Hz) to 133 (60 Hz) and S is 12. A rate below
    // 100 would make W zero and break the next division, so psola_range returns before building a
    // Tracker.
    W = sr / 100;
    F = n / W;
    D = std::max(1, sr / 8000);
    fs = double(sr / D);
    O = long(0.04 * fs);
    win = D * O;
    h = win / 2;
    minLag = long(fs / 500);
    maxLag = long(fs / 60);
    S = std::max(1, sr / 2000);
  }

  // Period (in samples of x) at a position, from the tracked frames around it.
  double period(double t) const {
    // Frame i is centred on i * W + win / 2, so this turns a sample position into a fractional
    // frame number. Positions before the first centre use frame 0, those past the last use frame F
    // - 1.
    const double c = std::max(0.0, (t - double(win) / 2) / double(W));
    const long i0 = std::min(F - 1, long(c));
    const long i1 = std::min(i0 + 1, F - 1);
    const double p0 = lag[size_t(i0)], p1 = lag[size_t(i1)];
    // Only two voiced frames are interpolated, so a 0 is not blended into the period. Beside an
    // unvoiced frame the voiced lag counts whole; two unvoiced frames give 0.
    if (p0 > 0 && p1 > 0) return double(D) * (p0 + (p1 - p0) * (c - double(i0)));
    return double(D) * (p0 > 0 ? p0 : p1);
  }

  double weight_at(double t) const {
    const double c = std::max(0.0, (t - double(win) / 2) / double(W));
    const long i0 = std::min(F - 1, long(c));
    const long i1 = std::min(i0 + 1, F - 1);
    return weight[size_t(i0)] + (weight[size_t(i1)] - weight[size_t(i0)]) * (c - double(i0));
  }

  // Normalised correlation of the 2 * half low-passed samples around q with those around t0, whose
  // energy e the caller has summed once. Both windows must lie inside y; search checks q and
  // next_mark checks t0.
  double score(long t0, long q, long half, double e) const {
    double num = 0, eq = 0;
    for (long k = 0; k < 2 * half; ++k) {
      const double a = y[size_t(q - half + k)], b = y[size_t(t0 - half + k)];
      num += a * b;
      eq += a * a;
    }
    return num / std::sqrt(e * eq + 1e-12);
  }

  // Best lag j in [lo, hi] in the given direction: score, or -2 for invalid positions.
  void search(long t0, int dir, long lo, long hi, long half, double e, double &best, long &at) const {
    best = -2;
    at = 0;
    for (long j = lo; j <= hi; ++j) {
      const long q = t0 + dir * j;
      double sc = -2;
      if (j >= 2 && q >= half && q <= n - half) sc = score(t0, q, half, e);
      // The strict comparison keeps the shortest lag on a tie, and leaves at as 0 when no position
      // was valid.
      if (sc > best) {
        best = sc;
        at = j;
      }
    }
  }

  // Finds the mark one period after (dir 1) or before (dir -1) t0; false where the pitch is
  // unknown, the window leaves the take or no neighbour correlates well enough.
  bool next_mark(long t0, int dir, long &out) const {
    const double P = period(double(t0));
    if (P < 2) return false;
    const long half = std::max(1L, long(0.5 * P));
    if (t0 < half || t0 + half > n) return false;
    double e = 0;
    for (long k = 0; k < 2 * half; ++k) e += double(y[size_t(t0 - half + k)]) * y[size_t(t0 - half + k)];
    double best;
    long o;
    search(t0, dir, long(0.75 * P), long(1.33 * P), half, e, best, o);
    if (best < 0.5 || o == 0) return false;
    double best2;
    long v;
    search(t0, dir, long(0.45 * double(o)), long(0.55 * double(o)), half, e, best2, v);
    // Guards against landing two periods away: if o is 200, lags 90 to 110 are tried, and one
    // scoring within 0.03 of the best replaces it, unless it is shorter than the 500 Hz limit.
    if (v != 0 && best2 >= best - 0.03 && v >= minLag * D) o = v;
    const long a = t0 + dir * o;
    // The mark is moved to the energy peak at most a sixth of a period away, so that grains are
    // centred on the strong part of each cycle.
    const long from = std::max(0L, a - o / 6), to = std::min(n - 1, a + o / 6);
    long m = from;
    for (long i = from; i <= to; ++i)
      if (env[size_t(i)] > env[size_t(m)]) m = i;
    const long dist = std::labs(m - t0);
    out = (0.8 * double(o) <= double(dist) && double(dist) <= 1.25 * double(o)) ? m : a;
    return true;
  }
};

}  // namespace

void psola_range(std::vector<float> &x, int sr, double r) {
  if (sr < 100) return;
  const long n = long(x.size());
  // Takes under a quarter of a second, or a factor within 0.005 of 1, are left as they are.
  if (n < sr / 4 || std::fabs(r - 1) < 0.005) return;
  Tracker t(x, sr);
  const long W = t.W, F = t.F, D = t.D, O = t.O, h = t.h;
  if (F < 1) return;

  // 1. Frame level.
  std::vector<float> rms(static_cast<size_t>(F));
  for (long f = 0; f < F; ++f) {
    double sum = 0;
    for (long i = f * W; i < (f + 1) * W; ++i) sum += double(x[size_t(i)]) * x[size_t(i)];
    rms[size_t(f)] = float(std::sqrt(sum / double(W)));
  }
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  // The 90th percentile serves as the take's speech level, so one loud click does not set it; a
  // nearly silent take ends here.
  const float l90 = sorted[size_t(0.9 * double(F))];
  if (l90 <= 0.00001f) return;

  // 2. Low-passed copy: four one-pole passes, forward and backward twice.
  const double a = std::exp(-6283.185307179586 / sr), b = 1 - a;
  t.y = x;
  for (int pass = 0; pass < 4; ++pass) {
    double state = 0;
    if (pass % 2 == 0) {
      for (long i = 0; i < n; ++i) {
        state = b * t.y[size_t(i)] + a * state;
        t.y[size_t(i)] = float(state);
      }
    } else {
      for (long i = n - 1; i >= 0; --i) {
        state = b * t.y[size_t(i)] + a * state;
        t.y[size_t(i)] = float(state);
      }
    }
  }

  // 3. Decimated copy.
  std::vector<float> d(static_cast<size_t>(n / D));
  for (size_t k = 0; k < d.size(); ++k) d[k] = t.y[k * size_t(D)];
  const long nd = long(d.size());

  // 4. Frame analysis.
  std::vector<double> ratio(static_cast<size_t>(F), 0.0);
  std::vector<std::vector<Cand>> cands(static_cast<size_t>(F));
  const long minLag = t.minLag, maxLag = t.maxLag;
  std::vector<double> c(static_cast<size_t>(maxLag + 2), 0.0);
  for (long f = 0; f < F; ++f) {
    const long s = (f * W) / D;
    // The longest lag plus its window must fit in d. Frames from here to the end get no candidates
    // and count as unvoiced.
    if (!(s + maxLag + O + 1 < nd)) break;
    if (rms[size_t(f)] < 0.025f * l90) continue;
    const long centre = f * W + h;
    const long lo = std::max(0L, centre - W), hi = std::min(n, centre + W);
    if (hi <= lo) {
      ratio[size_t(f)] = 0;
      continue;
    }
    double sy = 0, sx = 0;
    for (long i = lo; i < hi; ++i) {
      sy += double(t.y[size_t(i)]) * t.y[size_t(i)];
      sx += double(x[size_t(i)]) * x[size_t(i)];
    }
    // Share of the energy that survives the low pass: high for voiced sounds, low for hiss, which
    // is skipped below a quarter.
    ratio[size_t(f)] = sy / (sx + 1e-12);
    if (ratio[size_t(f)] < 0.25) continue;

    double e0 = 0;
    for (long i = 0; i < O; ++i) e0 += double(d[size_t(s + i)]) * d[size_t(s + i)];
    double el = 0;
    for (long i = 0; i < O; ++i) el += double(d[size_t(s + minLag + i)]) * d[size_t(s + minLag + i)];
    for (long L = minLag; L <= maxLag + 1; ++L) {
      // The energy of the lagged window is slid along, not summed again: going from lag 16 to 17
      // with O = 320 adds d[s + 336] and drops d[s + 16].
      if (L > minLag) {
        el += double(d[size_t(s + L - 1 + O)]) * d[size_t(s + L - 1 + O)];
        el -= double(d[size_t(s + L - 1)]) * d[size_t(s + L - 1)];
      }
      double num = 0;
      for (long i = 0; i < O; ++i) num += double(d[size_t(s + i)]) * d[size_t(s + L + i)];
      c[size_t(L)] = num / std::sqrt(e0 * el + 1e-12);
    }
    std::vector<Cand> &cs = cands[size_t(f)];
    for (long L = minLag + 1; L <= maxLag; ++L) {
      const double cl = c[size_t(L)];
      // The mixed >= and > count a flat top once. Both neighbours are read, which is why the
      // correlation is computed up to maxLag + 1.
      if (cl > 0.45 && cl >= c[size_t(L - 1)] && cl > c[size_t(L + 1)]) {
        const double q = c[size_t(L - 1)] - 2 * cl + c[size_t(L + 1)];
        double off = 0;
        // Vertex of the parabola through three points: values 0.70, 0.80, 0.76 give q = -0.14 and
        // an offset of about 0.21 samples.
        if (q < 0) off = std::clamp(0.5 * (c[size_t(L - 1)] - c[size_t(L + 1)]) / q, -0.5, 0.5);
        cs.push_back({double(L) + off, cl});
      }
    }
    std::stable_sort(cs.begin(), cs.end(), [](const Cand &p, const Cand &q) { return p.strength > q.strength; });
    if (cs.size() > 4) cs.resize(4);
    // After sorting, the first candidate is the strongest; if even that is below 0.6 the whole
    // frame is unvoiced.
    if (!cs.empty() && cs[0].strength < 0.6) cs.clear();
  }

  // 5. Tracking, per run of frames with candidates.
  t.lag.assign(size_t(F), 0.0);
  t.weight.assign(size_t(F), 0.0);
  for (long A = 0; A < F;) {
    if (cands[size_t(A)].empty()) {
      ++A;
      continue;
    }
    long B = A;
    while (B < F && !cands[size_t(B)].empty()) ++B;
    // Runs shorter than 4 frames keep lag 0 and so stay unvoiced.
    if (B - A >= 4) {
      // The small charge per octave favours the true period over its double: with minLag 16, lag
      // 40 at strength 0.80 costs about 0.226, lag 80 at 0.81 about 0.236.
      auto local = [&](const Cand &k) { return 0.02 * std::log2(k.lag / double(minLag)) + (1 - k.strength); };
      std::vector<std::vector<double>> cost(static_cast<size_t>(B - A));
      std::vector<std::vector<int>> prev(static_cast<size_t>(B - A));
      for (const Cand &k : cands[size_t(A)]) cost[0].push_back(local(k));
      for (long k = A + 1; k < B; ++k) {
        const auto &cur = cands[size_t(k)], &before = cands[size_t(k - 1)];
        for (const Cand &j : cur) {
          double best = 1e30;
          int arg = 0;
          for (size_t i = 0; i < before.size(); ++i) {
            // Cheapest path so far through the earlier frame's candidates, with 0.35 added per
            // octave of jump, so brief octave errors are bridged.
            const double v = cost[size_t(k - 1 - A)][i] + 0.35 * std::fabs(std::log2(j.lag / before[i].lag));
            if (v < best) {
              best = v;
              arg = int(i);
            }
          }
          cost[size_t(k - A)].push_back(local(j) + best);
          prev[size_t(k - A)].push_back(arg);
        }
      }
      std::vector<double> raw_lag(static_cast<size_t>(B - A)), raw_weight(size_t(B - A));
      const auto &last = cost[size_t(B - 1 - A)];
      int pick = int(std::min_element(last.begin(), last.end()) - last.begin());
      // The path is read back from its cheapest end. The first frame has no predecessors stored,
      // hence the k > A test.
      for (long k = B - 1; k >= A; --k) {
        const Cand &chosen = cands[size_t(k)][size_t(pick)];
        raw_lag[size_t(k - A)] = chosen.lag;
        // Each factor climbs from 0 to 1: strength between 0.6 and 0.85, low-pass share between
        // 0.25 and 0.5.
        raw_weight[size_t(k - A)] =
            clamp01(4 * (chosen.strength - 0.6)) * clamp01(4 * (ratio[size_t(k)] - 0.25));
        if (k > A) pick = prev[size_t(k - A)][size_t(pick)];
      }
      for (long k = A; k < B; ++k) {
        const long lo = std::max(k - 2, A), hi = std::min(k + 2, B - 1);
        std::vector<double> window(raw_lag.begin() + (lo - A), raw_lag.begin() + (hi - A) + 1);
        std::sort(window.begin(), window.end());
        // Median over up to five frames, fewer at the run's ends, which removes single outliers;
        // the weight is averaged over the same frames.
        t.lag[size_t(k)] = window[window.size() / 2];
        double sum = 0;
        for (long i = lo; i <= hi; ++i) sum += raw_weight[size_t(i - A)];
        t.weight[size_t(k)] = sum / double(hi - lo + 1);
      }
    }
    A = B;
  }

  // 6. Reference pitch.
  std::vector<double> pitches;
  for (long k = 0; k < F; ++k)
    if (t.lag[size_t(k)] > 0 && t.weight[size_t(k)] >= 0.5) pitches.push_back(t.fs / t.lag[size_t(k)]);
  // With too few clearly voiced frames every tracked one counts; if fewer than 10 remain even
  // then, the take is left unchanged.
  if (pitches.size() < 10) {
    pitches.clear();
    for (long k = 0; k < F; ++k)
      if (t.lag[size_t(k)] > 0) pitches.push_back(t.fs / t.lag[size_t(k)]);
  }
  if (pitches.size() < 10) return;
  std::sort(pitches.begin(), pitches.end());
  const double f_ref = pitches[pitches.size() / 2];

  // 7. Energy envelope.
  t.env.assign(size_t(n), 0.0);
  {
    // Energy of the samples within S of k. Both ends only move forward, so the cost does not grow
    // with S.
    const long S = t.S;
    double run = 0;
    long lo = 0, hi = 0;  // the running sum covers [lo, hi)
    for (long k = 0; k < n; ++k) {
      const long want_lo = std::max(0L, k - S), want_hi = std::min(n, k + S + 1);
      while (hi < want_hi) {
        run += double(x[size_t(hi)]) * x[size_t(hi)];
        ++hi;
      }
      while (lo < want_lo) {
        run -= double(x[size_t(lo)]) * x[size_t(lo)];
        ++lo;
      }
      t.env[size_t(k)] = run;
    }
  }

  // 10. Marks and synthesis pairs of each voiced region.
  std::vector<Stretch> stretches;
  for (long R = 0; R < F;) {
    if (!(t.lag[size_t(R)] > 0)) {
      ++R;
      continue;
    }
    long e = R;
    while (e < F && t.lag[size_t(e)] > 0) ++e;
    const long low = std::max(0L, W * (R - 1) + h);
    const long high = std::min(W * e + h, n - 1);
    long peak = R;
    for (long k = R; k < e; ++k)
      if (rms[size_t(k)] > rms[size_t(peak)]) peak = k;
    long seed = std::min(W * peak + h, n - 1);
    const long p = round_half_away(t.period(double(seed)));
    // Moving on before the checks below lets each continue go to the next region instead of
    // looping on this one.
    R = e;
    if (p < 2) continue;
    {
      const long from = std::max(0L, seed - p / 2), to = std::min(n - 1, seed + p / 2);
      long m = from;
      for (long i = from; i <= to; ++i)
        if (t.env[size_t(i)] > t.env[size_t(m)]) m = i;
      seed = m;
    }
    std::vector<int32_t> forward, backward;
    long prev_mark = seed, m;
    while (t.next_mark(prev_mark, +1, m) && m > prev_mark && m <= high) {
      forward.push_back(int32_t(m));
      prev_mark = m;
    }
    prev_mark = seed;
    while (t.next_mark(prev_mark, -1, m) && m < prev_mark && m >= low) {
      backward.push_back(int32_t(m));
      prev_mark = m;
    }
    Stretch st;
    // The backward marks were found nearest first, so they are reversed to make the list
    // ascending.
    st.marks.assign(backward.rbegin(), backward.rend());
    st.marks.push_back(int32_t(seed));
    st.marks.insert(st.marks.end(), forward.begin(), forward.end());
    const long M = long(st.marks.size());
    // The stretch is dropped before it is stored, so its samples stay as they are.
    if (M < 4) continue;

    // The first and last marks keep their places, so the stretch still meets the sound around it
    // and its length holds.
    st.pairs.push_back({0, st.marks[0]});
    double pos = st.marks[0];
    long k = 0;
    while (true) {
      const double T = k + 1 < M ? st.marks[size_t(k + 1)] - st.marks[size_t(k)]
                                 : st.marks[size_t(k)] - st.marks[size_t(k - 1)];
      const double P = t.period(pos);
      double g = 1;
      if (P > 0) {
        // At 200 Hz with a median of 160, weight 1 and r = 1.4, g is 1.25 to the power 0.4, about
        // 1.09, so the pitch rises to about 219 Hz. Weight 0 gives g = 1.
        g = std::pow(double(sr) / P / f_ref, t.weight_at(pos) * (r - 1));
        if (g > 1.4) g = 1.4;
        if (g < 0.7) g = 0.7;
      }
      const double step = T / g;
      pos += step;
      // Stops half a step short of the last mark, which is added after the loop, so the two do not
      // crowd.
      if (pos >= st.marks[size_t(M - 1)] - 0.5 * step) break;
      while (k + 1 < M && std::fabs(st.marks[size_t(k + 1)] - pos) <= std::fabs(st.marks[size_t(k)] - pos)) ++k;
      st.pairs.push_back({int32_t(k), int32_t(round_half_away(pos))});
    }
    st.pairs.push_back({int32_t(M - 1), st.marks[size_t(M - 1)]});
    stretches.push_back(std::move(st));
  }
  if (stretches.empty()) return;

  // 11. Overlap-add.
  std::vector<int32_t> owner(static_cast<size_t>(n), -1);
  for (size_t g = 0; g < stretches.size(); ++g) {
    const auto &mk = stretches[g].marks;
    for (long i = std::max(0L, long(mk.front())); i <= std::min(n - 1, long(mk.back())); ++i) owner[size_t(i)] = int32_t(g);
  }
  std::vector<double> acc(static_cast<size_t>(n), 0.0), wsum(size_t(n), 0.0), edge(size_t(n), 0.0);
  for (size_t g = 0; g < stretches.size(); ++g) {
    const Stretch &st = stretches[g];
    const long M = long(st.marks.size()), N = long(st.pairs.size());
    for (long q = 0; q < N; ++q) {
      const long ai = st.pairs[size_t(q)].first;
      const long sp = st.pairs[size_t(q)].second;
      const long ap = st.marks[size_t(ai)];
      // A grain reaches to the neighbouring marks; an end mark borrows the distance from its other
      // side.
      const long left = ai > 0 ? ap - st.marks[size_t(ai - 1)] : st.marks[1] - st.marks[0];
      const long right = ai + 1 < M ? st.marks[size_t(ai + 1)] - ap : ap - st.marks[size_t(ai - 1)];
      for (long u = -left; u <= right; ++u) {
        const long src = ap + u, dst = sp + u;
        if (src < 0 || src >= n || dst < 0 || dst >= n) continue;
        // 1 at the mark and 0 at its neighbours, so at unchanged spacing two overlapping halves
        // add up to 1.
        const double wv = 0.5 + 0.5 * std::cos(double(u) * M_PI / double(u < 0 ? left : right));
        const int32_t o = owner[size_t(dst)];
        // The outer halves of the end grains are not added. Their weight is kept in edge, so that
        // the original sound fades there instead.
        if ((q == 0 && u < 0) || (q == N - 1 && u > 0)) {
          if (o < 0) edge[size_t(dst)] = std::max(edge[size_t(dst)], wv);
        } else if (o < 0 || o == int32_t(g)) {
          acc[size_t(dst)] += double(x[size_t(src)]) * wv;
          wsum[size_t(dst)] += wv;
        }
      }
    }
  }
  // Inside a stretch the grains replace the sound. Outside, the original fills what the grains
  // leave, and a sample no grain reached keeps its value.
  for (long i = 0; i < n; ++i) {
    if (owner[size_t(i)] >= 0)
      x[size_t(i)] = float(acc[size_t(i)]);
    else
      x[size_t(i)] = float(acc[size_t(i)] + std::max(1 - wsum[size_t(i)], edge[size_t(i)]) * x[size_t(i)]);
  }
}

}  // namespace ovfast
