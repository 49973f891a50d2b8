#pragma once
// The time-pitch unit: Rubber Band run offline on a mono buffer.
#include <functional>

#include "audio_io.h"

namespace ov {

// Speed factor `rate` (2 = twice as fast) and pitch shift in cents. The result has exactly
// trunc(n / rate) samples, already aligned (no latency to trim), with room reserved for
// `extra` more. `stop` is polled every few blocks; once it answers true the result is
// empty.
Samples timePitch(const Samples& samples, double sr, double rate, double pitchCents, size_t extra = 0,
                  const std::function<bool()>& stop = {});

}  // namespace ov
