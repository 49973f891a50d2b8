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

RenderSteps renderSteps(double sr, float rate, float pitchCents, Tone tone) {
  RenderSteps s;
  if (!(sr >= 1 && sr < 1e7) || !renderChanges(rate, pitchCents, tone)) return s;
  s.changes = true;
  s.timePitch = needsTimePitch(rate, pitchCents);
  s.rate = std::clamp(double(rate), kMinRate, kMaxRate);
  s.cents = std::clamp(double(pitchCents), -kMaxCents, kMaxCents);
  s.tone = finiteTone(tone);
  s.room = !s.tone.isFlat() && s.tone.room > 0.01f;
  s.roomWet = 28.0 * double(s.tone.room);
  s.tail = s.room ? size_t(kRoomTailSeconds * sr) : 0;
  return s;
}

void edgeFades(float* x, size_t n, size_t start, size_t total, double sr) {
  if (total <= size_t(0.03 * sr)) return;
  const size_t end = start + n;
  const size_t m = size_t(0.01 * sr);
  for (size_t i = std::max(start, total - m); i < end; ++i)
    x[i - start] *= float(0.5 + 0.5 * std::cos(std::numbers::pi * double(i - (total - m) + 1) / double(m)));
  const size_t k = size_t(0.003 * sr);
  for (size_t i = start; i < std::min(end, k); ++i)
    x[i - start] *= float(0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / double(k)));
}

Samples render(const Samples& samples, double sr, float rate, float pitchCents, Tone tone) {
  const RenderSteps steps = renderSteps(sr, rate, pitchCents, tone);
  if (!steps.changes) return samples;
  const double body = steps.timePitch ? double(samples.size()) / steps.rate : double(samples.size());
  // A sound holds fewer than 2^32 samples.
  if (std::floor(body) + double(steps.tail) >= 4294967296.0) return samples;

  Samples out;
  if (steps.timePitch) {
    out = timePitch(samples, sr, steps.rate, steps.cents, steps.tail);
  } else {
    out.reserve(samples.size() + steps.tail);
    out = samples;
  }
  if (!steps.tone.isFlat()) {
    out.resize(out.size() + steps.tail, 0.0f);
    ToneEQ::apply(out, sr, steps.tone);
    if (steps.room) smallRoom(out, sr, steps.roomWet);
  }
  if (steps.timePitch) edgeFades(out.data(), out.size(), 0, out.size(), sr);
  return out;
}

}  // namespace ov::DSP
