// The EPUB reader works on the archive in memory (no unpacking to disk) and parses the
// container and package documents with a handful of regular expressions, not an XML parser;
// the spine documents become text through the HTML reader.
#include "epub_reader.h"

#include <map>
#include <optional>
#include <vector>

#include "audio/audio_err.h"
#include "character_references.h"
#include "document_outline.h"
#include "document_readers.h"
#include "platform/files.h"
#include "read_failure.h"
#include "timed_regex.h"
#include "unicode_text.h"
#include "zip_reader.h"

namespace ov::Manuscript {

namespace {

// All members of one book together; a few spine entries naming one huge member must not
// multiply it in memory.
constexpr size_t kMaxBookBytes = 512u << 20;
constexpr std::chrono::milliseconds kSearchTime{20000};
// Shorter documents (covers, title pages, separators) are no chapters.
constexpr size_t kMinChapterChars = 40;

struct Patterns {
  TimedRegex packagePath{R"re(full-path="([^"]+)")re"};
  TimedRegex title{R"re(<dc:title[^>]*>[^<]*</dc:title>)re"};
  TimedRegex author{R"re(<dc:creator[^>]*>[^<]*</dc:creator>)re"};
  TimedRegex item{R"re(<item\b[^>]*>)re"};
  TimedRegex itemref{R"re(<itemref\b[^>]*idref="([^"]+)")re"};
  TimedRegex heading{R"re(<h[1-3][^>]*>[\s\S]*?</h[1-3]>)re"};
  TimedRegex tag{R"re(<[^>]+>)re"};
  TimedRegex id{R"re(id="[^"]*")re"};
  TimedRegex href{R"re(href="[^"]*")re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

icu::UnicodeString slice(const icu::UnicodeString& s, int32_t start, int32_t end) {
  return s.tempSubString(start, end - start);
}

// The first match with its tags removed, trimmed; none without a match.
std::optional<std::string> first(const TimedRegex& pattern, const icu::UnicodeString& text, RegexBudget& budget) {
  auto m = pattern.first(text, budget);
  if (!m) return std::nullopt;
  icu::UnicodeString bare = patterns().tag.replaceAll(slice(text, m->start, m->end), icu::UnicodeString(), budget);
  return text::trimWhitespaceAndNewlines(utf8(bare));
}

// The value between the first two quotation marks of the attribute's match.
std::optional<std::string> attr(const TimedRegex& pattern, const icu::UnicodeString& tag, RegexBudget& budget) {
  auto m = pattern.first(tag, budget);
  if (!m) return std::nullopt;
  std::string match = utf8(slice(tag, m->start, m->end));
  size_t open = match.find('"');
  size_t close = open == std::string::npos ? std::string::npos : match.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return match.substr(open + 1, close - open - 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded, or none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string utf8Text(const std::string& bytes, const char* what) {
  if (!text::isValidUtf8(bytes)) throw DocumentError(std::string(what) + " is not UTF-8 text");
  return bytes;
}

// A document of the book's spine: its first heading (h1 to h3) and its lines.
struct SpineDocument {
  std::string heading;
  std::vector<OutlinedLine> lines;
};

bool enoughText(const std::string& text) { return text::graphemeCount(text, kMinChapterChars) >= kMinChapterChars; }

// A chapter's text: its lines, the document's own ones escaped, empty ones left out.
void addLine(std::string& text, const std::string& line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  appendTextLine(text, line);
}

// Each document of the spine is a chapter, titled by its first heading, which its text no
// longer holds; the headings in its text are lines of it.
Json chapterPerDocument(const std::vector<SpineDocument>& documents) {
  Json chapters = Json::array();
  for (const SpineDocument& d : documents) {
    size_t from = 0;
    while (from < d.lines.size() && d.lines[from].text.empty()) ++from;
    std::string body;
    if (!d.heading.empty() && from < d.lines.size() && d.lines[from].text.rfind(d.heading, 0) == 0) {
      addLine(body, text::trimWhitespaceAndNewlines(d.lines[from++].text.substr(d.heading.size())));
    }
    for (size_t i = from; i < d.lines.size(); ++i) addLine(body, d.lines[i].text);
    if (enoughText(body)) chapters.push_back(Json{{"title", d.heading}, {"text", body}});
  }
  return chapters;
}

// The book's chapters: where the headings of the book's documents have a level that divides
// it (document_outline.h), a chapter begins at each heading of that level, whichever document
// it stands in (a book of one document, or one whose chapters are cut into several); a part's
// heading goes before its first chapter's title; the documents before the first chapter and the
// text of a part before its first chapter are chapters of their own. Otherwise each document is
// a chapter. A chapter without a heading of its own and with less text than kMinChapterChars
// (a cover, a title page) is none.
Json chaptersOf(std::vector<SpineDocument> documents, const std::string& bookTitle) {
  // A heading that repeats the book's title (its title page, a converter's heading over a book
  // whose chapters are lower headings) names the book: it divides nothing and is no chapter's.
  const std::string named = text::lowercase(bookTitle);
  std::vector<int> ranks;
  std::vector<size_t> chars;
  for (SpineDocument& d : documents) {
    std::erase_if(d.lines, [&](const OutlinedLine& l) { return l.rank && text::lowercase(l.text) == named; });
    for (const OutlinedLine& l : d.lines) {
      ranks.push_back(l.rank);
      chars.push_back(l.text.size());
    }
  }
  const int level = chapterRank(ranks, chars);
  if (!level) return chapterPerDocument(documents);
  Json chapters = Json::array();
  std::string title, text, above;
  bool open = false, headed = false;
  auto close = [&] {
    if (open && (headed || enoughText(text))) chapters.push_back(Json{{"title", title}, {"text", text}});
    open = headed = false;
    title.clear();
    text.clear();
  };
  auto begin = [&](std::string heading) {
    close();
    headed = !heading.empty();
    title = above.empty() ? std::move(heading) : heading.empty() ? above : above + " \xE2\x80\x94 " + heading;
    above.clear();
    open = true;
  };
  for (const SpineDocument& d : documents) {
    // A document before the first chapter (a title page, a foreword) stands alone.
    if (open && title.empty() && chapters.empty()) close();
    for (const OutlinedLine& l : d.lines) {
      if (l.text.empty()) continue;
      if (l.rank == level) {
        begin(l.text);
      } else if (l.rank && l.rank < level) {
        // A part's title, or the book's own on its title page.
        close();
        above = above.empty() ? l.text : above + " \xE2\x80\x94 " + l.text;
      } else {
        if (!open || !above.empty()) begin(std::string());
        addLine(text, l.text);
      }
    }
  }
  close();
  return chapters;
}

}  // namespace

std::string resolveMember(std::string_view folder, std::string_view href) {
  if (href.empty() || href[0] == '/' || href[0] == '\\') return {};
  std::string joined = std::string(folder) + std::string(href);
  if (joined.find('\\') != std::string::npos || joined.find('\0') != std::string::npos) return {};
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(pos, slash - pos);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

Json epubFromBytes(std::string_view bytes, const std::string& fallbackTitle) {
  std::optional<ZipReader> zip;
  try {
    zip.emplace(bytes);
  } catch (const DocumentError&) {
    throw AudioErr::read();
  }
  const Patterns& p = patterns();
  RegexBudget budget(kSearchTime);
  size_t budgetBytes = kMaxBookBytes;
  auto member = [&](const std::string& name) -> std::optional<std::string> {
    auto b = zip->read(name, std::min(budgetBytes, ZipReader::kDefaultLimit));
    if (b) budgetBytes -= b->size();
    return b;
  };

  auto container = member("META-INF/container.xml");
  if (!container) throw DocumentError("the book has no META-INF/container.xml");
  const icu::UnicodeString containerText = utf16(utf8Text(*container, "META-INF/container.xml"));
  auto located = p.packagePath.first(containerText, budget);
  if (!located) throw AudioErr::read();
  std::string packagePath = utf8(slice(containerText, located->groups[0].first, located->groups[0].second));
  const std::string packageMember = resolveMember("", packagePath);
  if (packageMember.empty()) throw DocumentError("the package document lies outside the book");
  auto package = member(packageMember);
  if (!package) throw DocumentError("the book has no package document " + packageMember);
  const icu::UnicodeString opf = utf16(utf8Text(*package, "the package document"));

  // The package document is read as text: its fields still hold their character references.
  const std::string title = text::decodeCharacterReferences(first(p.title, opf, budget).value_or(fallbackTitle));
  const std::string author = text::decodeCharacterReferences(first(p.author, opf, budget).value_or(""));

  std::map<std::string, std::string> manifest;
  for (const auto& m : p.item.all(opf, budget)) {
    const icu::UnicodeString tag = slice(opf, m.start, m.end);
    auto id = attr(p.id, tag, budget);
    auto href = attr(p.href, tag, budget);
    if (!id || !href) continue;
    manifest[*id] = percentDecoded(*href).value_or(*href);
  }

  const size_t slash = packageMember.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : packageMember.substr(0, slash + 1);
  std::vector<SpineDocument> documents;
  // Spine documents that could not be read are left out by name, never in silence.
  std::vector<LeftOut> leftOut;
  for (const auto& m : p.itemref.all(opf, budget)) {
    const std::string idref = utf8(slice(opf, m.groups[0].first, m.groups[0].second));
    auto it = manifest.find(idref);
    if (it == manifest.end()) continue;
    const std::string where = resolveMember(folder, it->second);
    if (where.empty()) {  // absolute or outside the book: nothing is read
      leftOut.push_back({text::sanitizeUtf8(it->second), "outside"});
      continue;
    }
    std::optional<std::string> doc;
    try {
      doc = member(where);
    } catch (const DocumentError& e) {
      // A damaged or oversized document is left out; the book as a whole has its own limit.
      if (budgetBytes < ZipReader::kDefaultLimit)
        throw ReadRefusal("tooLarge", "the book unpacks to more than " + std::to_string(kMaxBookBytes >> 20) + " MB");
      const auto* refusal = dynamic_cast<const ReadRefusal*>(&e);
      leftOut.push_back({where, refusal ? refusal->reason() : "damaged"});
      continue;
    }
    if (!doc) {
      leftOut.push_back({where, "missing"});
      continue;
    }
    const icu::UnicodeString source = utf16(text::sanitizeUtf8(*doc));
    SpineDocument d;
    if (auto h = p.heading.first(source, budget)) {
      icu::UnicodeString bare = p.tag.replaceAll(slice(source, h->start, h->end), icu::UnicodeString(), budget);
      d.heading = text::decodeCharacterReferences(text::trimWhitespaceAndNewlines(utf8(bare)));
    }
    try {
      DocumentReading reading = readHtml(*doc, "UTF-8");
      d.lines = outlinedLines(reading.body);
      for (const LeftOut& part : reading.leftOut) leftOut.push_back({where, part.reason});
    } catch (const DocumentError&) {
      leftOut.push_back({where, "damaged"});
      continue;
    }
    documents.push_back(std::move(d));
  }
  Json book{{"title", title}, {"author", author}, {"chapters", chaptersOf(documents, title)}};
  if (!leftOut.empty()) book["leftOut"] = leftOutJson(leftOut);
  return book;
}

Json epub(const std::filesystem::path& file, const std::string& fallbackTitle) {
  return epubFromBytes(readManuscriptFile(file), fallbackTitle);
}

}  // namespace ov::Manuscript
