#include "word_timings.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t kEot = 50257;

TEST(WordTimings, JoinsTokensWithoutLeadingSpaceIntoTheWordBefore) {
  ot::AsrSegment seg{" Hello, world", {{50364, "[_BEG_]", 0, 0},
                                      {100, " Hel", 10, 20},
                                      {101, "lo", 20, 35},
                                      {102, ",", 35, 40},
                                      {103, " world", 50, 1234},
                                      {50400, "[_TT_50]", 1234, 1234}}};
  ot::Transcript t = ot::assembleWords({seg}, kEot);
  EXPECT_EQ(t.text, "Hello, world");
  EXPECT_EQ(t.words, R"([["Hello,",0.1,0.4],["world",0.5,12.34]])");
}

TEST(WordTimings, SpaceOnlyTokensAndSpecialTokensMakeNoWords) {
  ot::AsrSegment a{" a", {{1, " a", 0, 10}, {2, " ", 10, 20}}};
  ot::AsrSegment b{" b ", {{kEot, "[_EOT_]", 20, 30}, {3, "b", 30, 40}}};
  ot::Transcript t = ot::assembleWords({a, b}, kEot);
  EXPECT_EQ(t.text, "a b");
  // "b" has no leading space: it continues the word that " " opened, which trims to "b";
  // its start is the start of the space token.
  EXPECT_EQ(t.words, R"([["a",0,0.1],["b",0.1,0.4]])");
  EXPECT_EQ(ot::assembleWords({}, kEot).words, "[]");
}

}  // namespace
