/*
 * Works on 10 ms windows, takes the 90th percentile of their RMS values as the loud level and acts
 * on runs that fall below a fraction of it. The gate collects one gain per sample over all its
 * runs, applies them in one pass and then makes at most one splice ahead of a final burst. The
 * pause limit crossfades across overlong inner pauses, so both steps may shorten the take, while
 * the soft clip changes sample values alone. The text helpers decide whether the gate looks for
 * that burst.
 */
#include "gate.h"

#include "frames.h"

#include <cmath>
#include <cstdint>

namespace ovfast {

namespace {

// Lax UTF-8 decoding: continuation bytes are taken unchecked and a sequence cut by the end
// of the text keeps the bits read so far.
std::vector<uint32_t> code_points(const std::string &text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = uint8_t(text[i++]);
    uint32_t cp;
    int more;
    // The lead byte's range alone sets how many bytes follow: D8 A8 gives 0x18, then 0x18 << 6 |
    // 0x28 = 0x628. A stray continuation byte counts as the lead of a two-byte sequence and takes
    // the next byte with it.
    if (lead < 0x80) cp = lead, more = 0;
    else if (lead <= 0xDF) cp = lead & 0x1Fu, more = 1;
    else if (lead <= 0xEF) cp = lead & 0x0Fu, more = 2;
    else cp = lead & 0x07u, more = 3;
    for (; more > 0 && i < text.size(); --more) cp = (cp << 6) | (uint8_t(text[i++]) & 0x3Fu);
    out.push_back(cp);
  }
  return out;
}

bool trailing_mark(uint32_t c) {
  switch (c) {
    case ' ': case '!': case '"': case '\'': case ')': case ',': case '.': case ':': case ';': case '?':
    case ']': case 0x00BB: case 0x2019: case 0x201D: case 0x2026: case 0x060C: case 0x061B: case 0x061F:
      return true;
    default:
      return false;
  }
}

uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The set must be lower-case ASCII, since only c is lowered. Whole code points are compared, so
// letters of other scripts do not match.
bool is_one_of(uint32_t c, const char *set) {
  for (; *set; ++set)
    if (lower(c) == uint32_t(uint8_t(*set))) return true;
  return false;
}

struct run {
  long s, e;
  bool leading, trailing;
};

// The first k in [3, limit) whose window (counted by `at`) is below the level, else limit.
template <class At>
long first_below(long limit, float level, const std::vector<float> &lev, At at) {
  // k counts windows from one edge of a run and `at` turns it into an index, so one search serves
  // both directions. With a limit of 3 or less no level is read.
  for (long k = 3; k < limit; ++k)
    if (lev[size_t(at(k))] < level) return k;
  return limit;
}

}  // namespace

bool ends_with_stop(const std::string &text) {
  const std::vector<uint32_t> cps = code_points(text);
  long i = long(cps.size()) - 1;
  while (i >= 0 && trailing_mark(cps[size_t(i)])) --i;
  if (i < 0) return false;
  uint32_t c = cps[size_t(i)];
  if (c == 0x0652) {  // sukun: the letter it silences
    if (i == 0) return false;
    c = cps[size_t(--i)];
  } else if (c >= 0x064B && c <= 0x0651) {
    // A closing short vowel, tanwin or shadda means the text does not end on a bare letter.
    return false;
  }
  switch (c) {
    case 0x0628: case 0x062A: case 0x062C: case 0x062F: case 0x0636: case 0x0637: case 0x0642: case 0x0643:
      return true;
    default:
      break;
  }
  if (is_one_of(c, "bdgkpt")) return true;
  // A final e counts after a vowel plus a stop: "make" passes, "the" fails on its h and "table" on
  // its l. This set has no g, so "page" answers no.
  return lower(c) == 'e' && i >= 2 && is_one_of(cps[size_t(i - 1)], "bdkpt") && is_one_of(cps[size_t(i - 2)], "aeiou");
}

void gate(std::vector<float> &x, int rate, const std::string &text, bool natural, const gate_settings &st) {
  const long n = long(x.size());
  // Written as a negation so that a NaN gate also returns. Takes of up to 200 ms pass unchanged.
  if (!(st.gate > 0) || rate <= 0 || n <= rate / 5) return;
  const long w = rate / 100;
  const std::vector<float> lev = window_levels(x, size_t(w));
  const long m = long(lev.size());
  if (m == 0) return;
  const float p90 = nth_value(lev, size_t(0.9 * double(m)));
  // 26 dB gives a factor of about 0.05. The factor is at most 1 and p90 is itself one of the
  // levels, so at least one window stays at or above T and no run spans the whole take.
  const float T = float(std::pow(10.0, -st.gate / 20)) * p90;
  const float burst_floor = p90 * 0.0003f;

  const long R = std::max(1L, trunc_long(st.run_ms / 10));
  // A margin wider than the take gates nothing either way; bounded, it keeps the sample
  // positions below inside a long.
  const long M = std::clamp(trunc_long(st.margin_ms / 10), 0L, m);
  const long ramp = std::max(1L, trunc_long(st.ramp_ms * rate / 1000));
  const long K = std::max(1L, trunc_long(st.tail_ms / 10));
  const long F = std::max(1L, trunc_long(st.tail_fade_ms * rate / 1000));
  const bool soft = natural || st.soft;
  const bool stop_ending = natural && !text.empty() && ends_with_stop(text);

  std::vector<float> gain(static_cast<size_t>(n), 1.0f);
  long cut_start = -1, cut_end = -1;
  for (long k = 0; k < m;) {
    if (lev[size_t(k)] >= T) {
      ++k;
      continue;
    }
    const long s = k;
    while (k < m && lev[size_t(k)] < T) ++k;
    const long e = k, q = e - s;
    const bool leading = s == 0, trailing = e == m;
    // Quiet at either end of the take is gated whatever its length; inner runs have to last R
    // windows.
    if (!leading && !trailing && q < R) continue;

    long A = M, B = M;
    if (soft) {
      // V sits a little above the run's own median, so a soft margin stays open while the sound
      // decays towards that level, for up to 12 windows unless M is larger. In a silent run T / 4
      // takes over.
      const float V = std::max(1.4f * nth_value(std::vector<float>(lev.begin() + s, lev.begin() + e), size_t(q / 2)), T / 4);
      if (!leading && !trailing) A = std::max(M, first_below(std::min(q, 12L), V, lev, [&](long j) { return s + j; }));
      if (!trailing) B = std::max(M, first_below(std::min(q - 1, 12L), V, lev, [&](long j) { return e - 1 - j; }));
    }

    long keep = 0;
    if (trailing) {
      // The tail closes at the first level below T / 4 from k = 3 on, and at the latest after K
      // windows or at the end of the run.
      keep = first_below(std::min(std::max(1L, K), q), T / 4, lev, [&](long j) { return s + j; });
      if (stop_ending) {
        // A final stop's burst comes after a silent closure: keep the burst, shorten the gap.
        const long limit = std::min(m, s + 40);
        // The loudest window past the kept tail, within 40 windows of the run's start, is the
        // burst candidate.
        long c = -1;
        for (long j = s + keep; j < limit; ++j)
          if (lev[size_t(j)] > 0 && (c < 0 || lev[size_t(j)] > lev[size_t(c)])) c = j;
        if (c >= 0 && lev[size_t(c)] >= burst_floor) {
          const float d = lev[size_t(c)];
          long end = limit - 1;
          for (long j = c + 1; j < limit; ++j) {
            if (lev[size_t(j)] < std::max(0.03f * d, burst_floor)) {
              end = j - 1;
              break;
            }
          }
          long onset = c;
          while (onset > s + keep && lev[size_t(onset - 1)] >= 0.1f * d) --onset;
          const long before = keep;
          keep = std::max(keep, end - s + 2);
          // Four windows of gap stay on each side of the cut: with s = 100, before = 12 and onset
          // = 130 the gap is 18 windows, 116 to 125 go and 8 remain.
          if (onset - (s + before) > 8) {
            cut_start = (s + before + 4) * w;
            cut_end = (onset - 4) * w;
          }
        }
      }
    }

    long a, b, f;
    if (trailing) {
      a = std::min((s + keep) * w, n);
      b = n;
      f = std::max(1L, std::min(n - a, F));
    } else {
      a = (leading ? s : s + A) * w;
      // Margins that meet or overlap leave an empty span, hence the max with a.
      b = std::max(a, (e - B) * w);
      f = ramp;
    }
    for (long i = a; i < b; ++i) {
      // The gain is 1 minus the smaller ramp, so a narrow span does not reach silence: 800 samples
      // with ramps of 600 bottom out at 1 - 400/600, about 0.33. A leading run has no ramp down
      // and a trailing one no ramp up.
      const double down = leading ? 1.0 : std::min(double(i - a) / double(f), 1.0);
      const double up = trailing ? 1.0 : std::min(double(b - i) / double(ramp), 1.0);
      gain[size_t(i)] = std::min(gain[size_t(i)], float(1 - std::min(down, up)));
    }
  }

  for (long i = 0; i < n; ++i) x[size_t(i)] *= gain[size_t(i)];

  // The splice follows the gains because both use positions in the uncut take. Up to 5 ms before
  // each cut point are blended, so the take shrinks by exactly cut_end - cut_start samples.
  if (0 < cut_start && cut_start < cut_end && cut_end < n) {
    const long fade = std::min<long>(cut_start, rate / 200);
    std::vector<float> out(x.begin(), x.begin() + (cut_start - fade));
    for (long j = 0; j < fade; ++j) {
      const double v = (double(j) + 0.5) / double(fade);
      out.push_back(float((1 - v) * x[size_t(cut_start - fade + j)] + v * x[size_t(cut_end - fade + j)]));
    }
    out.insert(out.end(), x.begin() + cut_end, x.end());
    x = std::move(out);
  }
}

void pause_limit(std::vector<float> &x, int rate, double pause_max) {
  const long n = long(x.size());
  const long w = rate / 100;
  if (!(pause_max > 0) || w <= 0 || n < 4 * w) return;
  const std::vector<float> lev = window_levels(x, size_t(w));
  const long m = long(lev.size());
  const float threshold = 0.063f * nth_value(lev, size_t(0.9 * double(m)));
  long first = -1, end = -1;
  for (long k = 0; k < m; ++k) {
    // Quiet before the first and after the last loud window lies outside [first, end) and is left
    // alone.
    if (lev[size_t(k)] >= threshold) {
      if (first < 0) first = k;
      end = k + 1;
    }
  }
  if (first < 0) return;
  const long P = std::max(w, trunc_long(pause_max * rate / 1000));
  const long fade = rate / 125;

  std::vector<std::pair<long, long>> cuts;
  for (long k = first; k < end;) {
    if (lev[size_t(k)] >= threshold) {
      ++k;
      continue;
    }
    const long s = k;
    while (k < end && lev[size_t(k)] < threshold) ++k;
    // At 24000 Hz and 300 ms, P is 7200 and fade 192: a pause of 12000 samples loses 4800 from its
    // middle and 192 to the overlap, leaving 7008.
    if ((k - s) * w > P + 2 * fade) cuts.push_back({s * w + P / 2, k * w - P / 2});
  }
  if (cuts.empty()) return;

  std::vector<float> out;
  out.reserve(size_t(n));
  long pos = 0;
  for (const auto &[from, to] : cuts) {
    if (from > pos) out.insert(out.end(), x.begin() + pos, x.begin() + from);
    // The incoming samples are mixed over the last ones already written, so pos must then skip
    // them or they would sound twice.
    const long base = long(out.size()) - fade;
    for (long j = 0; j < fade && to + j < n; ++j) {
      if (base + j < 0) continue;
      const double v = double(j) / double(fade);
      float &o = out[size_t(base + j)];
      o = float((1 - v) * o + v * x[size_t(to + j)]);
    }
    pos = std::min(to + fade, n);
  }
  out.insert(out.end(), x.begin() + pos, x.end());
  x = std::move(out);
}

void soft_clip(std::vector<float> &x) {
  for (float &s : x) {
    const float a = std::fabs(s);
    // At 0.9 the curve has the value 0.9 and slope 1, so it joins the straight part without a
    // kink; 1.0 becomes about 0.976.
    if (a > 0.9f) s = std::copysign(0.9f + 0.1f * std::tanh((a - 0.9f) / 0.1f), s);
  }
}

}  // namespace ovfast
