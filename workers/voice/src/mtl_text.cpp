/*
 * Converts between UTF-8 and code points and applies the character rules used to normalise and
 * split text for the tokenizer. Bytes become a vector of code points through decode_at, the
 * lower-casing, decomposition and reordering steps work on such vectors, and cps_to_utf8 turns the
 * result back into bytes. Mappings and combining classes come from constant tables searched by
 * bisection, and no state is kept between calls. Reordering belongs after decomposition, which can
 * put new marks next to existing ones.
 */
#include "mtl_text.h"

#include "json_text.h"
#include "mtl_unicode_tables.h"

#include <algorithm>

namespace zov_uri::chatterbox::detail {

namespace {

constexpr uint32_t k_replacement = 0xFFFD;

// Decodes the character at `pos`; `len` gets its byte count.
uint32_t decode_at(const std::string & text, size_t pos, size_t & len) {
    const auto b = uint8_t(text[pos]);
    // Set before any check, so each early return below uses up exactly one byte and the caller's
    // loop moves on.
    len = 1;
    if (b < 0x80) return b;
    size_t n;
    uint32_t cp;
    if (b >= 0xC0 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
        n = 4;
        cp = b & 0x07;
    } else {
        // Bytes 0x80 to 0xBF are continuation bytes without a lead, and 0xF8 to 0xFF start no
        // sequence.
        return k_replacement;
    }
    // Comparing with the bytes left keeps the loop below inside the text.
    if (n > text.size() - pos) return k_replacement;
    for (size_t i = 1; i < n; ++i) {
        const auto c = uint8_t(text[pos + i]);
        if ((c & 0xC0) != 0x80) return k_replacement;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

// Bisection needs the table sorted by ascending code point; a row out of order could be missed
// without any error.
const mtl_map_row * find_row(const mtl_map_row * table, size_t rows, uint32_t cp) {
    const mtl_map_row * end = table + rows;
    const auto * it = std::lower_bound(table, end, cp, [](const mtl_map_row & r, uint32_t c) { return r.cp < c; });
    return it != end && it->cp == cp ? it : nullptr;
}

}  // namespace

std::vector<uint32_t> utf8_to_cps(const std::string & text) {
    std::vector<uint32_t> out;
    // A character takes at least one byte, so the byte count is an upper bound for the result.
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t len;
        out.push_back(decode_at(text, pos, len));
        pos += len;
    }
    return out;
}

size_t utf8_char_len(const std::string & text, size_t pos) {
    size_t len;
    decode_at(text, pos, len);
    return len;
}

void utf8_append(uint32_t cp, std::string & out) { ovw::append_utf8(out, cp); }

std::string cps_to_utf8(const std::vector<uint32_t> & cps) {
    std::string out;
    out.reserve(cps.size());
    for (uint32_t cp : cps) utf8_append(cp, out);
    return out;
}

// The two vectors must be different objects, because out is cleared before in is read. The same
// holds for mtl_decompose.
void mtl_lower(const std::vector<uint32_t> & in, std::vector<uint32_t> & out) {
    out.clear();
    out.reserve(in.size());
    for (uint32_t cp : in) {
        if (cp >= 'A' && cp <= 'Z') {
            out.push_back(cp + 32);
        } else if (const auto * r = find_row(k_mtl_lower_table, k_mtl_lower_table_rows, cp)) {
            // A row names a slice of the data array, so one code point may become several.
            out.insert(out.end(), k_mtl_lower_data + r->first, k_mtl_lower_data + r->first + r->count);
        } else {
            out.push_back(cp);
        }
    }
}

void hangul_split(uint32_t s, std::vector<uint32_t> & out) {
    // Syllables are numbered by lead, vowel and tail, with 28 tail values per vowel and 588 (21
    // times 28) syllables per lead. U+D55C has index 10588: lead 18 gives U+1112, vowel 0 gives
    // U+1161 and tail 4 gives U+11AB.
    const uint32_t i = s - 0xAC00;
    out.push_back(0x1100 + i / 588);
    out.push_back(0x1161 + (i % 588) / 28);
    // Tail 0 means no final consonant, so only two jamo are written; U+11A7 is one below the first
    // real tail.
    if (i % 28) out.push_back(0x11A7 + i % 28);
}

void mtl_decompose(const std::vector<uint32_t> & in, std::vector<uint32_t> & out) {
    out.clear();
    out.reserve(in.size());
    for (uint32_t cp : in) {
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
            hangul_split(cp, out);
        } else if (const auto * r = find_row(k_mtl_nfkd_table, k_mtl_nfkd_table_rows, cp)) {
            out.insert(out.end(), k_mtl_nfkd_data + r->first, k_mtl_nfkd_data + r->first + r->count);
        } else {
            out.push_back(cp);
        }
    }
}

uint8_t canonical_combining_class(uint32_t cp) {
    // A shortcut for Latin text; code points missing from the table also get class 0.
    if (cp < 0x300) return 0;
    const mtl_ccc_row * end = k_mtl_ccc_table + k_mtl_ccc_table_rows;
    const auto * it =
        std::lower_bound(k_mtl_ccc_table, end, cp, [](const mtl_ccc_row & r, uint32_t c) { return r.cp < c; });
    return it != end && it->cp == cp ? it->ccc : 0;
}

void canonical_reorder(std::vector<uint32_t> & cps) {
    size_t i = 0;
    while (i < cps.size()) {
        // Class 0 characters are fixed points: marks are sorted only between them and never move
        // across one.
        if (!canonical_combining_class(cps[i])) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < cps.size() && canonical_combining_class(cps[j])) ++j;
        if (j - i >= 2) {
            // Stability keeps marks of equal class in their typed order. With the Unicode classes
            // 230 for U+0301 and 220 for U+0323, that pair is swapped.
            std::stable_sort(cps.begin() + std::ptrdiff_t(i), cps.begin() + std::ptrdiff_t(j),
                             [](uint32_t a, uint32_t b) { return canonical_combining_class(a) < canonical_combining_class(b); });
        }
        i = j;
    }
}

bool mtl_is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool mtl_is_word_char(uint32_t cp) {
    if (cp <= 0x7F) return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // The multiplication and division signs sit among the Latin letters and count as punctuation.
    // U+0080 to U+00BF match no test here and end as false.
    if (cp >= 0xC0 && cp <= 0xFF) return cp != 0xD7 && cp != 0xF7;
    if (cp >= 0x100 && cp <= 0x36F) return true;
    if (cp >= 0x370 && cp <= 0x3FF)
        return cp != 0x374 && cp != 0x375 && cp != 0x37E && cp != 0x384 && cp != 0x385 && cp != 0x387;
    if ((cp >= 0x400 && cp <= 0x52F) || (cp >= 0x531 && cp <= 0x5FF)) return true;
    if (cp >= 0x600 && cp <= 0x6FF) return cp != 0x60C && cp != 0x61B && cp != 0x61F && !(cp >= 0x66A && cp <= 0x66D);
    static constexpr uint32_t k_word_ranges[][2] = {
        {0x0700, 0x074F}, {0x0900, 0x097F}, {0x1100, 0x11FF}, {0x1D00, 0x1DBF}, {0x1E00, 0x1FFF},
        {0x3040, 0x30FF}, {0x3130, 0x318F}, {0x4E00, 0x9FFF}, {0xA960, 0xA97F}, {0xAC00, 0xD7AF},
        {0xF900, 0xFDFF}, {0xFE70, 0xFEFF},
    };
    for (const auto & r : k_word_ranges)
        if (cp >= r[0] && cp <= r[1]) return true;
    // In the fullwidth and halfwidth block the punctuation ranges are cut out, which leaves the
    // digits and letters in.
    if (cp >= 0xFF00 && cp <= 0xFFEF)
        return !(cp >= 0xFF01 && cp <= 0xFF0F) && !(cp >= 0xFF1A && cp <= 0xFF20) && !(cp >= 0xFF3B && cp <= 0xFF40) &&
               !(cp >= 0xFF5B && cp <= 0xFF65);
    return false;
}

}  // namespace zov_uri::chatterbox::detail
