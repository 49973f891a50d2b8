#pragma once
// Sample-level processing of voices and chapters. The functions are stateless and work on the
// caller's buffers, so any thread may call them; the classes carry one sound's state from
// block to block, for a chapter processed as it is laid out.
#include <functional>
#include <vector>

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

// What render does with these settings, for callers that run its steps themselves, block by
// block: time-pitch at `rate` and `cents` over the whole sound, `tail` samples of silence
// added, the tone EQ, the room at `roomWet` percent, then edge fades after a time-pitch.
struct RenderSteps {
  bool changes = false;
  bool timePitch = false;
  double rate = 1, cents = 0;
  Tone tone;  // flat when there is no tone to apply
  bool room = false;
  double roomWet = 0;
  size_t tail = 0;
};
RenderSteps renderSteps(double sr, float rate, float pitchCents, Tone tone);
// The time-pitch edge fades over samples [start, start + n) of a sound `total` long.
void edgeFades(float* x, size_t n, size_t start, size_t total, double sr);

// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks, both gates), LUFS.
double loudness(const Samples& samples, double sr);
Coeffs highShelf(double sr);  // K-weighting stage 1
Coeffs highPass(double sr);   // K-weighting stage 2
// Direct form I from zero state; 64-bit arithmetic, 32-bit results.
Samples biquad(const Samples& samples, const Coeffs& c);

// Integrated loudness measured block by block: the K-weighting runs over each block in turn,
// and the 400 ms sums are taken in order from the weighted samples, so the two halves may
// run on different threads one block apart. Gives exactly what `loudness` gives.
class LoudnessMeter {
 public:
  explicit LoudnessMeter(double sr);
  // The next n samples weighted into `weighted`.
  void weigh(const float* x, float* weighted, size_t n);
  // The next n weighted samples added to the blocks.
  void add(const float* weighted, size_t n);
  double result() const;

 private:
  Coeffs shelf_, pass_;
  double s_[4] = {}, h_[4] = {};
  size_t block_ = 0, hop_ = 1;
  size_t count_ = 0;          // weighted samples added so far
  double whole_ = 0;          // the sum over a sound no longer than one block
  std::vector<double> open_;  // running sums of the blocks not yet closed, by block number
  std::vector<double> blocks_;
};

// Look-ahead (5 ms) peak limiter with an 80 ms release and a hard ceiling, in place.
void limit(Samples& samples, double sr, double ceilingDB);
void limit(float* samples, size_t n, double sr, double ceilingDB);
// The same over samples another thread is still writing in order: `waitFor(k)` returns once
// the first k are written.
void limitAsWritten(float* samples, size_t n, double sr, double ceilingDB,
                    const std::function<void(size_t)>& waitFor);
void gain(Samples& samples, double db);
// The factor gain() multiplies by.
float gainFactor(double db);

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

// The same mix block by block. `process` continues where the last call ended; it needs the
// voice's total length only for samples within `fadeOutLength()` of the end, and takes 0
// for "not known yet" otherwise. The bed must outlive the mixer.
class BedMixer {
 public:
  BedMixer(const Samples& bed, double sr, double volumeDB, double duckDB, double fadeIn, double fadeOut);
  size_t fadeOutLength() const { return fo_; }
  void process(float* voice, size_t n, size_t total);

 private:
  const Samples& bed_;
  bool active_ = false;
  float vol_ = 0, ducked_ = 0, attack_ = 0, release_ = 0;
  size_t fi_ = 0, fo_ = 0;
  float env_ = 0, g_ = 0;
  size_t pos_ = 0, bedPos_ = 0;
};

}  // namespace ov::DSP
