// The small text functions of the EPUB maker: escaping, element ids, clock values, the
// language tag and the overlay clips.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include "epub_maker.h"

namespace ov {

namespace {

// Calls fn for every well-formed code point of text; broken sequences are skipped.
template <class Fn>
void eachCodePoint(const std::string& text, Fn fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past at least one byte even on a broken sequence, where it sets c negative,
    // so the loop always ends.
    U8_NEXT(s, i, n, c);
    if (c >= 0) fn(c, text.substr(size_t(start), size_t(i - start)));
  }
}

bool allowedInXml(UChar32 c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

// Apostrophes pass unchanged, so an attribute holding this text must be in double quotes.
std::string EpubMaker::x(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  eachCodePoint(text, [&out](UChar32 c, const std::string& bytes) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (allowedInXml(c)) out += bytes;
    }
  });
  return out;
}

// Different line ids can give the same result: "a.b" and "ab" both become ln-ab. PageIds numbers
// such repeats. The prefix makes the id start with a letter, even for an empty line id.
std::string EpubMaker::xid(const std::string& lineId) {
  std::string out = "ln-";
  eachCodePoint(lineId, [&out](UChar32 c, const std::string& bytes) {
    const bool kept = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || c == '_' || c == '-';
    if (kept) out += bytes;
  });
  return out;
}

std::string EpubMaker::clock(double seconds) {
  // Rounding comes before the split into fields, so 59.9996 becomes 60000 ms and prints
  // 0:01:00.000 instead of showing 60 seconds.
  const long long ms = std::llround(std::max(seconds, 0.0) * 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                ms % 1000);
  return buf;
}

std::string EpubMaker::language(const Json& job) {
  const std::string lang = jsonString(job, "lang");
  // A well-formed tag: a primary language subtag and letter-digit subtags, ASCII only.
  static const std::regex wellFormed("[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*");
  if (lang.empty() || !std::regex_match(lang, wellFormed)) return "en";
  return lang;
}

std::string EpubMaker::direction(const std::string& lang) {
  return lang == "ar" || lang == "he" || lang == "fa" || lang == "ur" ? "rtl" : "ltr";
}

// With marks 0 and 2.5, a length of 6 s and a tail of 500 ms, the clips are 0 to 2.5 and 2.5 to
// 5.5. A take without an id gets no clip, but its mark still ends the one before.
std::vector<EpubMaker::Clip> EpubMaker::clips(
    const std::vector<std::optional<std::string>>& ids, const std::vector<double>& marks, double seconds,
    double tailMs, const std::function<std::optional<std::string>(const std::string&)>& element) {
  std::vector<Clip> out;
  for (size_t j = 0; j < ids.size(); ++j) {
    if (!ids[j] || j >= marks.size()) continue;
    const double begin = marks[j];
    if (begin >= seconds) continue;  // nothing of this take is left to hear
    std::optional<std::string> el = element(*ids[j]);
    if (!el) continue;
    double end = j + 1 < marks.size() ? marks[j + 1] : seconds - tailMs / 1000;
    // The cap comes last and wins over the minimum: a last take starting at 5.9 of 6 s is
    // stretched to 6.1, then cut to 6.
    end = std::min(std::max(end, begin + 0.2), seconds);
    out.push_back({*el, begin, end});
  }
  return out;
}

}  // namespace ov
