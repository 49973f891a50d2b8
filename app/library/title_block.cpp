#include "title_block.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "unicode_text.h"

namespace ov::Manuscript {

namespace {

std::vector<std::string_view> wordsOf(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A short line that is no sentence: a title or a name ("Mira Haddad", "by N. Sahil", "Jr." ends
// none, "worked." does).
bool nameLine(std::string_view p) {
  if (p.empty() || text::graphemeCount(p, 81) > 80 || wordsOf(p).size() > 10) return false;
  for (std::string_view end : {",", ";", ":", "!", "?", "\xD8\x9F", "\xD8\x8C"}) {
    if (endsWith(p, end)) return false;
  }
  if (p.back() == '.') {
    std::string_view last = wordsOf(p).back();
    if (last.size() > 3) return false;
  }
  return true;
}

// The name a "by …" line gives ("by N. Sahil", "BY MARY ALLEN", "تأليف: أحمد"), or "" for none:
// in a name every word but a short particle starts with a capital ("by the Free Software
// Foundation"); "by the waters of the lake" is an epigraph.
std::string byName(std::string_view p) {
  for (std::string_view by : {"by ", "By ", "BY "}) {
    if (p.substr(0, by.size()) != by) continue;
    std::string name = text::trimWhitespace(p.substr(by.size()));
    bool capital = false;
    for (std::string_view w : wordsOf(name)) {
      const auto first = static_cast<UChar32>(text::firstCodePoint(w));
      capital = capital || u_isupper(first);
      if (u_islower(first) && text::graphemeCount(w, 4) > 3) return "";
    }
    return capital ? name : std::string();
  }
  for (std::string_view by :
       {"\xD8\xAA\xD8\xA3\xD9\x84\xD9\x8A\xD9\x81", "\xD8\xA8\xD9\x82\xD9\x84\xD9\x85"}) {  // تأليف بقلم
    if (p.substr(0, by.size()) != by) continue;
    std::string_view rest = p.substr(by.size());
    if (rest.empty() || (rest[0] != ' ' && rest[0] != ':')) return "";
    std::string name = text::trimWhitespace(rest.substr(rest[0] == ':' ? 1 : 0));
    return name;
  }
  return "";
}

// A heading that opens a chapter or a part, not a book ("Chapter One", "Part I", "الفصل الأول").
bool partHeading(std::string_view p) {
  auto words = wordsOf(p);
  if (words.empty()) return false;
  std::string first = text::lowercase(words[0]);
  while (!first.empty() && (first.back() == '.' || first.back() == ':')) first.pop_back();
  for (const char* w :
       {"chapter", "part", "book", "act", "prologue", "preface", "foreword", "introduction", "contents",
        "\xD8\xA7\xD9\x84\xD9\x81\xD8\xB5\xD9\x84", "\xD8\xA7\xD9\x84\xD8\xA8\xD8\xA7\xD8\xA8",
        "\xD8\xA7\xD9\x84\xD8\xAC\xD8\xB2\xD8\xA1", "\xD8\xA7\xD9\x84\xD9\x85\xD9\x82\xD8\xAF\xD9\x85\xD8\xA9"}) {
    if (first == w) return true;  // الفصل الباب الجزء المقدمة
  }
  return false;
}

}  // namespace

std::optional<TitleBlock> findTitleBlock(const std::vector<MarkedParagraph>& ps, std::string_view knownAuthor) {
  size_t first = 0;
  while (first < ps.size() && ps[first].text.empty()) ++first;
  if (first == ps.size() || !ps[first].heading || partHeading(ps[first].text)) return std::nullopt;
  const MarkedParagraph& title = ps[first];
  // The lines under the title, up to the first heading after it.
  std::vector<size_t> lines;
  size_t next = first + 1;
  for (; next < ps.size() && !ps[next].heading; ++next) {
    if (!ps[next].text.empty() && lines.size() < 4) lines.push_back(next);  // more than three: no block
  }
  TitleBlock block{title.text, "", 0};
  if (next == ps.size()) {
    // No chapter headings: the title and a "by …" line under it, and the text after them.
    if (lines.empty() || byName(ps[lines[0]].text).empty()) return std::nullopt;
    block.author = byName(ps[lines[0]].text);
    block.paragraphs = lines[0] + 1;
    return block;
  }
  // A heading like the others is a chapter's.
  for (size_t i = next; i < ps.size(); ++i) {
    if (!ps[i].heading) continue;
    if (ps[i].size > title.size || (ps[i].size == title.size && (!title.centred || ps[i].centred))) return std::nullopt;
  }
  if (lines.empty() || lines.size() > 3) return std::nullopt;
  for (size_t i : lines) {
    if (!nameLine(ps[i].text)) return std::nullopt;
  }
  const std::string known = text::lowercase(text::trimWhitespace(knownAuthor));
  for (size_t i : lines) {
    if (block.author.empty()) block.author = byName(ps[i].text);
  }
  for (size_t i : lines) {
    if (block.author.empty() && !known.empty() && text::lowercase(ps[i].text) == known) block.author = ps[i].text;
  }
  // No line says "by …" or names the known author: the one line under the title is the author
  // (a document's own property is often an account's name); of several, the last, unless the
  // document names another (they are then a subtitle and the like).
  if (block.author.empty() && (known.empty() || lines.size() == 1)) block.author = ps[lines.back()].text;
  block.paragraphs = lines.back() + 1;
  return block;
}

}  // namespace ov::Manuscript
