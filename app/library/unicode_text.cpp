/*
 * Decodes, trims, segments, normalises and re-encodes UTF-8 text, leaving the Unicode rules to
 * ICU. Two small decoders step through bytes in either direction and turn malformed input into
 * U+FFFD, and trimming, cluster fallback and sanitising are built on them. Output assembled by
 * hand goes through appendUtf8, which keeps it valid. Nothing is shared between calls except ICU's
 * own data. When ICU reports an error, the functions either fall back to a simpler answer or
 * return false, so callers see no exception from it.
 */
#include "unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace ov::text {

namespace {
// Decodes the code point at i (advancing i); malformed bytes give U+FFFD, one byte at a time.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // The index must be below s.size() on entry; it then moves at least one byte, which is what ends
  // the callers' loops.
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Here i is an exclusive end and must be above 0; it moves back to the start of the code point
// before it.
char32_t previousCodePoint(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  i = static_cast<size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}
}  // namespace

bool isWhitespace(char32_t c) {
  // No-break space (U+00A0) is a space separator and counts, while zero width space (U+200B) is a
  // format character and does not.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
  return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {
template <typename Trimmed>
std::string trimmedBy(std::string_view s, Trimmed trimmed) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!trimmed(nextCodePoint(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  // Stopping at begin keeps the ends from crossing, so a text of whitespace alone gives an empty
  // string.
  while (end > begin) {
    size_t prev = end;
    if (!trimmed(previousCodePoint(s, prev))) break;
    end = prev;
  }
  return std::string(s.substr(begin, end - begin));
}
}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view s) { return trimmedBy(s, isWhitespaceOrNewline); }

std::string trimWhitespace(std::string_view s) { return trimmedBy(s, isWhitespace); }

namespace {
// A character break iterator over s, walking UTF-8 directly (no copy of a huge text).
struct GraphemeWalker {
  // Refers to the caller's bytes, which must outlive the walker.
  UText* ut = nullptr;
  std::unique_ptr<icu::BreakIterator> it;
  explicit GraphemeWalker(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
      // A null iterator tells callers to use their fallback.
      it.reset();
      return;
    }
    it->setText(ut, status);
    if (U_FAILURE(status)) it.reset();
  }
  ~GraphemeWalker() {
    // The iterator reads through ut, so it goes first.
    it.reset();
    if (ut) utext_close(ut);
  }
};
}  // namespace

size_t graphemeCount(std::string_view s, size_t limit) {
  if (s.empty() || limit == 0) return 0;
  GraphemeWalker w(s);
  // Without an iterator the count is in bytes: "e" with U+0301 gives 3 instead of 1.
  if (!w.it) return s.size() < limit ? s.size() : limit;
  size_t count = 0;
  w.it->first();
  while (w.it->next() != icu::BreakIterator::DONE) {
    if (++count >= limit) break;
  }
  return count;
}

// The pieces are views into s, valid only as long as its bytes are.
std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  GraphemeWalker w(s);
  if (!w.it) {
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      nextCodePoint(s, i);
      out.push_back(s.substr(start, i - start));
    }
    return out;
  }
  int32_t start = w.it->first();
  for (int32_t end = w.it->next(); end != icu::BreakIterator::DONE; start = end, end = w.it->next()) {
    // Boundaries over a UTF-8 UText are byte offsets, so they can cut s directly.
    out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  return out;
}

bool isLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isNumber(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

char32_t firstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  return nextCodePoint(s, i);
}

std::string lowercase(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
  // Turkish system.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString r = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  r.toUTF8String(out);
  return out;
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  // U8_NEXT indexes with 32 bits, so longer texts are refused before the loop.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives C3 A9: the top bits 3 join C0, the low six bits 29 join 80.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) appendUtf8(out, nextCodePoint(s, i));
  return out;
}

bool convertToUtf8(std::string_view bytes, const char* charset, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset, &status);
  if (U_FAILURE(status) || !conv) return false;
  // ICU would otherwise substitute unmappable bytes and report success.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return false;
  // Cleared only now, so a failed conversion leaves out as it was.
  out.clear();
  u.toUTF8String(out);
  return true;
}

bool utf16ToUtf8(const std::u16string& units, std::string& out) {
  out.clear();
  out.reserve(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // Checked here because appendUtf8 would quietly write U+FFFD; out may already hold the text
      // before it.
      return false;
    }
    appendUtf8(out, c);
  }
  return true;
}

}  // namespace ov::text
