// The eleven one-shot effects. Several end with silence before their reverb, since the reverb
// keeps the length and would otherwise cut the tail.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "audio/sound_lib.h"

namespace ov::SoundLib {

namespace {

// Counts are in samples, so 22050 adds half a second.
void appendSilence(Samples& out, size_t count) { out.resize(out.size() + count, 0.0f); }

// Two groups of three knocks, at 0.1, 0.27 and 0.44 s and again from 1.0 s. The buffer starts
// empty and add() grows it, filling the time before the first knock with zeros.
Samples knock(Rng& rng) {
  Samples out;
  for (double group : {0.1, 1.0})
    for (double offset : {0.0, 0.17, 0.34}) {
      const double t = group + offset;
      // The body of the knock drops from 150 to about 120 Hz over its 0.15 s, while the short
      // noise burst supplies the contact sound.
      add(out, sine(150, 0.15, 0.035, 0.9f, -200), t);
      add(out, noiseBurst(0.08, 0.012, 200, 2500, rng), t, 0.8f);
    }
  appendSilence(out, 22050);
  return reverb(out, 0.15f, 0.6);
}

Samples thunder(Rng& rng) {
  Samples out = noiseBurst(0.4, 0.08, 400, 8000, rng);
  for (float& v : out) v *= 1.2f;
  Samples rumble = noiseBurst(6, 1.8, 25, 180, rng);
  // The rumble fades in over 0.25 s (11025 samples), so the sharp crack made first stands alone at
  // the start.
  for (size_t i = 0; i < rumble.size(); ++i) rumble[i] *= std::min(float(i) / 11025.0f, 1.0f) * 3;
  add(out, rumble, 0.05);
  return reverb(out, 0.3f, 1.6);
}

Samples bellEffect() {
  Samples out = bell(880, 4, 2.2, false);
  appendSilence(out, 22050);
  return reverb(out, 0.3f, 1.0);
}

Samples magic() {
  static const std::array<double, 8> kNotes = {72, 76, 79, 84, 88, 91, 96, 100};
  Samples out;
  // The notes start 70 ms apart and ring for 1.8 s, so they pile up into a chord; the last one
  // starts at 0.49 s.
  for (size_t k = 0; k < kNotes.size(); ++k) add(out, bell(hz(kNotes[k]), 1.8, 0.7, false), double(k) * 0.07, 0.8f);
  appendSilence(out, 44100);
  return reverb(out, 0.45f, 1.4);
}

// Noise through a band-pass that rises from 300 Hz to 3100 Hz and back, under a half-sine swell.
Samples whoosh(Rng& rng) {
  constexpr size_t kLength = 48510;
  Samples out(kLength, 0.0f);
  BP bp;
  for (size_t i = 0; i < kLength; ++i) {
    // One half-sine steers both pitch and loudness: halfway through w is 1, so the centre peaks at
    // 3100 Hz just when the gain does.
    const double w = std::sin(double(i) / double(kLength) * std::numbers::pi);
    // The first pass sets the filter before it is run; with its default coefficients, all zero, it
    // would give silence. Afterwards the centre is renewed every 32 samples.
    if (i % 32 == 0) bp.set(w * 2800 + 300, 1.4);
    const float x = rng.f();
    const float y = bp.run(x);
    out[i] = float(w) * y * 2.5f;
  }
  return out;
}

Samples heartbeat() {
  Samples out;
  for (int k = 0; k < 5; ++k) {
    const double t = 0.9 * k;
    add(out, sine(55, 0.3, 0.07, 1, -30), t);
    // The second beat of each pair comes 0.26 s later, lower and softer. The first lasts 0.3 s, so
    // the two overlap slightly.
    add(out, sine(48, 0.3, 0.07, 0.7f, -20), t + 0.26);
  }
  // No reverb follows here, so these 0.4 s simply stay as silence at the end.
  appendSilence(out, 17640);
  return out;
}

Samples clock(Rng& rng) {
  Samples out;
  for (int k = 0; k < 8; ++k) {
    const double t = 0.5 * k;
    // Even strokes use the brighter noise and the higher tone, odd ones the duller pair, half a
    // second apart.
    const bool tick = k % 2 == 0;
    add(out, noiseBurst(0.03, 0.004, tick ? 2500 : 1600, 9000, rng), t);
    add(out, sine(tick ? 2100 : 1700, 0.03, 0.008, 0.4f, 0), t);
  }
  appendSilence(out, 13230);
  return reverb(out, 0.12f, 0.5);
}

// A fluttering band of noise around 3500 Hz.
Samples page(Rng& rng) {
  constexpr size_t kLength = 26460;
  // One step below the float nearest to pi: the window is computed entirely in 32 bits.
  constexpr float kPi = 3.1415925f;
  Samples out(kLength, 0.0f);
  LP flutter;
  const float c25 = coef(25);
  BP bp;
  bp.set(3500, 0.7);
  for (size_t i = 0; i < kLength; ++i) {
    // The noise value is drawn first and the flutter value second; the page depends on that order.
    const float x = rng.f();
    const float w = rng.f();
    const float u = flutter.run(w, c25);
    const float y = bp.run(x);
    const float window = std::sin(float(i) / float(kLength) * kPi);
    // The negative half of the flutter is clipped, so the gain in front of the window does not
    // fall below 0.4.
    out[i] = (std::max(u * 30, 0.0f) + 0.4f) * (window * y);
  }
  return out;
}

Samples steps(Rng& rng) {
  Samples out;
  for (int k = 0; k < 5; ++k) {
    const double t = 0.55 * k;
    add(out, sine(90, 0.2, 0.03, 0.8f, -60), t);
    add(out, noiseBurst(0.12, 0.025, 150, 1800, rng), t + 0.01, 0.7f);
  }
  appendSilence(out, 17640);
  return reverb(out, 0.15f, 0.7);
}

Samples gong() {
  struct Partial {
    double ratio;
    float level;
  };
  static const std::array<Partial, 5> kPartials = {{{1, 1}, {1.48, 0.6f}, {2.03, 0.5f}, {2.74, 0.35f}, {3.6, 0.2f}}};
  // 308700 samples are 7 s, the length given to sine() below. The two must agree, because the
  // inner loop indexes s1 and s2 by the size of out.
  Samples out(308700, 0.0f);
  for (const Partial& p : kPartials) {
    const double f = 98 * p.ratio;
    // Higher partials die sooner: the ratio 3.6 gets a decay of about 0.89 s against 3.2 s for the
    // fundamental.
    const double decay = 3.2 / p.ratio;
    const Samples s1 = sine(f, 7, decay, p.level, 0);
    // The copy tuned 0.4 % higher beats against the first; at 98 Hz the difference is about 0.39
    // Hz, one slow pulse every 2.5 s or so.
    const Samples s2 = sine(f * 1.004, 7, decay, p.level * 0.7f, 0);
    for (size_t j = 0; j < out.size(); ++j) out[j] = (s1[j] + s2[j]) * 0.3f + out[j];
  }
  return reverb(out, 0.3f, 1.5);
}

Samples sting(Rng& rng) {
  Samples p = pad({38, 45, 50, 53, 57}, 3, 2200, rng);
  for (size_t i = 0; i < p.size(); ++i) {
    // This turns the sustained pad into a struck sound, falling to about 37 % every 0.9 s. The
    // factor 4 makes up for the low level at which pad() renders its voices.
    p[i] *= float(std::exp(-(double(i) / sr) / 0.9));
    p[i] *= 4;
  }
  Samples out;
  add(out, p, 0);
  add(out, sine(60, 1.5, 0.4, 0.9f, -15), 0);
  add(out, noiseBurst(0.5, 0.1, 60, 800, rng), 0, 0.8f);
  return reverb(out, 0.3f, 1.3);
}

}  // namespace

// The bell, magic, heartbeat and gong recipes draw nothing from the generator, so they do not
// depend on the seed.
Samples makeEffect(std::string_view name, Rng& rng) {
  if (name == "knock") return knock(rng);
  if (name == "thunder") return thunder(rng);
  if (name == "bell") return bellEffect();
  if (name == "magic") return magic();
  if (name == "whoosh") return whoosh(rng);
  if (name == "heartbeat") return heartbeat();
  if (name == "clock") return clock(rng);
  if (name == "page") return page(rng);
  if (name == "steps") return steps(rng);
  if (name == "gong") return gong();
  if (name == "sting") return sting(rng);
  return {};
}

}  // namespace ov::SoundLib
