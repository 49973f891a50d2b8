#pragma once
// Unicode helpers shared by the store and the manuscript readers. Texts are UTF-8
// throughout; lengths that users see are counted in user-perceived characters (extended
// grapheme clusters), through ICU.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ov::text {

// True for the characters trimmed as "whitespace": Unicode space separators and the tab.
bool isWhitespace(char32_t c);
// Whitespace plus line and paragraph separators, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

// The text without whitespace and newlines at either end.
std::string trimWhitespaceAndNewlines(std::string_view s);
// The text without whitespace (not line ends) at either end.
std::string trimWhitespace(std::string_view s);

// Number of grapheme clusters, counting no further than limit (so a huge text costs
// only as much as its first limit characters).
size_t graphemeCount(std::string_view s, size_t limit = static_cast<size_t>(-1));

// The grapheme clusters of s, in order.
std::vector<std::string_view> graphemes(std::string_view s);

// Properties of a character as the library's folder names use them: a letter is any
// alphabetic code point, a number any code point with a numeric type (every script).
bool isLetter(char32_t c);
bool isNumber(char32_t c);

// First code point of a UTF-8 text (U+FFFD for a malformed start, 0 for an empty text).
char32_t firstCodePoint(std::string_view s);

// Full Unicode lower-casing.
std::string lowercase(std::string_view s);

// Canonical (NFC) normalisation; used wherever names are compared.
std::string nfc(std::string_view s);

// Strict UTF-8 check: no overlong forms, surrogates or code points above U+10FFFF.
bool isValidUtf8(std::string_view s);

// Appends c as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Converts bytes in a legacy charset (an ICU converter name such as "windows-1256") to
// UTF-8. Returns false when the converter is unknown or a byte has no mapping.
bool convertToUtf8(std::string_view bytes, const char* charset, std::string& out);

// Converts UTF-16 code units (already in native order) to UTF-8; false on an unpaired
// surrogate.
bool utf16ToUtf8(const std::u16string& units, std::string& out);

}  // namespace ov::text
