#include "readable_text.h"

#include <array>
#include <cstdint>
#include <vector>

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

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t copied = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) {
    out.append(s, copied, at - copied);
    out.append(to);
    copied = at + from.size();
  }
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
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

std::string decode(std::string_view in) {
  if (in.find('&') == std::string_view::npos) return std::string(in);
  std::string s(in);
  for (const auto& [ref, ch] : kNamedReferences) replaceAll(s, ref, ch);
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t at = s.find("&#"); at != std::string::npos;) {
    std::optional<char32_t> value;
    auto end = numericReference(s, at, value);
    if (!end) {
      at = s.find("&#", at + 1);
      continue;
    }
    out.append(s, copied, at - copied);
    if (value) text::appendUtf8(out, *value);
    copied = *end;
    at = s.find("&#", copied);
  }
  out.append(s, copied, std::string::npos);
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
  return text::trimWhitespaceAndNewlines(decode(out));
}

Readable readable(std::string_view html, std::chrono::milliseconds searchTime) {
  RegexBudget budget(searchTime);
  const icu::UnicodeString page = utf16(html);
  Readable r;

  static const TimedRegex titleTag(R"re(<title[^>]*>[\s\S]*?</title>)re", true);
  static const TimedRegex ogTag(R"re(<meta[^>]+property=["']og:title["'][^>]*>)re", true);
  static const TimedRegex ogContent(R"re(content=["'][^"']*["'])re", true);
  if (auto m = titleTag.first(page, budget)) r.title = strip(utf8(page.tempSubString(m->start, m->end - m->start)));
  if (auto tag = ogTag.first(page, budget)) {
    const icu::UnicodeString t = page.tempSubString(tag->start, tag->end - tag->start);
    if (auto c = ogContent.first(t, budget)) {
      // Without the attribute name, the equals sign, the opening and the closing quote.
      const int32_t len = c->end - c->start;
      r.title = len > 10 ? decode(utf8(t.tempSubString(c->start + 9, len - 10))) : std::string();
    }
  }

  static const std::array<TimedRegex, 3> bodies = {TimedRegex(R"re(<article[\s\S]*</article>)re", true),
                                                   TimedRegex(R"re(<main[\s\S]*</main>)re", true),
                                                   TimedRegex(R"re(<body[\s\S]*</body>)re", true)};
  icu::UnicodeString body = page;
  for (const auto& b : bodies) {
    if (auto m = b.first(page, budget)) {
      body = page.tempSubString(m->start, m->end - m->start);
      break;
    }
  }

  static const std::vector<TimedRegex> dropped = [] {
    std::vector<TimedRegex> v;
    for (const char* name : kDroppedBlocks)
      v.emplace_back("<" + std::string(name) + R"re([\s\S]*?</)re" + std::string(name) + ">", true);
    return v;
  }();
  const icu::UnicodeString space(u" ");
  for (const auto& d : dropped) body = d.replaceAll(body, space, budget);
  static const TimedRegex comment(R"re(<!--[\s\S]*?-->)re");
  static const TimedRegex headingOpen(R"re(<h[1-3][^>]*>)re", true);
  static const TimedRegex blockClose(R"re(</(p|div|h[1-6]|li|blockquote|tr|section)>)re", true);
  static const TimedRegex lineBreak(R"re(<br\s*/?>)re", true);
  static const TimedRegex anyTag(R"re(<[^>]+>)re");
  body = comment.replaceAll(body, space, budget);
  body = headingOpen.replaceAll(body, icu::UnicodeString(u"\n\n# "), budget);
  body = blockClose.replaceAll(body, icu::UnicodeString(u"\n\n"), budget);
  body = lineBreak.replaceAll(body, icu::UnicodeString(u"\n"), budget);
  body = anyTag.replaceAll(body, space, budget);
  std::string t = decode(utf8(body));

  // Runs of spaces, tabs and no-break spaces become one space.
  std::string collapsed;
  collapsed.reserve(t.size());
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
      collapsed += ' ';
      i = run;
    } else {
      collapsed += t[i++];
    }
  }

  // Every line trimmed; three or more line feeds in a row become two.
  std::string lines;
  lines.reserve(collapsed.size());
  for (size_t start = 0;;) {
    size_t nl = collapsed.find('\n', start);
    lines += text::trimWhitespace(std::string_view(collapsed).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    lines += '\n';
    start = nl + 1;
  }
  std::string joined;
  joined.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    size_t run = i;
    while (run < lines.size() && lines[run] == '\n') ++run;
    if (run - i >= 3) {
      joined += "\n\n";
      i = run;
    } else if (run > i) {
      joined.append(run - i, '\n');
      i = run;
    } else {
      joined += lines[i++];
    }
  }

  // Keep headings with some text and blocks of more than three words or thirty characters.
  std::string kept;
  for (size_t start = 0;;) {
    size_t sep = joined.find("\n\n", start);
    std::string_view block = std::string_view(joined).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    bool keep;
    if (block.substr(0, 2) == "# ")
      keep = text::graphemeCount(block, 4) > 3;
    else
      keep = wordCount(block) > 3 || text::graphemeCount(block, 31) > 30;
    if (keep) {
      if (!kept.empty()) kept += "\n\n";
      kept += block;
    }
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  r.text = std::move(kept);
  r.title = text::trimWhitespaceAndNewlines(r.title);
  return r;
}

}  // namespace ov::Scan
