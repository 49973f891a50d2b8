/*
 * Stretches and pitch-shifts a whole mono buffer in two passes over the same blocks. The first
 * pass only lets the stretcher study the sound; the second feeds it again and drains the output
 * after each block. The study pass must be complete before processing starts, and the collected
 * output is finally cut or padded to the promised length.
 */
#include "time_pitch.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

namespace ov {

Samples timePitch(const Samples& samples, double sr, double rate, double pitchCents, size_t extra,
                  const std::function<bool()>& stop) {
  const size_t n = samples.size();
  // Rounds down, so 1000 samples at rate 3 give 333; the rate must be above zero.
  const size_t target = size_t(double(n) / rate);
  if (n == 0 || target == 0) return Samples(target, 0.0f);

  using RB = RubberBand::RubberBandStretcher;
  // The finer engine with short windows suits speech; threads stay off because several
  // renders may already run side by side on the studio's queues.
  RB rb(size_t(std::lround(sr)), 1,
        RB::OptionProcessOffline | RB::OptionEngineFiner | RB::OptionWindowShort | RB::OptionThreadingNever,
        1.0 / rate, std::pow(2.0, pitchCents / 1200.0));
  rb.setExpectedInputDuration(n);
  constexpr size_t kBlock = 4096;
  constexpr size_t kPollBlocks = 64;  // about 6 s of sound
  rb.setMaxProcessSize(kBlock);
  // True at most once per 64 blocks, at positions 0, 262144, 524288 and so on; an unset `stop`
  // never cancels.
  const auto stopped = [&](size_t pos) { return stop && (pos / kBlock) % kPollBlocks == 0 && stop(); };

  for (size_t pos = 0; pos < n; pos += kBlock) {
    if (stopped(pos)) return {};
    const float* in = samples.data() + pos;
    // The last argument marks the final block: 10000 samples go in as 4096, 4096 and 1808, and
    // only the third is flagged.
    rb.study(&in, std::min(kBlock, n - pos), pos + kBlock >= n);
  }

  Samples out;
  out.reserve(std::max(target + extra, target + kBlock));
  Samples chunk(kBlock);
  auto retrieve = [&]() {
    for (int avail = rb.available(); avail > 0; avail = rb.available()) {
      const size_t take = std::min(size_t(avail), kBlock);
      float* dst = chunk.data();
      const size_t got = rb.retrieve(&dst, take);
      out.insert(out.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
    }
  };
  for (size_t pos = 0; pos < n; pos += kBlock) {
    if (stopped(pos)) return {};
    const float* in = samples.data() + pos;
    rb.process(&in, std::min(kBlock, n - pos), pos + kBlock >= n);
    retrieve();
  }
  retrieve();
  // The stretcher's output count need not equal the target, so a surplus is dropped and a
  // shortfall becomes silence.
  out.resize(target, 0.0f);
  return out;
}

}  // namespace ov
