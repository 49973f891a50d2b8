// Rich Text Format: a tokenizer and a group-state machine that keeps the body text with its
// font size (\fs, \afs), weight (\b, \ab) and centring (\qc), decodes \'hh through the code page of the
// font or document and \uN as Unicode, skips destinations that hold no body text, and reads
// \title and \author from the info group.
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "document_readers.h"
#include "read_failure.h"
#include "unicode_text.h"

namespace ov {

namespace {

constexpr size_t kMaxGroupDepth = 4096;

// Where a group's text goes. Info itself keeps nothing: it drops loose text and lets \title and
// \author switch to the two destinations that collect.
enum class Dest { Text, Skip, FontTable, Info, Title, Author };

struct State {
  int fs = 24;  // half-points: RTF's default is 12 pt
  bool b = false;
  int afs = -1;  // associated (right-to-left) size, -1 unset
  int ab = -1;
  bool centred = false;  // \qc until \pard or another alignment
  int font = -1;
  int uc = 1;
  Dest dest = Dest::Text;
  bool groupStart = true;  // no control word or text seen yet in this group
  bool starred = false;    // the group began with \*
};

// Matches the whole word, case included. Nested groups inherit Skip, so one match silences
// everything down to the closing brace. "fldinst" is listed but "fldrslt" is not, so a field's
// instruction goes while its visible result stays.
bool isSkippedDestination(const std::string& w) {
  static const char* const names[] = {
      "colortbl", "stylesheet", "pict", "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr",
      "footerf", "footnote", "annotation", "object", "themedata", "colorschememapping", "datastore", "latentstyles",
      "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator", "xmlnstbl", "mmathPr", "fldinst", "pntext",
      "pntxta", "pntxtb", "listtext", "bkmkstart", "bkmkend", "shp", "nonshppict", "shppict", "atnid", "atnauthor",
      "private", "filetbl", "xe", "tc", "txe", "template", "docvar", "pgdsctbl", "expandedcolortbl", "ftnsep",
      "ftnsepc", "ftncn", "aftnsep", "aftnsepc", "aftncn", "userprops", "wgrffmtfilter", "operator", "company"};
  for (const char* n : names) {
    if (w == n) return true;
  }
  return false;
}

// ICU converter name for a Windows font character set number.
const char* charsetCodePage(int charset) {
  switch (charset) {
    case 0: return "windows-1252";
    case 77: return "macintosh";
    case 128: return "Shift_JIS";
    case 129: return "windows-949";
    case 134: return "GBK";
    case 136: return "Big5";
    case 161: return "windows-1253";
    case 162: return "windows-1254";
    case 163: return "windows-1258";
    case 177: return "windows-1255";
    case 178: return "windows-1256";
    case 186: return "windows-1257";
    case 204: return "windows-1251";
    case 222: return "windows-874";
    case 238: return "windows-1250";
    default: return nullptr;
  }
}

// Unlisted numbers are taken as Windows code pages, so 1251 gives "windows-1251". A name ICU does
// not know is caught in flushBytes.
std::string codePageName(int cp) {
  switch (cp) {
    case 10000: return "macintosh";
    case 437: return "ibm-437";
    case 850: return "ibm-850";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "windows-949";
    case 950: return "Big5";
    case 65001: return "UTF-8";
    default: return "windows-" + std::to_string(cp);
  }
}

class RtfParser {
 public:
  explicit RtfParser(std::string_view in) : in_(in) {}

  DocumentReading parse() {
    if (in_.substr(0, 5) != "{\\rtf") throw DocumentError("not an RTF document");
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '{') {
        // Flushed before the push, while the top state is still the one the text was written
        // under.
        flush();
        ++pos_;
        if (stack_.size() >= kMaxGroupDepth) throw ReadRefusal("tooDeep", "RTF groups nested too deeply");
        State next = stack_.empty() ? State{} : stack_.back();
        next.groupStart = true;
        next.starred = false;
        stack_.push_back(next);
        skip_ = 0;
      } else if (c == '}') {
        flush();
        ++pos_;
        if (stack_.empty()) break;
        State closed = stack_.back();
        stack_.pop_back();
        // An entry such as {\f1\fcharset204 Name;} has ended; closing the table's own group does
        // not count, as its parent is no font table.
        if (closed.dest == Dest::FontTable && !stack_.empty() && stack_.back().dest == Dest::FontTable) {
          closeFontEntry();
        }
        if (stack_.empty()) break;  // the document's outer group is closed
        skip_ = 0;
      } else if (c == '\\') {
        controlSequence();
      } else if (c == '\r' || c == '\n') {
        // Raw line ends are only layout in RTF. They neither flush nor use up skip_, so a two-byte
        // character wrapped across lines still decodes whole.
        ++pos_;
      } else {
        ++pos_;
        if (stack_.empty()) continue;
        if (c == '\t') {
          flush();
          emitUtf8("\t");
        } else {
          textByte(c);
        }
      }
    }
    // A file cut off before its last brace still gives the text read so far, since its group is
    // still on the stack.
    flush();
    DocumentReading r;
    r.body = out_.finish();
    // Set only when \title was seen, so an empty title stays distinct from none.
    if (haveTitle_) r.title = text::trimWhitespaceAndNewlines(title_);
    if (haveAuthor_) r.author = text::trimWhitespaceAndNewlines(author_);
    return r;
  }

 private:
  State& st() { return stack_.back(); }

  // Takes one character of text, plain, escaped or from \'hh. Bytes are collected rather than
  // decoded singly because a character may need two: \'82\'a0 in Shift_JIS is the single character
  // U+3042.
  void textByte(char c) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    st().groupStart = false;
    if (st().dest == Dest::FontTable) {
      if (c == ';') closeFontEntry();
      return;
    }
    if (st().dest == Dest::Skip || st().dest == Dest::Info) return;
    // At most one of the two buffers holds anything: each is flushed before the other grows, which
    // keeps the text in order.
    if (!pendingUnits_.empty()) flushUnits();
    pendingBytes_ += c;
  }

  void controlSequence() {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t start = pos_;
      while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_])) && pos_ - start < 32) ++pos_;
      std::string word(in_.substr(start, pos_ - start));
      bool hasParam = false;
      long param = 0;
      bool negative = false;
      if (pos_ < in_.size() && in_[pos_] == '-') {
        negative = true;
        ++pos_;
      }
      size_t digits = 0;
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) {
        // Only the first ten digits count; the rest are still consumed, so that they do not turn
        // into text.
        if (digits < 10) param = param * 10 + (in_[pos_] - '0');
        ++digits;
        ++pos_;
      }
      hasParam = digits > 0;
      if (negative) param = -param;
      // One space ends a control word and belongs to it; a second one is text.
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
      if (!stack_.empty()) word_(word, hasParam, param);
      return;
    }
    ++pos_;
    if (stack_.empty()) return;
    switch (c) {
      case '\'': {
        int value = 0;
        int got = 0;
        while (got < 2 && pos_ < in_.size() && std::isxdigit(static_cast<unsigned char>(in_[pos_]))) {
          char h = in_[pos_++];
          // For \'e9 this gives 14 * 16 + 9 = 233. The whole escape counts as one character
          // against skip_.
          value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
          ++got;
        }
        if (got) textByte(static_cast<char>(value));
        break;
      }
      case '*':
        // groupStart stays true, so the control word after \* is still seen as the group's first.
        st().starred = true;
        break;
      case '\\':
      case '{':
      case '}':
        textByte(c);
        break;
      case '~':
        symbol("\u00A0");
        break;
      case '_':
        symbol("\u2011");
        break;
      case '\n':
      case '\r':
        word_("par", false, 0);
        break;
      default:
        break;  // \- optional hyphen, \: and \| index and formula marks
    }
  }

  void symbol(const char* utf8) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    flush();
    emitUtf8(utf8);
  }

  // Applies one control word to the top state. The order of the checks matters: \bin and Skip come
  // before the fallback count, and the flush comes before anything that alters font, style or
  // destination.
  void word_(const std::string& w, bool hasParam, long param) {
    State& s = st();
    bool first = s.groupStart;
    s.groupStart = false;
    if (first && s.starred && w != "title" && w != "author" && w != "bin") {
      s.dest = Dest::Skip;  // an ignorable destination this reader does not know
      return;
    }
    // Handled even in skipped groups, such as pictures: a brace byte inside the data would
    // otherwise open or close a group.
    if (w == "bin") {
      // binary data: skip its bytes whatever they are
      size_t n = hasParam && param > 0 ? static_cast<size_t>(param) : 0;
      pos_ = std::min(in_.size(), pos_ + n);
      return;
    }
    if (s.dest == Dest::Skip) return;
    if (skip_ > 0 && w != "u") {
      --skip_;
      return;
    }
    if (w == "u") {
      // \u values stay pending, so the two halves of a surrogate pair meet
      if (hasParam) unicodeChar(param);
      return;
    }
    flush();
    if (w == "fonttbl") {
      s.dest = Dest::FontTable;
    } else if (w == "info") {
      s.dest = Dest::Info;
    } else if (w == "title" && (s.dest == Dest::Info || first)) {
      s.dest = Dest::Title;
      haveTitle_ = true;
      title_.clear();
    } else if (w == "author" && (s.dest == Dest::Info || first)) {
      s.dest = Dest::Author;
      haveAuthor_ = true;
      author_.clear();
    } else if (isSkippedDestination(w)) {
      s.dest = Dest::Skip;
    } else if (s.dest == Dest::FontTable) {
      // In the font table \f names the entry being described and leaves the state's own font
      // alone; the following \fcharset and \cpg are filed under that number.
      if (w == "f" && hasParam) fontNumber_ = static_cast<int>(param);
      if (w == "fcharset" && hasParam) fontCharset_[fontNumber_] = static_cast<int>(param);
      if (w == "cpg" && hasParam) fontCodePage_[fontNumber_] = static_cast<int>(param);
    } else if (w == "ansicpg" && hasParam) {
      codePage_ = static_cast<int>(param);
    } else if (w == "mac") {
      codePage_ = 10000;
    } else if (w == "pc") {
      codePage_ = 437;
    } else if (w == "pca") {
      codePage_ = 850;
    } else if (w == "uc" && hasParam) {
      // Held to 0 to 10, so a wild count cannot swallow long stretches of text.
      s.uc = static_cast<int>(std::max(0L, std::min(param, 10L)));
    } else if (w == "par" || w == "sect" || w == "cell" || w == "nestcell") {
      if (s.dest == Dest::Text) out_.paragraphBreak();
    } else if (w == "line") {
      if (s.dest == Dest::Text) out_.appendUnstyled("\n");
    } else if (w == "tab") {
      emitUtf8("\t");
    } else if (w == "emdash") {
      emitUtf8("\u2014");
    } else if (w == "endash") {
      emitUtf8("\u2013");
    } else if (w == "lquote") {
      emitUtf8("\u2018");
    } else if (w == "rquote") {
      emitUtf8("\u2019");
    } else if (w == "ldblquote") {
      emitUtf8("\u201C");
    } else if (w == "rdblquote") {
      emitUtf8("\u201D");
    } else if (w == "bullet") {
      emitUtf8("\u2022");
    } else if (w == "qc") {
      s.centred = true;
    } else if (w == "pard" || w == "ql" || w == "qr" || w == "qj" || w == "qd") {
      s.centred = false;
    } else if (w == "plain") {
      s.fs = 24;
      s.b = false;
      s.afs = -1;
      s.ab = -1;
    } else if (w == "b") {
      // \b and \b1 switch bold on, \b0 off.
      s.b = !hasParam || param != 0;
    } else if (w == "ab") {
      s.ab = (!hasParam || param != 0) ? 1 : 0;
    } else if (w == "fs" && hasParam && param > 0 && param < 20000) {
      s.fs = static_cast<int>(param);
    } else if (w == "afs" && hasParam && param > 0 && param < 20000) {
      s.afs = static_cast<int>(param);
    } else if (w == "f" && hasParam) {
      s.font = static_cast<int>(param);
    }
  }

  void closeFontEntry() { fontNumber_ = -1; }

  void unicodeChar(long value) {
    if (value < 0) value += 65536;
    if (value < 0 || value > 0xFFFF) value = 0xFFFD;
    if (!pendingBytes_.empty()) flushBytes();
    pendingUnits_ += static_cast<char16_t>(value);
    skip_ = st().uc;
  }

  // The font's \cpg wins, then its \fcharset, then the document's code page. Character sets 0 and
  // 1, and those charsetCodePage does not know, fall through to the document's.
  std::string currentCharset() const {
    int font = stack_.empty() ? -1 : stack_.back().font;
    if (auto it = fontCodePage_.find(font); it != fontCodePage_.end() && it->second > 0) return codePageName(it->second);
    if (auto it = fontCharset_.find(font); it != fontCharset_.end()) {
      if (it->second != 0 && it->second != 1) {
        if (const char* cs = charsetCodePage(it->second)) return cs;
      }
    }
    return codePageName(codePage_);
  }

  void flushBytes() {
    if (pendingBytes_.empty()) return;
    std::string charset = currentCharset();
    icu::UnicodeString u(pendingBytes_.data(), static_cast<int32_t>(pendingBytes_.size()), charset.c_str());
    // ICU gives a bogus string when it cannot open the named converter; windows-1252 then stands
    // in, so the text is not lost.
    if (u.isBogus()) u = icu::UnicodeString(pendingBytes_.data(), static_cast<int32_t>(pendingBytes_.size()), "windows-1252");
    std::string utf8;
    u.toUTF8String(utf8);
    pendingBytes_.clear();
    emitUtf8(utf8);
  }

  void flushUnits() {
    if (pendingUnits_.empty()) return;
    std::string utf8;
    if (!text::utf16ToUtf8(pendingUnits_, utf8)) {
      utf8.clear();
      // When the units do not convert as a whole, they are converted one by one, and each
      // surrogate becomes U+FFFD.
      for (char16_t u : pendingUnits_) text::appendUtf8(utf8, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    pendingUnits_.clear();
    emitUtf8(utf8);
  }

  void flush() {
    flushBytes();
    flushUnits();
  }

  void emitUtf8(const std::string& utf8) {
    if (stack_.empty()) return;
    const State& s = stack_.back();
    switch (s.dest) {
      case Dest::Text: {
        // RTF counts in half-points, so \fs24 gives 12.0. The right-to-left size and weight are
        // passed on only when set, since -1 means the document gave none.
        RunStyle style{s.fs / 2.0, s.b, std::nullopt, std::nullopt, s.centred};
        if (s.afs > 0) style.csSize = s.afs / 2.0;
        if (s.ab >= 0) style.csBold = s.ab == 1;
        out_.append(utf8, style);
        break;
      }
      case Dest::Title:
        // Checked before appending, so the last piece may carry the title past 4096 bytes; later
        // pieces are dropped.
        if (title_.size() < 4096) title_ += utf8;
        break;
      case Dest::Author:
        if (author_.size() < 4096) author_ += utf8;
        break;
      default:
        break;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<State> stack_;
  int skip_ = 0;  // characters still to skip after \uN
  std::string pendingBytes_;
  std::u16string pendingUnits_;
  int codePage_ = 1252;
  // The font table entry being read, -1 between entries.
  int fontNumber_ = -1;
  std::map<int, int> fontCharset_, fontCodePage_;
  AttributedBuilder out_;
  std::string title_, author_;
  bool haveTitle_ = false, haveAuthor_ = false;
};

}  // namespace

DocumentReading readRtf(std::string_view bytes) { return RtfParser(bytes).parse(); }

}  // namespace ov
