/*
 * Rescans all adjacent pairs after each join, because a join creates new neighbours that may have
 * a rank of their own.
 */
#include "bpe_merge.h"

#include <cstddef>

namespace zov_uri::chatterbox::detail {

void bpe_merge(std::vector<std::string> & symbols, const bpe_ranks & ranks) {
    std::string pair;
    while (symbols.size() >= 2) {
        int32_t best = -1;
        size_t best_at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            pair.assign(symbols[i]).append(1, ' ').append(symbols[i + 1]);
            const auto it = ranks.find(pair);
            // Ranks must not be negative, since best < 0 means no pair found yet; the strict
            // comparison keeps the leftmost of equals. With "a b" ranked 5 and "b c" ranked 2, the
            // symbols a, b, c become a, bc.
            if (it != ranks.end() && (best < 0 || it->second < best)) {
                best = it->second;
                best_at = i;
            }
        }
        if (best < 0) break;
        symbols[best_at] += symbols[best_at + 1];
        symbols.erase(symbols.begin() + std::ptrdiff_t(best_at) + 1);
    }
}

}  // namespace zov_uri::chatterbox::detail
