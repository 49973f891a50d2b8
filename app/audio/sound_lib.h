#pragma once
// The built-in sound library: 25 music beds, ambiences and effects synthesised from fixed
// recipes with a generator seeded from the sound's name, so a name always gives the same
// samples. Each sound is made once, levelled by kind and kept as a 16-bit mono 44100 Hz WAV
// in the support folder's "sounds"; only path() writes anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_io.h"

namespace ov::SoundLib {

inline constexpr double sr = 44100;

extern const std::vector<std::string> music;
extern const std::vector<std::string> ambience;
extern const std::vector<std::string> effects;
extern const std::vector<std::string> all;  // music, then ambience, then effects

// "music", "ambience", or "effect" for everything else (unknown names included).
std::string kind(std::string_view name);

// The support folder the cache lives in. The application points it at Store::support();
// until then there is no cache folder and path() gives nothing.
void setSupportFolder(std::function<std::filesystem::path()> folder);

// The cache folder, created (with its parents) at every access; a failure is ignored.
std::filesystem::path dir();
// dir() + "v1-" + name + ".wav"; checks nothing, generates nothing.
std::filesystem::path url(std::string_view name);
// The cached file of a library sound, made and written first when nothing is there yet.
// Nothing for a name outside the library, an empty recipe or a failed write. Any thread.
std::optional<std::filesystem::path> path(std::string_view name);

// The sound's samples by its recipe, before levelling; empty for a name outside the lists.
Samples make(std::string_view name);
// The levelling path() applies before writing: loudness for beds, peak for effects.
void level(Samples& samples, std::string_view kindName);

// The generator's start value for a name: FNV-1a with its own starting value.
uint64_t seed(std::string_view name);

// ---- Synthesis primitives (sound_primitives.cpp); 44100 Hz mono, no shared state ----

// Knuth's MMIX linear congruential generator; f() gives [-1, 1) in steps of 1e-6.
struct Rng {
  uint64_t s;
  float f();
};

// One-pole low-pass.
struct LP {
  float y = 0;
  float run(float x, float c);
};

// Constant 0 dB peak-gain band-pass (RBJ cookbook); b1 is always 0.
struct BP {
  float b0 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  void set(double f, double q);
  float run(float x);
};

float coef(double hz);
int64_t n(double secs);
double hz(double midi);
void add(Samples& target, const Samples& part, double at, float gain = 1);
float env(int64_t i, int64_t n, double att, double rel);

Samples pad(const std::vector<double>& notes, double secs, double cutoff, Rng& rng);
Samples sine(double f, double secs, double decay, float amp = 1, double sweep = 0);
Samples bell(double f, double secs, double decay, bool box);
Samples pluck(double f, double secs, float bright, Rng& rng);
Samples noiseBurst(double secs, double decay, double lowHz, double highHz, Rng& rng);
Samples reverb(const Samples& x, float mix, double size = 1);
Samples loop(const Samples& x, double fade);

// ---- Recipes (sound_music.cpp, sound_ambience.cpp, sound_effects.cpp) ----
// Each gives an empty buffer for a name that is not one of its own.
Samples makeMusic(std::string_view name, Rng& rng);
Samples makeAmbience(std::string_view name, Rng& rng);
Samples makeEffect(std::string_view name, Rng& rng);

}  // namespace ov::SoundLib
