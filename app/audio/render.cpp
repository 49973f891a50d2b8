// Voice render: time-pitch, then the tone EQ, then the small room, offline.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "dsp.h"
#include "room_reverb.h"
#include "time_pitch.h"
#include "tone_eq.h"

namespace ov::DSP {

namespace {

// The ranges of the platform's time-pitch unit; settings beyond them are held at its limits.
constexpr double kMinRate = 1.0 / 32, kMaxRate = 32;
constexpr double kMaxCents = 2400;
constexpr double kRoomTailSeconds = 0.6;

void edgeFades(Samples& out, double sr) {
  if (out.size() <= size_t(0.03 * sr)) return;
  const size_t m = size_t(0.01 * sr);
  for (size_t i = 0; i < m; ++i)
    out[out.size() - m + i] *= float(0.5 + 0.5 * std::cos(std::numbers::pi * double(i + 1) / double(m)));
  const size_t k = size_t(0.003 * sr);
  for (size_t i = 0; i < k; ++i) out[i] *= float(0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / double(k)));
}

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

bool needsTimePitch(float rate, float pitchCents) {
  return std::fabs(pitchCents) > 0.5f || std::fabs(rate - 1) > 0.001f;
}

// Speeds and pitches come from the page: what cannot be honoured leaves the audio as it is
// rather than dividing by zero or sizing a buffer from nonsense.
bool honourable(float rate, float pitchCents) {
  return std::isfinite(rate) && rate > 0 && std::isfinite(pitchCents);
}

Tone finiteTone(const Tone& t) {
  return Tone(finiteOrZero(t.warmth), finiteOrZero(t.clarity), finiteOrZero(t.room));
}

}  // namespace

bool renderChanges(float rate, float pitchCents, const Tone& tone) {
  return honourable(rate, pitchCents) && (needsTimePitch(rate, pitchCents) || !finiteTone(tone).isFlat());
}

Samples render(const Samples& samples, double sr, float rate, float pitchCents, Tone tone) {
  if (!(sr >= 1 && sr < 1e7) || !renderChanges(rate, pitchCents, tone)) return samples;
  tone = finiteTone(tone);
  const bool needTimePitch = needsTimePitch(rate, pitchCents);

  const double r = std::clamp(double(rate), kMinRate, kMaxRate);
  const double cents = std::clamp(double(pitchCents), -kMaxCents, kMaxCents);
  const bool reverb = !tone.isFlat() && tone.room > 0.01f;
  const double body = needTimePitch ? double(samples.size()) / r : double(samples.size());
  const double tail = reverb ? double(size_t(kRoomTailSeconds * sr)) : 0.0;
  // A sound holds fewer than 2^32 samples.
  if (std::floor(body) + tail >= 4294967296.0) return samples;

  Samples out;
  if (needTimePitch) {
    out = timePitch(samples, sr, r, cents, size_t(tail));
  } else {
    out.reserve(samples.size() + size_t(tail));
    out = samples;
  }
  if (!tone.isFlat()) {
    out.resize(out.size() + size_t(tail), 0.0f);
    ToneEQ::apply(out, sr, tone);
    if (reverb) smallRoom(out, sr, 28.0 * double(tone.room));
  }
  if (needTimePitch) edgeFades(out, sr);
  return out;
}

}  // namespace ov::DSP
