/*
 * Decodes markup character references in a single left-to-right pass. The decoder copies plain
 * text up to each "&", hands what stands before the next ";" to a lookup, and appends the code
 * point it gets back as UTF-8. Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;"
 * and not "<".
 */
#include "character_references.h"

#include <array>
#include <utility>

#include "unicode_text.h"

namespace ov::text {

namespace {

constexpr std::array<std::pair<std::string_view, char32_t>, 20> kNamed = {{
    {"amp", U'&'},        {"lt", U'<'},          {"gt", U'>'},          {"quot", U'"'},       {"apos", U'\''},
    {"nbsp", U'\u00A0'},  {"rsquo", U'\u2019'},  {"lsquo", U'\u2018'},  {"rdquo", U'\u201D'}, {"ldquo", U'\u201C'},
    {"mdash", U'\u2014'}, {"ndash", U'\u2013'},  {"hellip", U'\u2026'}, {"laquo", U'\u00AB'}, {"raquo", U'\u00BB'},
    {"copy", U'\u00A9'},  {"eacute", U'\u00E9'}, {"egrave", U'\u00E8'}, {"ouml", U'\u00F6'},  {"uuml", U'\u00FC'},
}};

// The character of the reference between "&" and ";" (name), or 0 for none.
char32_t referenced(std::string_view name) {
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits at most keep v within 32 bits even in hexadecimal (FFFFFFFF), so the range
    // check below sees the true value and not a wrapped one.
    if (digits.empty() || digits.size() > 8) return 0;
    uint32_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) return 0;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // No NUL, surrogate or code point beyond Unicode.
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    return static_cast<char32_t>(v);
  }
  for (const auto& [n, c] : kNamed) {
    if (n == name) return c;
  }
  return 0;
}

}  // namespace

std::string decodeCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    const size_t semi = s.find(';', amp + 1);
    // Zero doubles as "no reference", which is why the lookup refuses NUL.
    const char32_t c =
        semi != std::string_view::npos && semi - amp <= 12 ? referenced(s.substr(amp + 1, semi - amp - 1)) : 0;
    if (c) {
      appendUtf8(out, c);
      i = semi + 1;
    } else {
      // Only the "&" is passed over, so a reference right behind it is still found: "&&lt;" gives
      // "&<".
      out += '&';
      i = amp + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace ov::text
