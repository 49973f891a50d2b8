// The voice recipes compiled into the worker: Remakes and Blends rework voices of a
// Kokoro voice table in place, Extras build the extended table of the Arabic "ps" pack
// from Arabic and English voices, and the Supertonic mixes append voices to a style file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovfast {

constexpr size_t kVoiceRows = 510;
constexpr size_t kVoiceDims = 256;
constexpr size_t kVoiceFloats = kVoiceRows * kVoiceDims;  // 130,560
constexpr size_t kVoiceBytes = kVoiceFloats * 4;           // 522,240
constexpr size_t kHalfDims = 128;

struct mix_term {
  int32_t index;
  float weight;
};
using Mix = std::vector<mix_term>;

// Dimensions 0-127 from the first mix, 128-255 from the second; an empty mix keeps that half.
struct Remake {
  int32_t target;
  Mix first, second;
};

// Dimensions 0-127 copied from the base voice, 128-255 from the mix.
struct Blend {
  int32_t target;
  int32_t base;
  Mix mix;
};

// Indices of 100 and more name voice index - 100 of the English pack; an empty mix gives
// zeros. The fallback speaker stands in when the extended table cannot be had.
struct Extra {
  Mix first, second;
  int32_t fallback;
};

using StMix = Mix;

// The tables for a pack folder (by the end of its path), or null.
const std::vector<Remake> *pack_remakes(const std::string &folder);
const std::vector<Blend> *pack_blends(const std::string &folder);
const std::vector<Extra> *pack_extras(const std::string &folder);
const std::vector<StMix> &st_mixes();

// Applies the folder's Remakes, then its Blends, to a voice table of count floats in place.
// False, with the table untouched, when the count is not whole voices, the folder has no
// recipes, or a recipe names a voice the table lacks.
bool apply_blends(const std::string &folder, float *table, size_t count);

}  // namespace ovfast
