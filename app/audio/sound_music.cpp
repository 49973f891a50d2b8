// The six music beds. Each ends with a loop cut, so the bed mixer can repeat it without a
// seam under a long chapter.
#include <array>

#include "audio/sound_lib.h"

namespace ov::SoundLib {

namespace {

using Chord = std::array<double, 4>;

// "calm", "hopeful" and "mystery": four chords played four times, pad and bass, with an
// arpeggio (hopeful) or a bell every other chord (mystery).
Samples chordBed(std::string_view name, Rng& rng) {
  const bool mystery = name == "mystery";
  const bool hopeful = name == "hopeful";
  // This is seconds per chord, and the other timings scale with it: 16 chords start over 80 s for
  // mystery and over 64 s for the other two.
  const double dur = mystery ? 5 : 4;
  static const std::array<Chord, 4> kCalm = {{{48, 55, 59, 64}, {45, 52, 60, 64}, {41, 53, 57, 64}, {43, 55, 59, 62}}};
  static const std::array<Chord, 4> kHopeful = {{{48, 55, 64, 67}, {43, 55, 62, 67}, {45, 52, 60, 64}, {41, 53, 60, 65}}};
  static const std::array<Chord, 4> kMystery = {{{50, 57, 62, 65}, {46, 53, 58, 62}, {43, 55, 58, 62}, {45, 52, 57, 61}}};
  const auto& chords = mystery ? kMystery : hopeful ? kHopeful : kCalm;
  // These are positions within the chord. Position 0 is left out because the bass plays that note.
  static const std::array<int, 8> kArpeggio = {1, 2, 3, 2, 1, 3, 2, 3};

  Samples out;
  for (int i = 0; i < 16; ++i) {
    const Chord& c = chords[size_t(i % 4)];
    const double t = i * dur;
    // Each pad lasts 1.6 chord lengths, so it fades out under the next chord: 6.4 s of sound every
    // 4 s for calm.
    add(out, pad({c[1], c[2], c[3]}, 1.6 * dur, mystery ? 700 : 1300, rng), t);
    add(out, sine(hz(c[0] - 12), 1.4 * dur, dur, 0.18f, 0), t);
    if (hopeful)
      for (int k = 0; k < 8; ++k)
        add(out, pluck(hz(c[size_t(kArpeggio[size_t(k)])] + 12), 1.2, 0.3f, rng), t + k * dur * 0.125, 0.25f);
    if (mystery && i % 2 == 0) add(out, bell(hz(c[3] + 12), 4, 2.5, false), t + 0.5 * dur, 0.25f);
  }
  // The reverb runs first so that its tail takes part in the crossfade, which lasts one chord.
  return loop(reverb(out, 0.35f, 1.3), dur);
}

Samples lullaby(Rng& rng) {
  // Pairs of MIDI note and length in beats. They add up to 32 beats, or 17.6 s per pass at 0.55 s
  // a beat.
  static const std::array<std::pair<double, double>, 22> kMelody = {{
      {72, 1}, {76, 1}, {79, 2}, {77, 1}, {76, 1}, {74, 2}, {72, 1}, {74, 1}, {76, 1}, {72, 1}, {71, 2},
      {67, 2}, {72, 1}, {76, 1}, {79, 2}, {81, 1}, {79, 1}, {77, 2}, {76, 1}, {74, 1}, {72, 2}, {72, 4},
  }};
  Samples out;
  double t = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [note, beats] : kMelody) {
      add(out, bell(hz(note), 2.5, 1.2, true), t, 0.8f);
      t = t + beats * 0.55;
    }
  const double total = t;
  static const std::array<std::vector<double>, 4> kChords = {{{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}}};
  if (total > 0) {
    double a = 0;
    size_t k = 0;
    do {
      // A chord starts every 4.4 s, which is 8 beats, so the four chords span one pass of the
      // melody. Each lasts 6.16 s and overlaps the next by 1.76 s.
      add(out, pad(kChords[k % 4], 6.16, 900, rng), a, 0.7f);
      a = a + 4.4;
      ++k;
    } while (a < total);
  }
  return loop(reverb(out, 0.3f, 1.0), 2.0);
}

Samples suspense(Rng& rng) {
  Samples out(2822400, 0.0f);
  // A low saw drone on note 26, no random values.
  const double inc = hz(26) / sr;
  const float c = coef(160);
  double p = 0;
  LP lp;
  for (float& v : out) {
    p = p + inc;
    // The phase counts cycles, so dropping a whole one keeps the fraction and the pitch exact; 2 *
    // p - 1 then maps it to a saw between -1 and 1.
    if (p > 1) p = p - 1;
    v = 0.25f * lp.run(float(2 * p - 1), c);
  }
  double t = 0;
  do {
    add(out, sine(48, 0.5, 0.12, 0.7f, 0), t);
    add(out, sine(44, 0.5, 0.12, 0.5f, 0), t + 0.28);
    t = t + 1.6;
  } while (t < 63);
  // Two notes a semitone apart rub against each other. The pads start at 3, 13 and so on up to 53
  // s, and the last ends at 61 s, where the 3 s crossfade takes its tail.
  for (int k = 0; k < 6; ++k) add(out, pad({77, 78}, 8, 2500, rng), k * 10 + 3, 0.25f);
  return loop(reverb(out, 0.3f, 1.0), 3.0);
}

// A plucked melody in the Hijaz scale on D over a drone, with a two-stroke drum pattern.
Samples oud(Rng& rng) {
  static const std::array<double, 8> kScale = {62, 63, 66, 67, 69, 70, 72, 74};
  static const std::array<int, 24> kMelody = {0, 1, 2, 3, 2, 1, 0, -1, 0, 2, 3, 4, 5, 4, 3, 2, 3, 2, 1, 0, 1, 2, 1, 0};
  Samples out;
  for (int r = 0; r < 6; ++r)
    for (int i = 0; i < 24; ++i) {
      const int index = kMelody[size_t(i)];
      // Indices count into the scale, played an octave lower: 3 gives 67 - 12 = 55. An index of -1
      // cannot address the array and selects note 60 directly.
      const double note = index >= 0 ? kScale[size_t(index)] - 12 : 60;
      add(out, pluck(hz(note), 1.6, 0.7f, rng), (24 * r + i) * 0.42, 0.55f);
    }
  // The drone sets the length: 62.48 s less the 2 s loop fade leaves 60.48 s, which is 144 notes
  // of 0.42 s. The bed therefore repeats after whole passes of the melody; a change of tempo or
  // pass count has to carry over to this number.
  add(out, pad({50, 57}, 62.48, 500, rng), 0, 0.8f);
  struct Stroke {
    double position;
    bool low;
  };
  static const std::array<Stroke, 5> kBar = {{{0, true}, {1, false}, {3, false}, {4, true}, {6, false}}};
  double b = 0;
  do {
    for (const Stroke& s : kBar) {
      // Positions count half notes of the melody, 0.21 s each. A bar has eight of them, which is
      // the 1.68 s step below and four melody notes.
      const double at = s.position * 0.42 * 0.5 + b;
      if (s.low)
        add(out, sine(70, 0.6, 0.15, 0.8f, -40), at, 1.0f);
      else
        add(out, noiseBurst(0.15, 0.03, 1500, 7000, rng), at, 0.5f);
    }
    b = b + 1.68;
  } while (b < 60.48);
  return loop(reverb(out, 0.28f, 1.0), 2.0);
}

}  // namespace

// The three chord beds share one recipe, which looks at the name again to choose its chords and
// extras.
Samples makeMusic(std::string_view name, Rng& rng) {
  if (name == "calm" || name == "hopeful" || name == "mystery") return chordBed(name, rng);
  if (name == "lullaby") return lullaby(rng);
  if (name == "suspense") return suspense(rng);
  if (name == "oud") return oud(rng);
  return {};
}

}  // namespace ov::SoundLib
