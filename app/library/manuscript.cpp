#include "manuscript.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_globals.h"
#include "audio/audio_err.h"
#include "document_outline.h"
#include "document_readers.h"
#include "epub_reader.h"
#include "pdf_reader.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "read_failure.h"
#include "title_block.h"
#include "unicode_text.h"

namespace ov::Manuscript {

namespace fs = std::filesystem;

namespace {

// --- Text decoding ---

bool plausibleUtf16(std::string_view b, bool& littleEndian) {
  if (b.size() < 2 || b.size() % 2) return false;
  // Natural text in any script carries spaces, line ends, digits or punctuation from the
  // ASCII block, whose UTF-16 high byte is zero; single-byte encodings almost never hold
  // a zero byte. So UTF-16 shows zeros on one side of the code units and few on the other.
  size_t zeroEven = 0, zeroOdd = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    zeroEven += b[i] == 0;
    zeroOdd += b[i + 1] == 0;
  }
  const size_t units = b.size() / 2;
  const size_t need = units / 20 + 1;
  if (zeroOdd >= need && zeroEven * 4 <= zeroOdd) {
    littleEndian = true;
    return true;
  }
  if (zeroEven >= need && zeroOdd * 4 <= zeroEven) {
    littleEndian = false;
    return true;
  }
  return false;
}

// Decodes UTF-16 and rejects what no text holds: unpaired surrogates, NUL and other C0
// controls but tab, line ends and form feed, and the noncharacters U+FFFE and U+FFFF.
bool decodeUtf16(std::string_view b, bool littleEndian, std::string& out) {
  std::u16string units(b.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    auto lo = static_cast<unsigned char>(b[2 * i + (littleEndian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[2 * i + (littleEndian ? 1 : 0)]);
    char16_t u = static_cast<char16_t>(hi << 8 | lo);
    if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r' && u != u'\f') || u == 0xFFFE || u == 0xFFFF) {
      return false;
    }
    units[i] = u;
  }
  return text::utf16ToUtf8(units, out);
}

std::optional<std::string> utf16Text(std::string_view b) {
  std::string out;
  if (b.size() >= 2 && b.size() % 2 == 0) {
    auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      if (decodeUtf16(b.substr(2), b0 == 0xFF, out)) return out;
      return std::nullopt;
    }
  }
  bool le = true;
  if (plausibleUtf16(b, le) && decodeUtf16(b, le, out)) return out;
  return std::nullopt;
}

// --- Markdown ---

const icu::RegexPattern& headingPattern() {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("^#{1,6}\\s+"), pe, status));
  });
  return *pattern;
}

// ICU's \s: [\t\n\f\r\p{Z}].
bool isRegexSpace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

// Length in bytes of the heading marker ("#{1,6}\s+") at the start of line, 0 for none.
size_t headingMarker(std::string_view line) {
  if (line.empty() || line[0] != '#') return 0;
  // Only the marker matters; a huge line is not handed to the matcher whole.
  constexpr size_t kHead = 4096;
  std::string_view head = line.substr(0, std::min(line.size(), kHead));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(headingPattern().matcher(u, status));
  if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return 0;
  std::string prefix;
  u.tempSubString(0, m->end(status)).toUTF8String(prefix);
  size_t end = prefix.size();
  // The white space may run on past the part that was matched.
  while (end < line.size()) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), i, static_cast<int32_t>(std::min<size_t>(line.size(), INT32_MAX)), c);
    if (c < 0 || !isRegexSpace(static_cast<char32_t>(c))) break;
    end = static_cast<size_t>(i);
  }
  return end;
}

// Removes "[text](address)" down to "text", exactly as the ICU replacement of
// "\[([^\]]*)\]\([^)]*\)" by "$1" does, but in linear time and with no memory beyond the
// result whatever the line holds: the next "]" and the next ")" are only ever looked for
// further on, so each search resumes where the last one stopped.
std::string unlink(const std::string& s) {
  const size_t n = s.size();
  size_t close = 0, paren = 0;  // the next "]" / ")" at or after the last position asked
  auto nextFrom = [&s](size_t& cached, size_t from, char c) {
    if (cached != std::string::npos && cached < from) cached = s.find(c, from);
    return cached;
  };
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (s[i] == '[') {
      size_t c = nextFrom(close, i + 1, ']');
      if (c != std::string::npos && c + 1 < n && s[c + 1] == '(') {
        size_t p = nextFrom(paren, c + 2, ')');
        if (p != std::string::npos) {
          out.append(s, i + 1, c - i - 1);
          i = p + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

bool isEmphasisMark(char c) { return c == '*' || c == '_'; }
bool isSpaceOrEdge(std::string_view line, size_t i) {
  return i >= line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
}

// Asterisks and underscores are emphasis marks and go, except where a reader of the
// document sees them: a run with white space (or the line's edge) on both sides marks nothing
// ("a * b", a "* " list item, "fill in ___ here"), and four or more underscores are a blank
// to fill in. Back-ticks always go.
// `marker` is the line's heading marker (headingMarker).
std::string markdownLine(std::string_view line, size_t marker) {
  if (marker) return "# " + std::string(line.substr(marker));
  std::string plain;
  plain.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '`') {
      ++i;
      continue;
    }
    if (!isEmphasisMark(c)) {
      plain += c;
      ++i;
      continue;
    }
    size_t end = i;
    bool underscores = true;
    for (; end < line.size() && isEmphasisMark(line[end]); ++end) underscores = underscores && line[end] == '_';
    bool standsAlone = (i == 0 || isSpaceOrEdge(line, i - 1)) && isSpaceOrEdge(line, end);
    if (standsAlone || (underscores && end - i >= 4)) plain.append(line.substr(i, end - i));
    i = end;
  }
  return unlink(plain);
}

// The lines a Markdown text opens with that are no text of the book: a front matter block
// ("---", "key: value" lines, "---" or "...") or pandoc's title block (up to three "%" lines,
// each perhaps going on in indented lines); 0 for none. The page reads their title and author.
size_t frontMatterLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; lines.size() < 200 && start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  auto indented = [](std::string_view l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); };
  auto blank = [](std::string_view l) { return l.find_first_not_of(" \t") == std::string_view::npos; };
  if (!lines.empty() && lines[0].substr(0, 1) == "%" &&
      (lines[0].size() == 1 || isRegexSpace(static_cast<unsigned char>(lines[0][1])))) {
    size_t i = 0;
    for (int fields = 0; i < lines.size() && fields < 3 && lines[i].substr(0, 1) == "%"; ++fields) {
      for (++i; i < lines.size() && indented(lines[i]) && !blank(lines[i]);) ++i;
    }
    return i;
  }
  if (lines.empty() || text::trimWhitespace(lines[0]) != "---") return 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    const std::string trimmed = text::trimWhitespace(l);
    if (trimmed == "---" || trimmed == "...") return i + 1;
    if (blank(l) || indented(l) || l[0] == '#') continue;
    // "key: value"; anything else makes the "---" a rule of the text itself.
    size_t key = 0;
    while (key < l.size() && (std::isalnum(static_cast<unsigned char>(l[key])) || l[key] == '_' || l[key] == '-'))
      ++key;
    if (!key || !std::isalpha(static_cast<unsigned char>(l[0]))) return 0;
    size_t colon = l.find_first_not_of(" \t", key);
    if (colon == std::string_view::npos || l[colon] != ':') return 0;
  }
  return 0;
}

// The first bytes of s, up to n, cut where a character starts.
std::string_view headOf(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// What the title of a Markdown book is found in (shownTitle): its headings, each ranked by its
// level ("#" 1 to "######" 6), and the paragraphs of text between them. Only what can change
// shownTitle's answer is kept, however many headings the text has: of each level its first two
// headings and the first after them that heads no chapter, the heading after a level's first
// (where that one's own text ends), the first four paragraphs under a level's first heading and
// one of any other stretch of text (text before a heading is no title page).
class MarkdownOutline {
 public:
  explicit MarkdownOutline(size_t skippedLines) : skip_(skippedLines) {}

  // The next line of the text: as written, its heading marker and as the reader gives it.
  void add(std::string_view line, size_t marker, const std::string& plain) {
    if (skip_) {
      --skip_;
      return;
    }
    if (marker) {
      endParagraph();
      heading(static_cast<int>(line.find_first_not_of('#')), std::string_view(plain).substr(2));
      return;
    }
    std::string t = text::trimWhitespaceAndNewlines(headOf(plain, kLongest));
    if (t.empty() && plain.size() > kLongest) t = headOf(text::trimWhitespaceAndNewlines(plain), kLongest);
    if (t.empty()) {
      endParagraph();
      return;
    }
    // A list item or a quote is a paragraph of its own, as the page reads it.
    if (startsBlock(line)) endParagraph();
    // A paragraph longer than this is no name or subtitle already.
    if (para_.size() >= kLongest) return;
    if (!para_.empty()) para_ += ' ';
    para_ += t;
  }

  std::string shownTitle(std::string_view fileStem) {
    endParagraph();
    return Manuscript::shownTitle(ps_, ranks_, 0, fileStem);
  }

 private:
  static constexpr size_t kLongest = 1024;  // bytes kept of a line: far more than any title holds
  static constexpr size_t kUnderFirst = 4;  // a heading's own text, not its author or subtitle

  struct Level {
    int headings = 0;
    bool laterNotAChapter = false;
  };

  void heading(int rank, std::string_view raw) {
    const std::string text = text::trimWhitespaceAndNewlines(headOf(raw, kLongest));
    Level& level = levels_[rank];
    bool keep = !text.empty() && level.headings < 2;
    if (!text.empty() && !keep && !level.laterNotAChapter && !chapterHeading(text)) {
      keep = level.laterNotAChapter = true;
    }
    if (!text.empty()) ++level.headings;
    if (!keep && !afterFirst_) return;
    // One kept only to end the text of the heading before it holds no title of its own.
    ps_.push_back({keep ? text : std::string(), 0, true, false});
    ranks_.push_back(rank);
    afterFirst_ = keep && level.headings == 1;
    room_ = afterFirst_ ? kUnderFirst : 1;
  }

  static bool startsBlock(std::string_view line) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos || i > 3) return false;
    std::string_view l = line.substr(i);
    if (l[0] == '>') return true;
    if ((l[0] == '-' || l[0] == '*' || l[0] == '+') && l.size() > 1 && (l[1] == ' ' || l[1] == '\t')) return true;
    size_t d = 0;
    while (d < l.size() && d < 9 && std::isdigit(static_cast<unsigned char>(l[d]))) ++d;
    return d && d + 1 < l.size() && (l[d] == '.' || l[d] == ')') && (l[d + 1] == ' ' || l[d + 1] == '\t');
  }

  void endParagraph() {
    if (para_.empty()) return;
    if (room_) {
      --room_;
      ps_.push_back({std::move(para_), 0, false, false});
      ranks_.push_back(0);
    }
    para_.clear();
  }

  size_t skip_;
  std::vector<MarkedParagraph> ps_;
  std::vector<int> ranks_;
  std::array<Level, 7> levels_{};  // by level, 1 to 6
  std::string para_;               // the paragraph under way
  bool afterFirst_ = false;        // the last heading kept is the first of its level
  size_t room_ = 1;                // paragraphs still to keep before the next heading kept
};

// --- Paragraphs of attributed text ---

struct Paragraph {
  size_t begin, end;  // without the terminator
};

std::vector<Paragraph> paragraphs(const std::string& s) {
  std::vector<Paragraph> out;
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t termLen = 0;
    if (s[i] == '\n') {
      termLen = 1;
    } else if (s[i] == '\r') {
      termLen = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      termLen = 3;
    }
    if (termLen) {
      out.push_back({start, i});
      i += termLen;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) out.push_back({start, n});
  return out;
}

// --- Recognising a document from its bytes ---

bool startsWith(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

bool opensAsDocumentPackage(std::string_view b) {
  return startsWith(b, "PK\x03\x04") || startsWith(b, std::string_view("PK\x05\x06", 4)) || startsWith(b, "{\\rtf") ||
         startsWith(b, "bplist00");
}

bool looksLikeHtml(std::string_view b) {
  std::string head(b.substr(0, 4096));
  std::transform(head.begin(), head.end(), head.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  size_t i = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (i == std::string::npos || head[i] != '<') return false;
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<p>", "<p ", "<div", "<h1", "<meta", "<title"}) {
    if (head.find(tag) != std::string::npos) return true;
  }
  return false;
}

// Plain text of unknown origin: accepted when it decodes as text, not when it is binary.
std::optional<std::string> plainText(std::string_view b) {
  if (text::isValidUtf8(b) && b.find('\0') == std::string_view::npos) return std::string(b);
  if (auto u16 = utf16Text(b)) return u16;
  for (unsigned char c : b) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return std::nullopt;
  }
  return decodeText(b);
}

// The most a plain-text manuscript can sensibly hold (a long novel is a few megabytes of
// text); documents, which carry pictures too, take kMaxManuscriptBytes.
constexpr std::uintmax_t kMaxTextBytes = 64u << 20;
constexpr size_t kLongestWordBytes = 20000;

}  // namespace

std::string decodeText(std::string_view bytes) {
  // NUL is valid UTF-8 but no text holds it: UTF-16 without a byte-order mark is full of them.
  bool le = true;
  if (text::isValidUtf8(bytes) && (bytes.find('\0') == std::string_view::npos || !plausibleUtf16(bytes, le))) {
    return std::string(bytes);
  }
  if (auto u16 = utf16Text(bytes)) return *u16;
  std::string out;
  if (text::convertToUtf8(bytes, "windows-1256", out)) return out;
  return text::sanitizeUtf8(bytes);
}

std::string readText(const fs::path& file) { return decodeText(readRegularFile(file, kMaxTextBytes)); }

std::string markdown(std::string_view text) { return readMarkdown(text).text; }

MarkdownText readMarkdown(std::string_view in, std::string_view fileStem) {
  // A byte-order mark (Notepad's) before the first heading would make it a line of text.
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  MarkdownOutline outline(frontMatterLines(in));
  MarkdownText out;
  out.text.reserve(in.size());
  size_t start = 0;
  while (true) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const size_t marker = headingMarker(line);
    std::string plain = markdownLine(line, marker);
    outline.add(line, marker, plain);
    out.text += plain;
    if (nl == std::string_view::npos) break;
    out.text += '\n';
    start = nl + 1;
  }
  out.shownTitle = outline.shownTitle(fileStem);
  return out;
}

namespace {

// The paragraphs of a document with their heading ranks (document_outline.h); a paragraph of
// any rank is a heading to the title block.
struct Outlined {
  std::vector<MarkedParagraph> paragraphs;
  std::vector<int> ranks;
};

Outlined outlined(const AttributedText& at) {
  const std::string& s = at.text;
  std::vector<Paragraph> paras = paragraphs(s);
  Outlined out;
  out.paragraphs.reserve(paras.size());
  std::vector<OutlineFacts> facts;
  facts.reserve(paras.size());
  for (const auto& p : paras) {
    std::string_view raw = std::string_view(s).substr(p.begin, p.end - p.begin);
    // The font of the first character that is not white space (a code line's indent has none).
    size_t first = p.begin;
    while (first < p.end && (s[first] == ' ' || s[first] == '\t')) ++first;
    const FontRun* f = at.fontAt(first < p.end ? first : p.begin);
    MarkedParagraph m{text::trimWhitespaceAndNewlines(raw), f ? f->size : 0, false, f && f->centred};
    OutlineFacts o;
    o.chars = m.text.empty() ? 0 : text::graphemeCount(m.text, 120);
    o.size = m.size;
    o.bold = f && f->bold;
    o.boxed = f && f->boxed;
    o.level = f ? f->level : 0;
    o.endsWithStop = !m.text.empty() && m.text.back() == '.';
    facts.push_back(o);
    out.paragraphs.push_back(std::move(m));
  }
  out.ranks = headingRanks(facts);
  for (size_t i = 0; i < out.ranks.size(); ++i) out.paragraphs[i].heading = out.ranks[i] > 0;
  return out;
}

// The paragraphs from `from` on as lines. The chapters' headings are marked "# "; a heading
// above them (a part) that leads straight to a chapter's heading goes before its title, unless
// it is the only one of its level (the book's title); a heading below them (a section, a
// subsection) is a line of its chapter.
std::string joined(const Outlined& doc, size_t from, std::string_view bookTitle = {}) {
  const std::vector<MarkedParagraph>& ps = doc.paragraphs;
  // A heading that repeats the book's title (a title page's) names the book and divides
  // nothing: it heads what follows it, as it is.
  const std::string named = text::lowercase(text::trimWhitespaceAndNewlines(bookTitle));
  auto namesTheBook = [&](size_t i) { return !named.empty() && doc.ranks[i] && text::lowercase(ps[i].text) == named; };
  std::vector<int> ranks;
  std::vector<size_t> chars;
  for (size_t i = from; i < ps.size(); ++i) {
    ranks.push_back(namesTheBook(i) ? 0 : doc.ranks[i]);
    chars.push_back(namesTheBook(i) ? 0 : ps[i].text.size());
  }
  const int chapter = chapterRank(ranks, chars);
  std::map<int, size_t> counts;
  for (int r : ranks) counts[r] += r > 0;
  std::string out;
  std::string above;  // a higher heading waiting for the chapter it leads to
  bool headed = false;  // a chapter's own heading has been marked
  bool first = true;
  auto line = [&](std::string_view prefix, std::string_view text) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    if (prefix.empty()) {
      appendTextLine(out, text);
    } else {
      out += text;
    }
  };
  for (size_t i = from; i < ps.size(); ++i) {
    const int rank = namesTheBook(i) ? -1 : doc.ranks[i];
    const std::string& text = ps[i].text;
    if (!above.empty() && !text.empty() && !(rank && rank <= chapter)) {
      line("# ", above);  // a heading of its own text (a part's foreword)
      above.clear();
    }
    if (rank < 0 && headed) {
      line("", text);  // a section named as the book, inside a chapter: it divides nothing
    } else if (rank < 0) {
      line("# ", text);
    } else if (rank == 0 || (chapter && rank > chapter)) {
      line("", text);
    } else if (chapter && rank < chapter && counts[rank] == 1 && above.empty()) {
      line("# ", text);  // the book's own title over its chapters
    } else if (chapter && rank < chapter) {
      above = above.empty() ? text : above + " \xE2\x80\x94 " + text;
    } else {
      line("# ", above.empty() ? text : above + " \xE2\x80\x94 " + text);
      above.clear();
      headed = true;
    }
  }
  if (!above.empty()) line("# ", above);
  return out;
}

// A document that opens with a line naming only its language ("Arabic, Standard" set as its
// Title) over its first heading: that heading shows the book's title, and the label is a line
// of the title page under it, narrated, never the title nor a heading of its own.
void labelUnderTitle(Outlined& doc) {
  std::vector<MarkedParagraph>& ps = doc.paragraphs;
  // A heading is such a label when it heads no text of its own, or is the only one of its rank
  // (a section named "English" over its text is a chapter).
  const auto label = [&](size_t i) {
    const int rank = doc.ranks[i];
    if (!notATitle(ps[i].text, {})) return false;
    if (rank <= 0 || std::count(doc.ranks.begin(), doc.ranks.end(), rank) == 1) return true;
    size_t next = i + 1;
    while (next < ps.size() && ps[next].text.empty()) ++next;
    return next < ps.size() && doc.ranks[next] > 0;
  };
  size_t at = 0;
  while (at < ps.size() && ps[at].text.empty()) ++at;
  size_t end = at;
  while (end < ps.size() && (ps[end].text.empty() || label(end))) ++end;
  if (end == at || end == ps.size() || doc.ranks[end] <= 0) return;
  for (size_t i = at; i < end; ++i) {
    doc.ranks[i] = 0;
    ps[i].heading = false;
  }
  const auto from = static_cast<std::ptrdiff_t>(at), to = static_cast<std::ptrdiff_t>(end);
  std::rotate(ps.begin() + from, ps.begin() + to, ps.begin() + to + 1);
  std::rotate(doc.ranks.begin() + from, doc.ranks.begin() + to, doc.ranks.begin() + to + 1);
}

}  // namespace

std::string markHeadings(const AttributedText& at) { return joined(outlined(at), 0); }

void appendTextLine(std::string& out, std::string_view line) {
  if (!line.empty() && (line[0] == '#' || line[0] == '\\')) out += '\\';
  out += line;
}

std::string escapedTextLines(std::string_view text, bool headingsMarked) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    if (headingsMarked && line.substr(0, 2) == "# ") {
      out += line;
    } else {
      appendTextLine(out, line);
    }
    if (nl < text.size()) out += '\n';
    start = nl + 1;
  }
  return out;
}

std::vector<OutlinedLine> outlinedLines(const AttributedText& at) {
  Outlined doc = outlined(at);
  std::vector<OutlinedLine> out;
  out.reserve(doc.paragraphs.size());
  for (size_t i = 0; i < doc.paragraphs.size(); ++i) out.push_back({std::move(doc.paragraphs[i].text), doc.ranks[i]});
  return out;
}

TitledText markHeadingsAndTitle(const AttributedText& at, std::string_view knownAuthor, std::string_view knownTitle,
                                std::string_view fileStem) {
  Outlined doc = outlined(at);
  labelUnderTitle(doc);
  const std::vector<MarkedParagraph>& ps = doc.paragraphs;
  TitledText r;
  auto block = findTitleBlock(ps, knownAuthor);
  if (block) {
    r.title = block->title;
    if (!block->author.empty()) r.author = block->author;
  }
  size_t from = block ? block->paragraphs : 0;
  // The blank paragraphs between the block and the text go with the block.
  while (block && from < ps.size() && ps[from].text.empty()) ++from;
  r.firstHeading = shownTitle(ps, doc.ranks, from, fileStem);
  const std::string chosen = r.title            ? *r.title
                             : fileStem.empty() ? std::string(knownTitle)
                                                : bookTitle(knownTitle, fileStem, r.firstHeading);
  r.text = joined(doc, from, chosen);
  return r;
}

DocumentReading readDocument(std::string_view bytes, const std::string& ext) {
  if (startsWith(bytes, "PK\x03\x04") || startsWith(bytes, std::string_view("PK\x05\x06", 4))) {
    if (ext == "odt") return readOdt(bytes);
    if (ext == "docx") return readDocx(bytes);
    // Unknown extension: let the archive's own parts decide.
    try {
      return readDocx(bytes);
    } catch (const ReadRefusal&) {
      throw;  // a Word document after all, refused for a reason of its own
    } catch (const DocumentError&) {
      return readOdt(bytes);
    }
  }
  if (startsWith(bytes, "{\\rtf")) return readRtf(bytes);
  if (startsWith(bytes, "bplist00")) return readWebArchive(bytes);
  if (ext == "docx" || ext == "odt") throw DocumentError("not a " + ext + " document (no zip archive)");
  if (ext == "rtf" || ext == "rtfd") throw DocumentError("not an RTF document");
  if (ext == "webarchive") throw DocumentError("not a web archive");
  if (ext == "doc" && startsWith(bytes, "\xD0\xCF\x11\xE0")) throw DocumentError("Word 97-2003 documents cannot be read");
  if (ext == "html" || ext == "htm" || looksLikeHtml(bytes)) return readHtml(bytes);
  auto plain = plainText(bytes);
  if (!plain) throw DocumentError("not a document this reader knows");
  DocumentReading r;
  r.body.text = std::move(*plain);
  return r;
}

namespace {

// The length of a white-space character (ASCII or one of Unicode's spaces) at p, else 0.
size_t spaceAt(std::string_view s, size_t p) {
  const unsigned char c = static_cast<unsigned char>(s[p]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  UChar32 cp = 0;
  int32_t i = static_cast<int32_t>(p);
  U8_NEXT(s.data(), i, static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)), cp);
  return cp >= 0 && (u_isUWhiteSpace(cp) || cp == 0xFEFF) ? static_cast<size_t>(i) - p : 0;
}

// The longest run of bytes without white space.
size_t longestWord(std::string_view s) {
  size_t longest = 0, run = 0;
  for (size_t p = 0; p < s.size();) {
    if (const size_t n = spaceAt(s, p)) {
      run = 0;
      p += n;
      continue;
    }
    longest = std::max(longest, ++run);
    ++p;
  }
  return longest;
}

// What the studio cannot narrate is refused at the import, with the reason, instead of
// becoming a book that stalls the window and whose lines every voice refuses: more text than
// a manuscript holds, or a "word" longer than the most a voice takes in one line (the fast
// voice's 20,000 bytes), which no cutting at sentences or words can make speakable.
void requireNarratable(const Json& manuscript) {
  auto chapters = manuscript.find("chapters");
  if (chapters == manuscript.end() || !chapters->is_array()) return;
  size_t total = 0;
  for (const Json& chapter : *chapters) {
    auto found = chapter.is_object() ? chapter.find("text") : chapter.end();
    if (!chapter.is_object() || found == chapter.end() || !found->is_string()) continue;
    const std::string& text = found->get_ref<const std::string&>();
    total += text.size();
    if (total > kMaxTextBytes)
      throw ReadRefusal("tooLarge", "more than " + std::to_string(kMaxTextBytes >> 20) + " MB of text");
    if (longestWord(text) > kLongestWordBytes)
      throw ReadRefusal("wordTooLong", "a run of more than " + std::to_string(kLongestWordBytes) +
                                           " bytes without a space");
  }
}

// A reading that left parts out and kept no text is no book with a warning but a refusal,
// for the reason the first part was left out (a title alone is not the manuscript).
void requireSomethingReadWhenPartsLeftOut(const Json& manuscript) {
  auto leftOut = manuscript.find("leftOut");
  if (leftOut == manuscript.end() || !leftOut->is_array() || leftOut->empty()) return;
  auto chapters = manuscript.find("chapters");
  if (chapters != manuscript.end() && chapters->is_array()) {
    for (const Json& chapter : *chapters) {
      auto found = chapter.is_object() ? chapter.find("text") : chapter.end();
      if (found != chapter.end() && found->is_string() &&
          !text::trimWhitespaceAndNewlines(found->get_ref<const std::string&>()).empty())
        return;
    }
  }
  const Json& first = leftOut->front();
  // Reasons that speak of a part ("missing" from the archive, "outside" it) say nothing true of
  // the whole file: it is unreadable.
  std::string reason = jsonString(first, "reason", "unreadable");
  if (reason != "tooLarge" && reason != "tooDeep" && reason != "link") reason = "unreadable";
  throw ReadRefusal(reason, "nothing could be read: " + jsonString(first, "part", "the text") + " was left out (" +
                                jsonString(first, "reason") + ")");
}

Json readAnyKind(const fs::path& given, const Scan::OcrControl& control, const fs::path& givenName);

}  // namespace

Json read(const fs::path& given) { return read(given, Scan::OcrControl{}); }

Json read(const fs::path& given, const Scan::OcrControl& control) { return read(given, control, given); }

Json read(const fs::path& given, const Scan::OcrControl& control, const fs::path& named) {
  Json manuscript = readAnyKind(given, control, named);
  requireNarratable(manuscript);
  requireSomethingReadWhenPartsLeftOut(manuscript);
  return manuscript;
}

namespace {

Json readAnyKind(const fs::path& given, const Scan::OcrControl& control, const fs::path& givenName) {
  // "Story.rtfd/" names the same file as "Story.rtfd"
  // The system reads a path only up to a NUL: "good.txt\0/../secret.txt" would read one file
  // and be named after another.
  if (given.native().find('\0') != std::string::npos || givenName.native().find('\0') != std::string::npos)
    throw std::system_error(EINVAL, std::generic_category(), "a path holding NUL");
  const fs::path file = given.has_filename() ? given : given.parent_path();
  const fs::path named = givenName.has_filename() ? givenName : givenName.parent_path();
  std::string ext = named.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  ext = text::lowercase(ext);
  const std::string fallbackTitle = named.stem().string();

  // A text or a document that holds nothing but white space (an empty file) is refused as one
  // that holds no text, not passed on as a book without lines. (Blank paper, a PDF's or a
  // photo's, is read as an empty text: a scanned book has blank pages.)
  auto result = [](const std::string& title, const std::string& author, std::string chapterText,
                   const std::vector<LeftOut>& leftOut = {}) {
    std::string_view body = chapterText;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // a byte-order mark
    if (leftOut.empty() && text::trimWhitespaceAndNewlines(body).empty())
      throw ReadRefusal("noText", "the file holds no text");
    if (!text::isValidUtf8(chapterText)) chapterText = text::sanitizeUtf8(chapterText);
    Json m{
        {"title", title}, {"author", author}, {"chapters", Json::array({Json{{"title", ""}, {"text", chapterText}}})}};
    if (!leftOut.empty()) m["leftOut"] = leftOutJson(leftOut);
    return m;
  };

  // A FIFO or a device is refused before any reader opens it: opening could block for ever.
  std::error_code typeEc;
  if (fs::is_other(fs::status(file, typeEc))) requireRegularFile(file);

  if (ext == "epub") return epub(file, fallbackTitle);
  if (ext == "pdf") return readPdf(file, fallbackTitle, control);
  if (std::find(Scan::imageExts.begin(), Scan::imageExts.end(), ext) != Scan::imageExts.end()) {
    return readPagePhoto(file, fallbackTitle, control);
  }
  if (ext == "txt" || ext == "text" || ext == "md" || ext == "markdown") {
    // An executable renamed to .txt is refused like binary content of unknown kind.
    auto text = plainText(readRegularFile(file, kMaxTextBytes));
    if (!text) throw DocumentError("not a text file: its content is binary");
    if (ext[0] != 'm') return result(fallbackTitle, "", std::move(*text));
    // Its title as a document's is chosen: the heading it shows first, where that names a book.
    MarkdownText md = readMarkdown(*text, fallbackTitle);
    return result(bookTitle("", fallbackTitle, md.shownTitle), "", std::move(md.text));
  }

  // An RTFD document is a folder holding its text as "TXT.rtf".
  fs::path source = file;
  std::error_code ec;
  if (fs::is_directory(file, ec)) source = file / "TXT.rtf";
  const std::string bytes = readManuscriptFile(source);
  // A file without an extension (README, NOTES) is plain text, as a ".txt" file is, unless its
  // bytes open a document package (a Word or OpenDocument archive, RTF, a web archive).
  if (ext.empty() && !opensAsDocumentPackage(bytes)) {
    auto text = plainText(bytes);
    if (!text) throw DocumentError("not a text file: its content is binary");
    return result(fallbackTitle, "", std::move(*text));
  }
  DocumentReading doc = readDocument(bytes, ext);
  // The title and author printed at the head of the text are what a reader sees; a document's
  // properties are often left from a template or another draft.
  // Else the title the document's properties give, unless it names no book (a file's or a
  // language's name, "Untitled"), then the title it shows first, then the file's name.
  TitledText marked = markHeadingsAndTitle(doc.body, doc.author.value_or(""), doc.title.value_or(""), fallbackTitle);
  std::string title =
      marked.title ? *marked.title : bookTitle(doc.title.value_or(""), fallbackTitle, marked.firstHeading);
  std::string author = marked.author ? *marked.author : doc.author.value_or("");
  return result(title, author, std::move(marked.text), doc.leftOut);
}

}  // namespace

}  // namespace ov::Manuscript
