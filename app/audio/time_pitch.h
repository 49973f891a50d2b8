#pragma once
// The time-pitch unit: Rubber Band run offline on a mono buffer.
#include "audio_io.h"

namespace ov {

// Speed factor `rate` (2 = twice as fast) and pitch shift in cents. The result has exactly
// trunc(n / rate) samples, already aligned (no latency to trim), with room reserved for
// `extra` more.
Samples timePitch(const Samples& samples, double sr, double rate, double pitchCents, size_t extra = 0);

}  // namespace ov
