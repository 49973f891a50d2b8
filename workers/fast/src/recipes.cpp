/*
 * Holds the fixed voice recipes and applies them to a voice table. The end of the folder path
 * selects a family, and the family selects its tables, which are built once and shared by the
 * lookups. apply_blends checks all indices first, then runs the Remakes and after them the Blends.
 * It works from two snapshots, the table as it came and the table after the Remakes, so the result
 * does not depend on the order of rows within a list.
 */
#include "recipes.h"

#include <array>

namespace ovfast {

namespace {

using Group = std::array<int32_t, 3>;

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class Family { None, EG, PS, EN };

// The Arabic names match at the end of any path, the English one only as a whole folder name, so
// "my-voice-fast" has no family. A trailing slash also gives None.
Family family_of(const std::string &folder) {
  if (ends_with(folder, "voice-fast-ar-eg")) return Family::EG;
  if (ends_with(folder, "voice-fast-ar-ps")) return Family::PS;
  if (ends_with(folder, "/voice-fast") || folder == "voice-fast") return Family::EN;
  return Family::None;
}

// A Blend row in its compact form: the base mix, then amount / 3 of each voice of the high
// group and amount / -3 of each voice of the low group.
Blend compact(int32_t target, const Mix &base, const Group &high, const Group &low, float amount) {
  // The base mix must not be empty: its first voice also supplies dimensions 0-127. The two groups
  // cancel out, so the weights still add up to those of the base: 1 + 3 * 0.2 - 3 * 0.2 = 1 for an
  // amount of 0.6.
  Blend b{target, base.front().index, base};
  for (int32_t h : high) b.mix.push_back({h, amount / 3.0f});
  for (int32_t l : low) b.mix.push_back({l, amount / -3.0f});
  return b;
}

struct Tables {
  std::vector<Remake> remake_ps, remake_eg, remake_en;
  std::vector<Blend> blend_eg, blend_ps, blend_en;
  std::vector<Extra> extra_ps;
};

const Tables &tables() {
  // Built on the first call and kept until the program ends, so the pointers handed out by the
  // pack functions stay valid. C++ runs this initialisation once even when threads race for it.
  static const Tables tables_once = [] {
    Tables t;
    // The weights of each filled mix add up to 1. A weight above 1 with negative partners pushes a
    // voice away from the others, as 1.25 - 0.125 - 0.125 does for voice 19.
    t.remake_ps = {
        {19, {{19, 1.25f}, {15, -0.125f}, {1, -0.125f}}, {}},
        {15, {}, {{15, 0.6f}, {12, 0.4f}}},
        {6, {}, {{6, 0.5f}, {0, 0.25f}, {4, 0.25f}}},
        {22, {}, {{22, 0.7f}, {0, 0.15f}, {4, 0.15f}}},
        {24, {{24, 1.25f}, {0, -0.25f}}, {}},
        {5, {{5, 0.7f}, {2, 0.3f}}, {}},
        {25, {{25, 0.7f}, {12, 0.3f}}, {}},
    };
    t.remake_eg = {
        {27, {{27, 0.7f}, {25, 0.3f}}, {}},
    };
    t.remake_en = {
        {2, {{2, 1.3f}, {3, -0.3f}}, {}},
        {18, {}, {{18, 0.55f}, {17, 0.15f}, {16, 0.15f}, {27, 0.15f}}},
        {19, {}, {{19, 0.5f}, {17, 0.25f}, {26, 0.25f}}},
        {13, {}, {{13, 0.6f}, {16, 0.2f}, {27, 0.2f}}},
        {5, {}, {{5, 0.55f}, {20, 0.15f}, {4, 0.15f}, {22, 0.15f}}},
        {10, {}, {{10, 0.6f}, {20, 0.2f}, {4, 0.2f}}},
        {7, {}, {{7, 0.7f}, {20, 0.15f}, {4, 0.15f}}},
    };

    // Voices to lean towards and away from. An amount of -0.6 swaps the two roles, so one base
    // yields two opposite voices.
    const Group EG_HI{4, 16, 21}, EG_LO{22, 25, 23};
    const Group PS_FHI{6, 0, 20}, PS_FLO{9, 22, 11}, PS_MHI{13, 19, 8}, PS_MLO{17, 25, 1};
    const Group EN_WHI{5, 20, 23}, EN_WLO{21, 22, 2}, EN_MHI{14, 19, 27}, EN_MLO{17, 24, 11};
    // Voice 0 stands first, so rows built on this mix copy their lower half from voice 0.
    const Mix LUNE{{0, 0.35f}, {21, 0.65f}};
    auto one = [](int32_t v) { return Mix{{v, 1.0f}}; };

    // The first row rewrites voice 0 itself. The rows after it still see voice 0 as it was before
    // the Blends, because they read the snapshots.
    t.blend_eg = {
        Blend{0, 0, LUNE},
        compact(7, LUNE, EG_HI, EG_LO, 0.6f),
        compact(13, LUNE, EG_HI, EG_LO, -0.6f),
        compact(28, one(22), EG_HI, EG_LO, 0.6f),
        compact(17, one(22), EG_HI, EG_LO, -0.6f),
        compact(1, one(27), EG_HI, EG_LO, 0.6f),
        compact(2, one(27), EG_HI, EG_LO, -0.6f),
    };
    // Some targets, such as 9, 11, 17 and 20, are also members of the groups, which is why the
    // mixes must not read the table while it is being written.
    t.blend_ps = {
        compact(3, one(0), PS_FHI, PS_FLO, 0.6f),   compact(7, one(0), PS_FHI, PS_FLO, -0.6f),
        compact(9, one(4), PS_FHI, PS_FLO, 0.6f),   compact(10, one(4), PS_FHI, PS_FLO, -0.6f),
        compact(11, one(2), PS_FHI, PS_FLO, 0.6f),  compact(14, one(2), PS_FHI, PS_FLO, -0.6f),
        compact(17, one(16), PS_MHI, PS_MLO, 0.6f), compact(18, one(16), PS_MHI, PS_MLO, -0.6f),
        compact(20, one(15), PS_MHI, PS_MLO, 0.6f), compact(21, one(15), PS_MHI, PS_MLO, -0.6f),
        compact(23, one(19), PS_MHI, PS_MLO, 0.6f), compact(26, one(1), PS_MHI, PS_MLO, 0.6f),
        compact(27, one(25), PS_MHI, PS_MLO, 0.6f), compact(28, one(5), PS_FHI, PS_FLO, 0.6f),
    };
    // The highest target is 93, so a table with fewer than 94 voices makes apply_blends refuse the
    // whole English set.
    t.blend_en = {
        compact(58, one(2), EN_WHI, EN_WLO, 0.6f),   compact(59, one(2), EN_WHI, EN_WLO, -0.6f),
        compact(64, one(5), EN_WHI, EN_WLO, 0.6f),   compact(65, one(5), EN_WHI, EN_WLO, -0.6f),
        compact(68, one(7), EN_WHI, EN_WLO, 0.6f),   compact(69, one(7), EN_WHI, EN_WLO, -0.6f),
        compact(74, one(10), EN_WHI, EN_WLO, 0.6f),  compact(75, one(10), EN_WHI, EN_WLO, -0.6f),
        compact(80, one(13), EN_MHI, EN_MLO, 0.6f),  compact(81, one(13), EN_MHI, EN_MLO, -0.6f),
        compact(90, one(18), EN_MHI, EN_MLO, 0.6f),  compact(91, one(18), EN_MHI, EN_MLO, -0.6f),
        compact(92, one(19), EN_MHI, EN_MLO, 0.6f),  compact(93, one(19), EN_MHI, EN_MLO, -0.6f),
    };

    // Equal shares of about 1/7 and 1/6, so these two mixes are plain averages of their voices.
    const float s7 = 0.142857f, s6 = 0.166667f;
    const Mix SEVEN{{0, s7}, {2, s7}, {4, s7}, {5, s7}, {6, s7}, {22, s7}, {24, s7}};
    const Mix SIX{{1, s6}, {12, s6}, {15, s6}, {16, s6}, {19, s6}, {25, s6}};
    // The first row takes its lower half from 0.7 of English voice 0 and 0.3 of this pack's voice
    // 2, its upper half from English voice 0 alone, and falls back to speaker 24.
    t.extra_ps = {
        {{{100, 0.7f}, {2, 0.3f}}, {{100, 1.0f}}, 24},
        {{{3, 0.84f}, {23, 0.56f}, {24, -0.4f}}, {{3, 0.6f}, {23, 0.4f}}, 5},
        {{{102, 1.0f}}, SEVEN, 2},
        {{{20, 0.5f}, {2, 0.5f}}, {{20, 0.5f}, {24, 0.5f}}, 24},
        {{{3, 1.25f}, {20, -0.25f}}, {{3, 1.0f}}, 5},
        {{{3, 0.84f}, {14, 0.56f}, {23, -0.4f}}, {{3, 0.6f}, {14, 0.4f}}, 2},
        {{{106, 0.7f}, {2, 0.3f}}, {{106, 1.0f}}, 24},
        {{{107, 1.0f}}, SEVEN, 5},
        {{{108, 1.0f}}, SEVEN, 2},
        {{{109, 1.0f}}, SEVEN, 24},
        {{{110, 1.0f}}, SEVEN, 5},
        {{{25, 1.35f}, {17, -0.35f}}, {{25, 1.0f}}, 8},
        {{{13, 1.5f}, {1, -0.5f}}, {{13, 1.0f}}, 13},
        {{{113, 1.0f}}, {{113, 1.0f}}, 8},
        {{{1, 1.35f}, {27, -0.35f}}, {{1, 1.0f}}, 13},
        {{{19, 1.525f}, {8, -0.525f}}, {{19, 1.0f}}, 8},
        {{{116, 0.7f}, {12, 0.15f}, {1, 0.15f}}, SIX, 13},
        {{{117, 0.5f}, {12, 0.25f}, {1, 0.25f}}, SIX, 8},
        {{{118, 0.5f}, {12, 0.25f}, {1, 0.25f}}, {{118, 1.0f}}, 13},
        {{{119, 0.5f}, {12, 0.25f}, {1, 0.25f}}, SIX, 8},
        {{{11, 0.84f}, {23, 0.56f}, {9, -0.4f}}, {{11, 0.6f}, {23, 0.4f}}, 2},
        {{{14, 0.5f}, {20, 0.5f}}, {{14, 0.5f}, {20, 0.5f}}, 24},
        {{{3, 0.84f}, {9, 0.56f}, {24, -0.4f}}, {{3, 0.6f}, {9, 0.4f}}, 5},
        {{{3, 0.92f}, {20, 0.28f}, {6, -0.2f}}, {{3, 0.6f}, {20, 0.4f}}, 2},
        {{{8, 0.5f}, {27, 0.5f}}, {{8, 0.5f}, {27, 0.5f}}, 13},
        {{{125, 0.7f}, {12, 0.15f}, {1, 0.15f}}, SIX, 8},
        {{{12, 1.525f}, {8, -0.525f}}, {{12, 1.0f}}, 13},
        {{{127, 0.5f}, {12, 0.25f}, {1, 0.25f}}, SIX, 8},
    };
    return t;
  }();
  return tables_once;
}

// An empty mix fits. The sign is tested before the cast, since a negative index would turn into a
// huge unsigned one.
bool fits(const Mix &m, size_t voices) {
  for (const mix_term &t : m)
    if (t.index < 0 || size_t(t.index) >= voices) return false;
  return true;
}

bool fits(int32_t index, size_t voices) { return index >= 0 && size_t(index) < voices; }

// One dimension of one row under a mix: single-precision products, double-precision sum.
double mix_at(const Mix &m, size_t begin, const float *table, size_t offset) {
  // begin lets a caller handle the leading terms itself. The offset is row * 256 + dimension
  // within a voice. Multiplying in double instead would change the last bits of the results.
  double sum = 0;
  for (size_t i = begin; i < m.size(); ++i)
    sum += double(m[i].weight * table[size_t(m[i].index) * kVoiceFloats + offset]);
  return sum;
}

}  // namespace

// The pointer refers to the shared table and must not be freed; null means the folder has no
// family.
const std::vector<Remake> *pack_remakes(const std::string &folder) {
  switch (family_of(folder)) {
    case Family::EG: return &tables().remake_eg;
    case Family::PS: return &tables().remake_ps;
    case Family::EN: return &tables().remake_en;
    default: return nullptr;
  }
}

const std::vector<Blend> *pack_blends(const std::string &folder) {
  switch (family_of(folder)) {
    case Family::EG: return &tables().blend_eg;
    case Family::PS: return &tables().blend_ps;
    case Family::EN: return &tables().blend_en;
    default: return nullptr;
  }
}

const std::vector<Extra> *pack_extras(const std::string &folder) {
  if (family_of(folder) != Family::PS || tables().extra_ps.empty()) return nullptr;
  return &tables().extra_ps;
}

const std::vector<StMix> &st_mixes() {
  // The weights of each row add up to 1. A row draws either on voices 0-4 or on voices 5-9,
  // without mixing the two sets.
  static const std::vector<StMix> M = {
      {{0, 0.91f}, {3, 1.02f}, {1, -0.86f}, {4, -0.07f}},
      {{1, 0.81f}, {3, 0.65f}, {4, -0.88f}, {0, 0.42f}},
      {{3, 0.74f}, {2, 0.9f}, {0, -0.49f}, {4, -0.15f}},
      {{2, 1.0f}, {3, 1.0f}, {1, -1.0f}},
      {{4, 0.92f}, {1, 1.23f}, {0, -1.15f}},
      {{4, 1.7f}, {0, -0.7f}},
      {{6, 1.0f}, {7, 1.0f}, {9, -1.0f}},
      {{8, 1.0f}, {9, 1.0f}, {5, -1.0f}},
      {{7, 1.0f}, {8, 1.0f}, {9, -1.0f}},
      {{5, 1.0f}, {9, 1.0f}, {6, -1.0f}},
      {{8, 1.0f}, {9, 1.0f}, {6, -1.0f}},
      {{8, 1.0f}, {9, 1.0f}, {7, -1.0f}},
      {{7, 1.0f}, {9, 1.0f}, {6, -1.0f}},
      {{7, 1.0f}, {8, 1.0f}, {6, -1.0f}},
  };
  return M;
}

bool apply_blends(const std::string &folder, float *table, size_t count) {
  const std::vector<Remake> *remakes = pack_remakes(folder);
  const std::vector<Blend> *blends = pack_blends(folder);
  // A count that is no multiple of 130,560 floats would leave a partial voice at the end.
  if (count % kVoiceFloats != 0 || (!remakes && !blends)) return false;
  const size_t voices = count / kVoiceFloats;
  // All rows are checked before the first write, so a refusal cannot leave the table half changed.
  if (remakes)
    for (const Remake &r : *remakes)
      if (!fits(r.target, voices) || !fits(r.first, voices) || !fits(r.second, voices)) return false;
  if (blends)
    for (const Blend &b : *blends)
      if (!fits(b.target, voices) || !fits(b.base, voices) || !fits(b.mix, voices)) return false;

  // Remakes read this copy. In the "ps" set voice 19 uses voice 15, which is remade as well, and
  // it must get 15 as it came.
  const std::vector<float> source(table, table + count);
  if (remakes) {
    for (const Remake &r : *remakes) {
      float *target = table + size_t(r.target) * kVoiceFloats;
      for (size_t row = 0; row < kVoiceRows; ++row) {
        const size_t at = row * kVoiceDims;
        if (!r.first.empty())
          for (size_t d = 0; d < kHalfDims; ++d)
            target[at + d] = float(mix_at(r.first, 0, source.data(), at + d));
        if (!r.second.empty())
          for (size_t d = kHalfDims; d < kVoiceDims; ++d)
            target[at + d] = float(mix_at(r.second, 0, source.data(), at + d));
      }
    }
  }
  if (blends) {
    // Second snapshot, taken after the Remakes and before any Blend is written. A base that was
    // remade passes on its new form, and one Blend cannot feed into another.
    const std::vector<float> remade(table, table + count);
    for (const Blend &b : *blends) {
      float *target = table + size_t(b.target) * kVoiceFloats;
      const float *base = remade.data() + size_t(b.base) * kVoiceFloats;
      for (size_t row = 0; row < kVoiceRows; ++row) {
        const size_t at = row * kVoiceDims;
        // The lower half is the remade base voice unchanged; only the upper half is mixed.
        for (size_t d = 0; d < kHalfDims; ++d) target[at + d] = base[at + d];
        for (size_t d = kHalfDims; d < kVoiceDims; ++d) {
          double sum = 0;
          if (!b.mix.empty()) {
            // The first pair reads the remade table, every later pair the table as it came.
            const mix_term &first = b.mix.front();
            // For "ps" target 3 this is voice 0 from the remade table at weight 1. The rest, 0.2
            // each of 6, 0 and 20 and -0.2 each of 9, 22 and 11, comes from the first snapshot, so
            // 6 and 22 count in their unremade form.
            sum = double(first.weight * remade[size_t(first.index) * kVoiceFloats + at + d]);
            sum += mix_at(b.mix, 1, source.data(), at + d);
          }
          target[at + d] = float(sum);
        }
      }
    }
  }
  return true;
}

}  // namespace ovfast
