#pragma once
// UTF-8 and Unicode helpers of the multilingual tokenizer: its own lenient UTF-8 reader
// (every bad byte becomes U+FFFD, nothing ever fails), and the lower-casing,
// decomposition, canonical ordering, whitespace and word-character rules that encoding
// applies.
#include <cstdint>
#include <string>
#include <vector>

namespace zov_uri::chatterbox::detail {

// Overlong forms and surrogates are taken as they come; a cut or broken sequence gives
// U+FFFD for its lead byte and reading goes on at the next byte.
std::vector<uint32_t> utf8_to_cps(const std::string & text);
void utf8_append(uint32_t cp, std::string & out);
std::string cps_to_utf8(const std::vector<uint32_t> & cps);

// Length in bytes of the character at `pos` as utf8_to_cps reads it (1 for a bad byte).
size_t utf8_char_len(const std::string & text, size_t pos);

// Lower case: ASCII, then the table; other code points stay.
void mtl_lower(const std::vector<uint32_t> & in, std::vector<uint32_t> & out);
// Compatibility decomposition (Hangul syllables by arithmetic), without reordering.
void mtl_decompose(const std::vector<uint32_t> & in, std::vector<uint32_t> & out);
// Appends the two or three conjoining jamo of the Hangul syllable `s` (U+AC00 and up).
void hangul_split(uint32_t s, std::vector<uint32_t> & out);

uint8_t canonical_combining_class(uint32_t cp);
// Stable sort of every run of non-zero-class marks by class.
void canonical_reorder(std::vector<uint32_t> & cps);

bool mtl_is_space(uint32_t cp);
bool mtl_is_word_char(uint32_t cp);

}  // namespace zov_uri::chatterbox::detail
