#include "readable_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "document_outline.h"
#include "timed_regex.h"
#include "unicode_text.h"

namespace ov::Scan {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamedReferences = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&rsquo;", "\u2019"},
    {"&lsquo;", "\u2018"},
    {"&rdquo;", "\u201D"},
    {"&ldquo;", "\u201C"},
    {"&mdash;", "\u2014"},
    {"&ndash;", "\u2013"},
    {"&hellip;", "\u2026"},
    {"&laquo;", "\u00AB"},
    {"&raquo;", "\u00BB"},
}};

// Blocks that hold no article text, removed whole in this order.
constexpr std::array<const char*, 12> kDroppedBlocks = {"script", "style",  "noscript", "nav",    "header", "footer",
                                                        "aside",  "form",   "svg",      "figure", "button", "iframe"};

// Every `from` replaced by the shorter `to`, where the text stands.
void replaceAllInPlace(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  size_t read = at, write = at;
  for (; at != std::string::npos; at = s.find(from, read)) {
    std::memmove(s.data() + write, s.data() + read, at - read);
    write += at - read;
    std::memcpy(s.data() + write, to.data(), to.size());
    write += to.size();
    read = at + from.size();
  }
  std::memmove(s.data() + write, s.data() + read, s.size() - read);
  s.resize(write + (s.size() - read));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "&#(x?)([0-9a-fA-F]+);" at i: the end of the match and the code point (none when the
// digits do not parse or name no character, and the match is then removed).
std::optional<size_t> numericReference(const std::string& s, size_t i, std::optional<char32_t>& value) {
  size_t j = i + 2;
  const bool hex = j < s.size() && s[j] == 'x';
  if (hex) ++j;
  const size_t digits = j;
  while (j < s.size() && isHex(s[j])) ++j;
  if (j == digits || j >= s.size() || s[j] != ';') return std::nullopt;
  uint64_t v = 0;
  bool ok = true;
  for (size_t k = digits; k < j && ok; ++k) {
    const char c = s[k];
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (!hex && d > 9) ok = false;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (v > UINT32_MAX) ok = false;
  }
  value.reset();
  if (ok && v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF)) value = static_cast<char32_t>(v);
  return j + 1;
}

// Marks the start of a heading inside the reduction: the page's own text never holds it (it
// is taken out of the page first, and a reference to it decodes to nothing).
constexpr char kHeadingMark = '\x01';

size_t wordCount(std::string_view block) {
  size_t n = 0;
  bool inWord = false;
  for (char c : block) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

namespace {

// The references decoded where the text stands: each is longer than the character it
// stands for.
void decodeReferences(std::string& s, bool dropMark) {
  if (s.find('&') == std::string::npos) return;
  for (const auto& [ref, ch] : kNamedReferences) replaceAllInPlace(s, ref, ch);
  size_t at = s.find("&#");
  if (at == std::string::npos) return;
  size_t read = at, write = at;
  while (at != std::string::npos) {
    std::optional<char32_t> value;
    auto end = numericReference(s, at, value);
    if (!end) {
      at = s.find("&#", at + 1);
      continue;
    }
    std::memmove(s.data() + write, s.data() + read, at - read);
    write += at - read;
    if (value && !(dropMark && *value == static_cast<char32_t>(kHeadingMark))) {
      std::string bytes;
      text::appendUtf8(bytes, *value);
      std::memcpy(s.data() + write, bytes.data(), bytes.size());
      write += bytes.size();
    }
    read = *end;
    at = s.find("&#", read);
  }
  std::memmove(s.data() + write, s.data() + read, s.size() - read);
  s.resize(write + (s.size() - read));
}

// The lines of a block of the page's own text, each escaped as the document readers escape
// theirs.
void appendEscapedLines(std::string& out, std::string_view block) {
  for (size_t start = 0;;) {
    const size_t nl = block.find('\n', start);
    Manuscript::appendTextLine(out,
                               block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

std::string decode(std::string_view in) {
  std::string out(in);
  decodeReferences(out, false);
  return out;
}

std::string strip(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  // "<[^>]+>": a "<" followed by at least one character other than ">" and then ">".
  for (size_t i = 0; i < fragment.size();) {
    if (fragment[i] == '<') {
      size_t close = fragment.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    out += fragment[i++];
  }
  decodeReferences(out, false);
  return text::trimWhitespaceAndNewlines(out);
}

namespace {

// The start and end of s[from, to) without whitespace at either end.
std::pair<size_t, size_t> trimmedWhitespace(std::string_view s, size_t from, size_t to) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (from < to) {
    auto i = static_cast<int32_t>(from);
    UChar32 c;
    U8_NEXT(p, i, static_cast<int32_t>(to), c);
    if (c < 0 || !text::isWhitespace(static_cast<char32_t>(c))) break;
    from = static_cast<size_t>(i);
  }
  while (to > from) {
    auto i = static_cast<int32_t>(to);
    UChar32 c;
    U8_PREV(p, static_cast<int32_t>(from), i, c);
    if (c < 0 || !text::isWhitespace(static_cast<char32_t>(c))) break;
    to = static_cast<size_t>(i);
  }
  return {from, to};
}

// Runs of spaces, tabs and no-break spaces become one space, where the text stands.
void collapseSpaces(std::string& t) {
  size_t write = 0;
  for (size_t i = 0; i < t.size();) {
    size_t run = i;
    while (run < t.size()) {
      if (t[run] == ' ' || t[run] == '\t') {
        ++run;
      } else if (t.compare(run, 2, "\xC2\xA0") == 0) {
        run += 2;
      } else {
        break;
      }
    }
    if (run > i) {
      t[write++] = ' ';
      i = run;
    } else {
      t[write++] = t[i++];
    }
  }
  t.resize(write);
}

// Every line trimmed (a heading's after its mark), where the text stands.
void trimLines(std::string& t) {
  size_t write = 0;
  for (size_t start = 0;;) {
    const size_t nl = t.find('\n', start);
    const size_t end = nl == std::string::npos ? t.size() : nl;
    auto [from, to] = trimmedWhitespace(t, start, end);
    if (from < to && t[from] == kHeadingMark) {
      t[write++] = kHeadingMark;
      std::tie(from, to) = trimmedWhitespace(t, from + 1, to);
    }
    std::memmove(t.data() + write, t.data() + from, to - from);
    write += to - from;
    if (nl == std::string::npos) break;
    t[write++] = '\n';
    start = nl + 1;
  }
  t.resize(write);
}

// Three or more line feeds in a row become two, where the text stands.
void joinLineFeeds(std::string& t) {
  size_t write = 0;
  for (size_t i = 0; i < t.size();) {
    size_t run = i;
    while (run < t.size() && t[run] == '\n') ++run;
    if (run > i) {
      const size_t n = run - i >= 3 ? 2 : run - i;
      std::memset(t.data() + write, '\n', n);
      write += n;
      i = run;
    } else {
      t[write++] = t[i++];
    }
  }
  t.resize(write);
}

// The heading a block marked as one reads as: its lines trimmed and joined with spaces.
std::string headingText(std::string_view block) {
  std::string heading;
  for (size_t from = 1; from <= block.size();) {
    size_t nl = block.find('\n', from);
    if (nl == std::string_view::npos) nl = block.size();
    const std::string part = text::trimWhitespace(block.substr(from, nl - from));
    if (!part.empty()) heading += (heading.empty() ? "" : " ") + part;
    from = nl + 1;
  }
  return heading;
}

// Blocks of more than three words or thirty characters stay (and headings of two characters
// or more, a heading's lines being one).
bool keptParagraph(std::string_view block) { return wordCount(block) > 3 || text::graphemeCount(block, 31) > 30; }

// Calls f(block) for each block of the text (blocks are separated by a blank line).
template <typename F>
void forEachBlock(std::string_view t, F&& f) {
  for (size_t start = 0;;) {
    const size_t sep = t.find("\n\n", start);
    f(t.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
}

// The size of a block of the page's own text with its lines escaped.
size_t escapedSize(std::string_view block) {
  size_t n = block.size();
  for (size_t start = 0;;) {
    if (start < block.size() && (block[start] == '#' || block[start] == '\\')) ++n;
    const size_t nl = block.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return n;
}

}  // namespace

Readable readable(std::string page, std::chrono::milliseconds searchTime) {
  RegexBudget budget(searchTime);
  // The page is read as UTF-8 where it stands: each step below shrinks it in place, and no
  // copy of it is held beside it. Bytes that are not UTF-8 become U+FFFD first.
  if (!text::isValidUtf8(page)) page = utf8(utf16(page));
  std::replace(page.begin(), page.end(), kHeadingMark, ' ');
  Readable r;

  static const TimedRegex titleTag(R"re(<title[^>]*>[\s\S]*?</title>)re", true);
  static const TimedRegex ogTag(R"re(<meta[^>]+property=["']og:title["'][^>]*>)re", true);
  static const TimedRegex ogContent(R"re(content=["'][^"']*["'])re", true);
  if (auto m = titleTag.find(page, budget)) r.title = strip(std::string_view(page).substr(m->start, m->end - m->start));
  if (auto tag = ogTag.find(page, budget)) {
    const std::string_view t = std::string_view(page).substr(tag->start, tag->end - tag->start);
    if (auto c = ogContent.find(t, budget)) {
      // Without the attribute name, the equals sign, the opening and the closing quote.
      const size_t len = c->end - c->start;
      r.title = len > 10 ? decode(t.substr(c->start + 9, len - 10)) : std::string();
    }
  }

  static const std::array<TimedRegex, 3> bodies = {TimedRegex(R"re(<article[\s\S]*</article>)re", true),
                                                   TimedRegex(R"re(<main[\s\S]*</main>)re", true),
                                                   TimedRegex(R"re(<body[\s\S]*</body>)re", true)};
  // The page is cut down to its body where it stands.
  for (const auto& b : bodies) {
    if (auto m = b.find(page, budget)) {
      page.resize(m->end);
      page.erase(0, m->start);
      break;
    }
  }

  static const std::vector<TimedRegex> dropped = [] {
    std::vector<TimedRegex> v;
    for (const char* name : kDroppedBlocks)
      v.emplace_back("<" + std::string(name) + R"re([\s\S]*?</)re" + std::string(name) + ">", true);
    return v;
  }();
  for (const auto& d : dropped) d.replaceAllInPlace(page, " ", budget);
  static const TimedRegex comment(R"re(<!--[\s\S]*?-->)re");
  static const TimedRegex headingOpen(R"re(<h[1-3][^>]*>)re", true);
  // A listing ends its block as a paragraph does, and begins one: its last line is never run
  // into the text after it.
  static const TimedRegex blockClose(R"re(</(p|div|h[1-6]|li|blockquote|tr|section|pre)>)re", true);
  static const TimedRegex listingOpen(R"re(<pre\b[^>]*>)re", true);
  static const TimedRegex lineBreak(R"re(<br\s*/?>)re", true);
  static const TimedRegex anyTag(R"re(<[^>]+>)re");
  comment.replaceAllInPlace(page, " ", budget);
  headingOpen.replaceAllInPlace(page, "\n\n\x01", budget);
  listingOpen.replaceAllInPlace(page, "\n\n", budget);
  blockClose.replaceAllInPlace(page, "\n\n", budget);
  lineBreak.replaceAllInPlace(page, "\n", budget);
  anyTag.replaceAllInPlace(page, " ", budget);
  decodeReferences(page, true);
  collapseSpaces(page);
  trimLines(page);
  joinLineFeeds(page);

  // The blocks that stay, counted first so that their list is made once at its size.
  size_t kept = 0;
  forEachBlock(page, [&](std::string_view block) {
    if (!block.empty() && block[0] == kHeadingMark) {
      kept += text::graphemeCount(headingText(block), 2) >= 2;
    } else {
      kept += keptParagraph(block);
    }
  });
  r.blocks.reserve(kept);
  forEachBlock(page, [&](std::string_view block) {
    if (!block.empty() && block[0] == kHeadingMark) {
      std::string heading = headingText(block);
      if (text::graphemeCount(heading, 2) >= 2) r.blocks.push_back({std::move(heading), true});
    } else if (keptParagraph(block)) {
      r.blocks.push_back({std::string(block), false});
    }
  });
  std::string().swap(page);

  size_t size = 0;
  for (const ReadableBlock& b : r.blocks)
    size += (size ? 2 : 0) + (b.heading ? 2 + b.text.size() : escapedSize(b.text));
  r.text.reserve(size);
  for (const ReadableBlock& b : r.blocks) {
    if (!r.text.empty()) r.text += "\n\n";
    if (b.heading) {
      r.text += "# ";
      r.text += b.text;
    } else {
      appendEscapedLines(r.text, b.text);
    }
  }
  r.title = text::trimWhitespaceAndNewlines(r.title);
  return r;
}

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

bool isLabelChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
}

// The value of "charset=" in s at or after `from` (quoted or not), "" when there is none.
std::string charsetParameter(std::string_view lowered, size_t from = 0, size_t to = std::string_view::npos) {
  lowered = lowered.substr(0, to);
  for (size_t at = lowered.find("charset", from); at != std::string_view::npos; at = lowered.find("charset", at + 7)) {
    size_t i = at + 7;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (i >= lowered.size() || lowered[i] != '=') continue;
    ++i;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t' || lowered[i] == '"' || lowered[i] == '\''))
      ++i;
    size_t end = i;
    while (end < lowered.size() && isLabelChar(lowered[end])) ++end;
    if (end > i) return std::string(lowered.substr(i, end - i));
  }
  return {};
}

// The character set a <meta> tag near the start of the page names: <meta charset="…"> or
// <meta http-equiv="Content-Type" content="…; charset=…">, as a browser's first look finds it.
std::string metaCharset(std::string_view bytes) {
  const std::string head = lowerAscii(bytes.substr(0, 4096));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t close = head.find('>', at);
    std::string label = charsetParameter(head, at + 5, close);
    if (!label.empty()) return label;
    if (close == std::string::npos) break;
  }
  return {};
}

// The converter for a label, or "" when ICU knows none: the labels browsers read as
// Windows-1252 are read so; a page that says it is UTF-16 in its own ASCII text is not.
std::string converterFor(std::string label, bool fromMeta) {
  if (label.empty()) return {};
  static const char* const kWindows1252[] = {
      "iso-8859-1", "iso8859-1",    "iso_8859-1", "latin1", "l1",     "us-ascii",   "ascii",       "ansi_x3.4-1968",
      "cp1252",     "windows-1252", "x-cp1252",   "cp819",  "ibm819", "iso-ir-100", "csisolatin1", "x-user-defined"};
  if (std::find(std::begin(kWindows1252), std::end(kWindows1252), label) != std::end(kWindows1252))
    return "windows-1252";
  if (fromMeta && label.rfind("utf-16", 0) == 0) return "utf-8";
  if (label == "utf8" || label == "unicode-1-1-utf-8") return "utf-8";
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || !conv) return {};
  ucnv_close(conv);
  return label;
}

// Each byte sequence the character set does not map becomes U+FFFD, and the flag the context
// points to is set.
void replacementCharacter(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *static_cast<bool*>(const_cast<void*>(context)) = true;
  *err = U_ZERO_ERROR;
  const UChar fffd = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The bytes as UTF-8 with what the character set does not map as U+FFFD; `unmapped` is set
// when there was any.
std::string sanitized(std::string_view bytes, bool& unmapped) {
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  unmapped = true;
  return text::sanitizeUtf8(bytes);
}

std::string converted(std::string_view bytes, const std::string& charset, bool& unmapped) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !conv) return sanitized(bytes, unmapped);
  bool replaced = false;
  ucnv_setToUCallBack(conv.get(), replacementCharacter, &replaced, nullptr, nullptr, &status);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // A piece at a time, so that no UTF-16 copy of the whole page is held. A piece that ends
  // in the first half of a surrogate pair keeps it for the next one: alone, each half would
  // become U+FFFD.
  std::vector<UChar> units(64 * 1024);
  const char* source = bytes.data();
  const char* const limit = bytes.data() + bytes.size();
  size_t carried = 0;
  for (bool done = false; !done;) {
    UChar* target = units.data() + carried;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, units.data() + units.size(), &source, limit, nullptr, true, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return sanitized(bytes, unmapped);
    done = status != U_BUFFER_OVERFLOW_ERROR;
    auto n = static_cast<size_t>(target - units.data());
    carried = !done && n > 0 && U16_IS_LEAD(units[n - 1]) ? 1 : 0;
    n -= carried;
    icu::UnicodeString(false, units.data(), static_cast<int32_t>(n)).toUTF8String(out);
    if (carried) units[0] = units[n];
  }
  unmapped = unmapped || replaced;
  return out;
}

std::string pageTextOf(std::string bytes, std::string_view contentType, bool& unmapped) {
  // A byte-order mark says what the bytes are.
  std::string charset;
  size_t skip = 0;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    charset = "utf-8";
    skip = 3;
  } else if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
    charset = "utf-16le";
    skip = 2;
  } else if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
    charset = "utf-16be";
    skip = 2;
  }
  if (charset.empty()) charset = converterFor(charsetParameter(lowerAscii(contentType)), false);
  if (charset.empty()) charset = converterFor(metaCharset(bytes), true);
  if (charset.empty()) charset = text::isValidUtf8(bytes) ? "utf-8" : "windows-1252";
  if (charset == "utf-8" || charset == "utf8") {
    if (skip) bytes.erase(0, skip);
    if (text::isValidUtf8(bytes)) return bytes;
    unmapped = true;
    return text::sanitizeUtf8(bytes);
  }
  return converted(std::string_view(bytes).substr(skip), charset, unmapped);
}

}  // namespace

std::string pageText(std::string bytes, std::string_view contentType, bool* unmapped) {
  bool replaced = false;
  std::string text = pageTextOf(std::move(bytes), contentType, replaced);
  if (unmapped) *unmapped = replaced;
  return text;
}

}  // namespace ov::Scan
