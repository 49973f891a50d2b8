#include "manuscript.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_globals.h"
#include "audio/audio_err.h"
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
std::string markdownLine(std::string_view line) {
  if (size_t marker = headingMarker(line)) return "# " + std::string(line.substr(marker));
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

std::string markdown(std::string_view textIn) {
  std::string out;
  out.reserve(textIn.size());
  size_t start = 0;
  while (true) {
    size_t nl = textIn.find('\n', start);
    std::string_view line = textIn.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += markdownLine(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

// The paragraphs of a document with their headings: a short paragraph set 1.2 times the
// median size or more, or a short bold one that ends without a full stop.
std::vector<MarkedParagraph> markedParagraphs(const AttributedText& at) {
  const std::string& s = at.text;
  std::vector<Paragraph> paras = paragraphs(s);
  std::vector<MarkedParagraph> out;
  out.reserve(paras.size());
  std::vector<double> sizes;
  std::vector<bool> bold;
  for (const auto& p : paras) {
    const FontRun* f = at.fontAt(p.begin);
    MarkedParagraph m{text::trimWhitespaceAndNewlines(std::string_view(s).substr(p.begin, p.end - p.begin)),
                      f ? f->size : 0, false, f && f->centred};
    if (!m.text.empty()) sizes.push_back(m.size);
    bold.push_back(f && f->bold);
    out.push_back(std::move(m));
  }
  double median = 0;
  if (!sizes.empty()) {
    std::sort(sizes.begin(), sizes.end());
    median = sizes[sizes.size() / 2];
  }
  for (size_t i = 0; i < out.size(); ++i) {
    MarkedParagraph& p = out[i];
    if (p.text.empty()) continue;
    size_t chars = text::graphemeCount(p.text, 120);
    if (chars <= 119) {
      bool larger = median > 0 && p.size >= 1.2 * median;
      bool boldLine = bold[i] && chars <= 59 && p.text.back() != '.';
      p.heading = larger || boldLine;
    }
  }
  return out;
}

// The paragraphs from `from` on as lines, headings marked "# ".
std::string joined(const std::vector<MarkedParagraph>& ps, size_t from) {
  std::string out;
  for (size_t i = from; i < ps.size(); ++i) {
    if (i > from) out += '\n';
    if (ps[i].heading) out += "# ";
    out += ps[i].text;
  }
  return out;
}

}  // namespace

std::string markHeadings(const AttributedText& at) { return joined(markedParagraphs(at), 0); }

TitledText markHeadingsAndTitle(const AttributedText& at, std::string_view knownAuthor) {
  std::vector<MarkedParagraph> ps = markedParagraphs(at);
  TitledText r;
  auto block = findTitleBlock(ps, knownAuthor);
  if (block) {
    r.title = block->title;
    if (!block->author.empty()) r.author = block->author;
  }
  size_t from = block ? block->paragraphs : 0;
  // The blank paragraphs between the block and the text go with the block.
  while (block && from < ps.size() && ps[from].text.empty()) ++from;
  r.text = joined(ps, from);
  return r;
}

DocumentReading readDocument(std::string_view bytes, const std::string& ext) {
  if (startsWith(bytes, "PK\x03\x04") || startsWith(bytes, std::string_view("PK\x05\x06", 4))) {
    if (ext == "odt") return readOdt(bytes);
    if (ext == "docx") return readDocx(bytes);
    // Unknown extension: let the archive's own parts decide.
    try {
      return readDocx(bytes);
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

Json readAnyKind(const fs::path& given, const Scan::OcrControl& control, const fs::path& givenName);

}  // namespace

Json read(const fs::path& given) { return read(given, Scan::OcrControl{}); }

Json read(const fs::path& given, const Scan::OcrControl& control) { return read(given, control, given); }

Json read(const fs::path& given, const Scan::OcrControl& control, const fs::path& named) {
  Json manuscript = readAnyKind(given, control, named);
  requireNarratable(manuscript);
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

  auto result = [](const std::string& title, const std::string& author, std::string chapterText) {
    if (!text::isValidUtf8(chapterText)) chapterText = text::sanitizeUtf8(chapterText);
    return Json{{"title", title}, {"author", author}, {"chapters", Json::array({Json{{"title", ""}, {"text", chapterText}}})}};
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
    return result(fallbackTitle, "", ext[0] == 'm' ? markdown(*text) : std::move(*text));
  }

  // An RTFD document is a folder holding its text as "TXT.rtf".
  fs::path source = file;
  std::error_code ec;
  if (fs::is_directory(file, ec)) source = file / "TXT.rtf";
  DocumentReading doc = readDocument(readManuscriptFile(source), ext);
  // The title and author printed at the head of the text are what a reader sees; a document's
  // properties are often left from a template or another draft.
  TitledText marked = markHeadingsAndTitle(doc.body, doc.author.value_or(""));
  std::string title = marked.title ? *marked.title : doc.title && !doc.title->empty() ? *doc.title : fallbackTitle;
  std::string author = marked.author ? *marked.author : doc.author.value_or("");
  return result(title, author, std::move(marked.text));
}

}  // namespace

}  // namespace ov::Manuscript
