// The eight ambience beds: a 64-second bed of filtered noise made sample by sample, sparse
// events over it, and a loop cut so the bed mixer can repeat it without a seam.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/sound_lib.h"

namespace ov::SoundLib {

namespace {

// The bed is 64 × 44100 samples. Every event loop below stops early enough that its last event
// ends inside it, so add() does not lengthen the bed; loop() then takes its fade off the end,
// leaving 61 s for a 3 s fade and 60 s for a 4 s one.
constexpr size_t kBed = 2822400;  // 64 s

// Draws lie in [-1, 1), so the result runs from 0 to 1 and reaches 1 only for a draw of exactly
// -1. Widening to double keeps the event times in 64-bit arithmetic.
double mag(float draw) { return double(std::fabs(draw)); }

// "rain" and "storm": hiss with a slow swell, drops, and for a storm four thunder rolls.
Samples rain(bool storm, Rng& rng) {
  Samples out(kBed);
  const float c5000 = coef(5000), c350 = coef(350), c03 = coef(0.3);
  LP a, b, m;
  for (float& v : out) {
    const float x1 = rng.f();
    const float av = a.run(x1, c5000);
    const float bv = b.run(av, c350);
    const float x2 = rng.f();
    const float mv = m.run(x2, c03);
    // Subtracting the 350 Hz low-pass from the 5000 Hz one leaves the band between them. The last
    // factor is 2 * mv + 0.75, so it moves around 0.75.
    v = (av - bv) * 0.5f * (mv * 0.25f * 8 + 0.75f);
  }
  double t = 0;
  do {
    const Samples drop = noiseBurst(0.03, 0.006, 1500, 6000, rng);
    const float g = rng.f();
    add(out, drop, t, std::fabs(g) * 0.25f + 0.25f);
    const float d = rng.f();
    // Drops follow each other after 4 to 34 ms. Each takes its draws in a fixed order: the burst's
    // noise, the gain, then the gap; changing that order changes everything after it.
    t = t + mag(d) * 0.03 + 0.004;
  } while (t < 63.9);
  if (storm)
    for (int k = 0; k < 4; ++k) {
      Samples rumble = noiseBurst(7, 2.2, 25, 140, rng);
      // noiseBurst() starts at full level, so a 0.6 s ramp (26460 samples) lets the thunder roll
      // in; past the ramp the gain stays at 3.
      for (size_t i = 0; i < rumble.size(); ++i) rumble[i] *= std::min(float(i) / 26460.0f, 1.0f) * 3;
      const float r = rng.f();
      // The starts fall in 4–9, 19–24, 34–39 and 49–54 s. With 7 s each, two rolls cannot overlap,
      // and the last is over by 61 s, where loop() takes its 3 s tail.
      add(out, rumble, k * 15 + 4 + mag(r) * 5, 1.2f);
    }
  return loop(out, 3.0);
}

// A band-pass over noise whose centre follows a slow gust, re-set every 64 samples.
Samples wind(Rng& rng) {
  Samples out(kBed);
  BP bp;
  LP level, gust;
  const float c015 = coef(0.15), c008 = coef(0.08);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 64 == 0) {
      const double u = double(gust.y * 20);
      // At the first sample the gust is still 0, which gives a centre of 350 Hz; the lower bound
      // of 120 Hz keeps the frequency positive. set() leaves the filter's history alone, so
      // changing the centre does not restart the sound.
      bp.set(std::max(u * 300 + 350, 120.0), 1.2);
    }
    const float x1 = rng.f();
    const float l = level.run(x1, c015);
    const float lv = std::max(l * 25, 0.0f) + 0.4f;
    // The gust's value is drawn before the noise sample although it is used after it. Swapping the
    // two draws would give a different bed.
    const float x2 = rng.f();
    const float x3 = rng.f();
    const float y = bp.run(x3);
    out[i] = lv * y;
    gust.run(x2, c008);
  }
  return loop(out, 4.0);
}

// A swell every 8 s: the cutoff and the level rise over 3.2 s and fall away.
Samples ocean(Rng& rng) {
  Samples out(kBed);
  float a = 0;
  LP r, h;
  const float c90 = coef(90), c60 = coef(60);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / sr;
    const double q = std::fmod(t, 8) / 8;
    // The rise is quadratic up to q = 0.4, where both branches give 1, and the fall is
    // exponential. At t = 1.6 s, q is 0.2 and s is 0.25, so the cutoff below is 0.25 * 2500 + 600
    // = 1225 Hz.
    const double s = q < 0.4 ? (q / 0.4) * (q / 0.4) : std::exp((q - 0.4) * -6);
    const float S = float(s);
    const float x1 = rng.f();
    const float c = float(1 - std::exp(-2 * std::numbers::pi * (double(S) * 2500 + 600) / sr));
    a = (x1 - a) * c + a;
    const float x2 = rng.f();
    const float rv = r.run(x2, c90);
    const float hv = h.run(a, c60);
    // A rumble below 90 Hz runs at constant gain under the waves. Taking h away from a removes the
    // lowest part of the moving layer, whose level goes from 0.15 to 1 with the swell.
    out[i] = (4 * rv) * 0.3f + (S * 0.85f + 0.15f) * (a - hv);
  }
  return loop(out, 4.0);
}

// Low-passed noise times a gain: the quiet floor under fire, night and birds.
Samples noiseFloor(double cutoff, float gain, Rng& rng) {
  Samples out(kBed);
  LP l;
  const float c = coef(cutoff);
  // This takes one draw per sample, so the caller's generator has moved on by kBed draws before
  // its first event is chosen.
  for (float& v : out) v = l.run(rng.f(), c) * gain;
  return out;
}

Samples fire(Rng& rng) {
  Samples out = noiseFloor(250, 1.6f, rng);
  double t = 0;
  do {
    const float d = rng.f();
    // This gives 1 to 4 crackles, and 5 only for a draw of exactly -1; a draw of 0.6 gives
    // int(3.4) = 3. They start 12 ms apart but last 20 ms, so neighbours overlap.
    const int count = int(std::fabs(d) * 4 + 1);
    for (int j = 0; j < count; ++j) {
      const float e = rng.f();
      const Samples burst = noiseBurst(0.02, mag(e) * 0.004 + 0.002, 800, 9000, rng);
      const float g = rng.f();
      add(out, burst, t + j * 0.012, std::fabs(g) * 0.7f + 0.3f);
    }
    const float h = rng.f();
    t = t + mag(h) * 0.35 + 0.05;
  } while (t < 63.9);
  return loop(out, 3.0);
}

Samples night(Rng& rng) {
  Samples out = noiseFloor(400, 0.25f, rng);
  for (int k = 0; k < 4; ++k) {
    const double pitch = 4200 + 350 * k;
    const float level = 0.25f / float(k + 1) + 0.08f;
    const double pace = 0.55 + 0.13 * k;
    // The chirp needs no random values, so one rendering serves the whole voice. It lasts 22 ms
    // and is placed every 32 ms in groups of three, which leaves 10 ms gaps.
    const Samples chirp = sine(pitch, 0.022, 0.02, level, 0);
    const float s = rng.f();
    double t = mag(s);
    if (t < 63.5) do {
        add(out, chirp, t);
        add(out, chirp, t + 0.032);
        add(out, chirp, t + 0.064);
        const float d = rng.f();
        // The first voice repeats after 0.495 to 0.605 s; a larger pace spreads the later voices
        // out, so the four drift against each other.
        t = t + (mag(d) * 0.2 + 0.9) * pace;
      } while (t < 63.5);
  }
  return loop(out, 3.0);
}

// Three band-passed noises with their own slow swells, and bubbles.
Samples river(Rng& rng) {
  Samples out(kBed);
  BP bands[3];
  LP slow[3];
  const double centres[3] = {500, 1200, 2600};
  float rates[3];
  for (int k = 0; k < 3; ++k) {
    bands[k].set(centres[k], 0.8);
    rates[k] = coef(1.5 + k);
  }
  for (float& v : out) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) {
      // Each band draws its noise and then its swell value, six draws per output sample in all.
      const float x = rng.f();
      const float y = bands[k].run(x);
      const float w = rng.f();
      const float vk = slow[k].run(w, rates[k]);
      sum = (vk * 12 + 0.5f) * y + sum;
    }
    v = sum * 0.4f;
  }
  double t = 0;
  do {
    const float a = rng.f();
    // The sweep is in Hz per second: over 0.06 s it lifts the bubble's pitch by about 240 Hz.
    add(out, sine(mag(a) * 500 + 300, 0.06, 0.03, 0.15f, 4000), t);
    const float b = rng.f();
    t = t + mag(b) * 0.25 + 0.05;
  } while (t < 63.8);
  return loop(out, 3.0);
}

Samples birds(Rng& rng) {
  Samples out = noiseFloor(500, 0.3f, rng);
  double t = 0.5;
  do {
    const float a = rng.f();
    const double base = mag(a) * 2500 + 2200;
    const float b = rng.f();
    const int count = int(std::fabs(b) * 5) + 2;
    const float c = rng.f();
    // The sign of one draw decides for the whole group: each 0.09 s note climbs by about 810 Hz or
    // falls by about 630 Hz.
    const double sweep = c > 0 ? 9000 : -7000;
    for (int j = 0; j < count; ++j) add(out, sine(base + 120 * j, 0.09, 0.05, 0.25f, sweep), t + 0.11 * j);
    const float d = rng.f();
    t = t + mag(d) * 2.5 + 0.8;
  } while (t < 62);
  // The reverb comes before the loop cut, so its tail is part of what gets blended across the
  // seam.
  return loop(reverb(out, 0.25f, 1.5), 3.0);
}

}  // namespace

// A name in the ambience list needs a branch here: without one the result is empty and path()
// gives nothing for it.
Samples makeAmbience(std::string_view name, Rng& rng) {
  if (name == "rain" || name == "storm") return rain(name == "storm", rng);
  if (name == "wind") return wind(rng);
  if (name == "ocean") return ocean(rng);
  if (name == "fire") return fire(rng);
  if (name == "night") return night(rng);
  if (name == "river") return river(rng);
  if (name == "birds") return birds(rng);
  return {};
}

}  // namespace ov::SoundLib
