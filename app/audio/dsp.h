#pragma once
// Sample-level processing of voices and chapters. Stateless: every function works on the
// caller's buffers, so any thread may call it.
#include "audio_io.h"
#include "tone.h"

namespace ov::DSP {

// Normalised coefficients of one second-order section (a0 = 1).
struct Coeffs {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Speed (2 plays twice as fast), pitch in cents and tone, offline. Identity settings return
// the input untouched; settings it cannot honour (a rate or rate of samples that is not a
// usable positive number, a non-finite pitch) leave the audio unchanged too.
Samples render(const Samples& samples, double sr, float rate = 1, float pitchCents = 0, Tone tone = {});
// Whether render would change anything with these settings; lets callers holding a long
// buffer skip the copy an identity render makes.
bool renderChanges(float rate, float pitchCents, const Tone& tone);

// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks, both gates), LUFS.
double loudness(const Samples& samples, double sr);
Coeffs highShelf(double sr);  // K-weighting stage 1
Coeffs highPass(double sr);   // K-weighting stage 2
// Direct form I from zero state; 64-bit arithmetic, 32-bit results.
Samples biquad(const Samples& samples, const Coeffs& c);

// Look-ahead (5 ms) peak limiter with an 80 ms release and a hard ceiling, in place.
void limit(Samples& samples, double sr, double ceilingDB);
void gain(Samples& samples, double db);

// Trims silence around a take (short pads kept, a late burst kept) and, with `inner`,
// shortens inner pauses of 410 ms or more to 300 ms with a crossfade.
Samples tidy(const Samples& samples, double sr, bool inner);

// A looping bed under the voice, ducked while the voice speaks, faded in and out; the result
// has the voice's length.
Samples mixBed(const Samples& voice, const Samples& bed, double sr, double volumeDB, double duckDB,
               double fadeIn, double fadeOut);
// The same mix written over the voice buffer, for chapters too long to copy lightly.
void mixBedInPlace(Samples& voice, const Samples& bed, double sr, double volumeDB, double duckDB,
                   double fadeIn, double fadeOut);

}  // namespace ov::DSP
