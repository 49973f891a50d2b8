#pragma once
// Byte-pair merging as both voice tokenizers do it: over a word already cut into symbols,
// join the adjacent pair of best (lowest) rank again and again until no pair has a rank.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zov_uri::chatterbox::detail {

// Ranks keyed by "left right" (one space between the two symbols).
using bpe_ranks = std::unordered_map<std::string, int32_t>;

// Merges symbols in place; of equal ranks the leftmost pair goes first.
void bpe_merge(std::vector<std::string> & symbols, const bpe_ranks & ranks);

}  // namespace zov_uri::chatterbox::detail
