// The recipe tables applied to small known voice tables.
#include "recipes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ovfast;

namespace {

// Gives each cell a value built from its position: voice 21, row 255, column 128 holds 0.22 +
// 0.0255 + 0.000128 = 0.245628. At one row and column the voices stand 0.01 apart, so a mix that
// reads the wrong voice gives a wrong number. Values can meet across rows: voice 0 at row 100 and
// voice 1 at row 0 are both about 0.02.
std::vector<float> table_of(size_t voices) {
  std::vector<float> t(voices * kVoiceFloats);
  for (size_t v = 0; v < voices; ++v)
    for (size_t r = 0; r < kVoiceRows; ++r)
      for (size_t d = 0; d < kVoiceDims; ++d)
        t[v * kVoiceFloats + r * kVoiceDims + d] = float((v + 1) * 0.01 + r * 1e-4 + d * 1e-6);
  return t;
}

// Uses the same layout as table_of: voices one after another, rows within a voice, columns within
// a row.
float at(const std::vector<float> &t, size_t v, size_t r, size_t d) {
  return t[v * kVoiceFloats + r * kVoiceDims + d];
}

// Sum of single-precision products in double precision, stored as single precision.
float mix(std::initializer_list<std::pair<float, float>> terms) {
  // Each product is rounded to single precision before it is widened and summed. The tests compare
  // with exact equality, so doing the product in double would fail them in the last bits.
  double s = 0;
  for (auto [w, x] : terms) s += double(w * x);
  return float(s);
}

TEST(Recipes, TablesByFolder) {
  struct Case {
    const char *folder;
    bool remakes, blends, extras;
  } cases[] = {
      {"/p/voice-fast", true, true, false},
      {"voice-fast", true, true, false},
      {"x-voice-fast", false, false, false},
      {"/p/x-voice-fast", false, false, false},
      {"/p/voice-fast-ar-ps", true, true, true},
      {"/p/voice-fast-ar-eg", true, true, false},
      {"/p/voice-fast/", false, false, false},
      {"", false, false, false},
  };
  // The name after the last slash must match as a whole: a prefix such as x- finds nothing, and a
  // trailing slash leaves an empty name, which finds nothing either.
  for (const Case &c : cases) {
    EXPECT_EQ(pack_remakes(c.folder) != nullptr, c.remakes) << c.folder;
    EXPECT_EQ(pack_blends(c.folder) != nullptr, c.blends) << c.folder;
    EXPECT_EQ(pack_extras(c.folder) != nullptr, c.extras) << c.folder;
  }
  EXPECT_EQ(pack_remakes("/p/voice-fast")->size(), 7u);
  EXPECT_EQ(pack_blends("/p/voice-fast-ar-ps")->size(), 14u);
  EXPECT_EQ(pack_extras("/p/voice-fast-ar-ps")->size(), 28u);
  EXPECT_EQ(st_mixes().size(), 14u);
}

TEST(Recipes, CompactBlendRowsExpand) {
  // A compact row expands to the base at full weight, three voices added and three subtracted,
  // each at a third of 0.6. The added and subtracted parts cancel, so the weights sum to 1. Voice
  // 2 is both the base and a subtracted term; it stays listed twice, for a net weight of 1 - 0.2 =
  // 0.8.
  const Blend &en = pack_blends("/voice-fast")->front();
  EXPECT_EQ(en.target, 58);
  EXPECT_EQ(en.base, 2);
  const std::vector<std::pair<int, float>> want_en = {
      {2, 1.0f}, {5, 0.6f / 3.0f}, {20, 0.6f / 3.0f}, {23, 0.6f / 3.0f},
      {21, 0.6f / -3.0f}, {22, 0.6f / -3.0f}, {2, 0.6f / -3.0f}};
  ASSERT_EQ(en.mix.size(), want_en.size());
  for (size_t i = 0; i < want_en.size(); ++i) {
    EXPECT_EQ(en.mix[i].index, want_en[i].first);
    EXPECT_EQ(en.mix[i].weight, want_en[i].second);
  }
  const Blend &eg = (*pack_blends("/voice-fast-ar-eg"))[1];
  EXPECT_EQ(eg.target, 7);
  EXPECT_EQ(eg.base, 0);
  // Voice 21 appears twice here as well: repeated voices are kept as separate terms, in order.
  const std::vector<int> idx_eg = {0, 21, 4, 16, 21, 22, 25, 23};
  ASSERT_EQ(eg.mix.size(), idx_eg.size());
  for (size_t i = 0; i < idx_eg.size(); ++i) EXPECT_EQ(eg.mix[i].index, idx_eg[i]);
  const Blend &eg0 = pack_blends("/voice-fast-ar-eg")->front();
  EXPECT_EQ(eg0.target, 0);
  EXPECT_EQ(eg0.mix.size(), 2u);
}

TEST(Recipes, RefusesTablesTheRecipesDoNotFit) {
  // The English Blends reach voice 93.
  std::vector<float> t93 = table_of(93);
  const std::vector<float> before = t93;
  EXPECT_FALSE(apply_blends("/p/voice-fast", t93.data(), t93.size()));
  EXPECT_EQ(t93, before);
  std::vector<float> t94 = table_of(94);
  EXPECT_TRUE(apply_blends("/p/voice-fast", t94.data(), t94.size()));

  std::vector<float> t29 = table_of(29);
  EXPECT_FALSE(apply_blends("/p/voice-fast-ar-ps", t29.data(), t29.size() - 1));  // not whole voices
  EXPECT_FALSE(apply_blends("/p/voice-fast-ar-ps", t29.data(), 0));
  EXPECT_FALSE(apply_blends("/p/other", t29.data(), t29.size()));
  // Whole voices, but target 28 needs a 29th. The comparison after it covers all the refusals
  // above, since they share one table.
  EXPECT_FALSE(apply_blends("/p/voice-fast-ar-ps", t29.data(), 28 * kVoiceFloats));
  EXPECT_EQ(t29, table_of(29));
}

TEST(Recipes, EgyptianFirstBlendCopiesBaseAndMixesSecondHalf) {
  std::vector<float> t = table_of(29);
  // The blends overwrite the table in place, so the expected values are worked out from this copy.
  const std::vector<float> s = t;
  ASSERT_TRUE(apply_blends("/p/voice-fast-ar-eg", t.data(), t.size()));
  for (size_t r : {size_t(0), size_t(255), size_t(509)}) {
    // Columns 127 and 128 sit on either side of the split between the halves, where a bound wrong
    // by one would show.
    for (size_t d : {size_t(0), size_t(127)}) EXPECT_EQ(at(t, 0, r, d), at(s, 0, r, d));
    for (size_t d : {size_t(128), size_t(255)})
      EXPECT_EQ(at(t, 0, r, d), mix({{0.35f, at(s, 0, r, d)}, {0.65f, at(s, 21, r, d)}}));
    // The one Egyptian Remake: voice 27's first half from 27 and 25.
    EXPECT_EQ(at(t, 27, r, 3), mix({{0.7f, at(s, 27, r, 3)}, {0.3f, at(s, 25, r, 3)}}));
    // The second half of voice 27 is outside the remake and must keep its source values.
    EXPECT_EQ(at(t, 27, r, 200), at(s, 27, r, 200));
  }
}

TEST(Recipes, BlendsReadRemadeBaseButSourceForLaterTerms) {
  std::vector<float> t = table_of(29);
  const std::vector<float> s = t;
  ASSERT_TRUE(apply_blends("/p/voice-fast-ar-ps", t.data(), t.size()));
  // Kept in single precision, with the sign in the divisor as in the expanded rows, so that the
  // weights match to the last bit.
  const float a = 0.6f / 3.0f, b = 0.6f / -3.0f;
  for (size_t r : {size_t(0), size_t(400)}) {
    // Target 3 counts voice 0 twice; voices 6 and 22 were remade in this half, but only
    // the first term reads the remade table.
    const size_t d = 200;
    // Reading the later terms from the source keeps them independent of what remakes and earlier
    // blends have already written to the table.
    EXPECT_EQ(at(t, 3, r, d), mix({{1.0f, at(s, 0, r, d)}, {a, at(s, 6, r, d)}, {a, at(s, 0, r, d)},
                                   {a, at(s, 20, r, d)}, {b, at(s, 9, r, d)}, {b, at(s, 22, r, d)},
                                   {b, at(s, 11, r, d)}}));
    // Target 28's first half is a copy of voice 5 as remade (5 x 0.7, 2 x 0.3).
    EXPECT_EQ(at(t, 28, r, 10), mix({{0.7f, at(s, 5, r, 10)}, {0.3f, at(s, 2, r, 10)}}));
    // Target 20's second half starts from voice 15 as remade (15 x 0.6, 12 x 0.4).
    const float remade15 = mix({{0.6f, at(s, 15, r, d)}, {0.4f, at(s, 12, r, d)}});
    EXPECT_EQ(at(t, 20, r, d), mix({{1.0f, remade15}, {a, at(s, 13, r, d)}, {a, at(s, 19, r, d)},
                                    {a, at(s, 8, r, d)}, {b, at(s, 17, r, d)}, {b, at(s, 25, r, d)},
                                    {b, at(s, 1, r, d)}}));
  }
}

}  // namespace
