// The merge loop both voice tokenizers share: best rank first, leftmost of equal ranks,
// merged results merge on.
#include "bpe_merge.h"

#include <gtest/gtest.h>

namespace {

using zov_uri::chatterbox::detail::bpe_merge;
using zov_uri::chatterbox::detail::bpe_ranks;
using Symbols = std::vector<std::string>;

TEST(BpeMerge, BestRankFirstThenLeftmostAndResultsMergeOn) {
    const bpe_ranks ranks = {{"a b", 2}, {"b c", 1}, {"a bc", 3}, {"x x", 0}, {"é t", 4}};
    struct Case {
        Symbols in, out;
    } cases[] = {
        {{"a", "b", "c"}, {"abc"}},  // "b c" (1) before "a b" (2), then "a bc"
        {{"a", "b"}, {"ab"}},
        {{"x", "x", "x"}, {"xx", "x"}},        // the leftmost of two equal pairs
        {{"x", "x", "x", "x"}, {"xx", "xx"}},  // both pairs of rank 0 merge; "xx xx" has none
        {{"é", "t", "é"}, {"ét", "é"}},        // symbols are whole characters
        {{"q", "r"}, {"q", "r"}},              // no ranked pair: unchanged
        {{"a"}, {"a"}},
        {{}, {}},
    };
    for (Case & c : cases) {
        Symbols s = c.in;
        bpe_merge(s, ranks);
        EXPECT_EQ(s, c.out) << c.in.size();
    }
}

}  // namespace
