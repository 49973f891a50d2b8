#pragma once
// A small room: a mono Freeverb-style reverb (eight damped feedback combs in parallel, four
// allpasses in series) tuned short, so its tail has died away within about 0.6 s.
#include "audio_io.h"

namespace ov {

// wetPercent 0..100: the share of the reverberated signal in the output. Works in place;
// pad the input with silence to hear the tail.
void smallRoom(Samples& samples, double sr, double wetPercent);

}  // namespace ov
