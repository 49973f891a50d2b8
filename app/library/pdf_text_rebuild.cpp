/*
 * Turns positioned PDF glyphs into plain UTF-8 text in separate steps that share no mutable state.
 * readingOrder sorts the runs of a page by cutting it recursively at empty bands, and pageLines
 * compares glyph boxes with the page's median height to decide where lines and paragraphs break.
 * unwrapPDF works on text alone: it holds one open paragraph and, for each further line, either
 * closes it or joins the line on, asking titleish whether a line stands by itself. Its blank-line
 * test fits the "\n\n" that pageLines writes between paragraphs.
 */
#include "pdf_text_rebuild.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "title_block.h"
#include "unicode_text.h"

namespace ov::Manuscript {

namespace {

// --- Page lines ---

// Median height of up to 400 glyph boxes spread evenly over the page; tiny boxes (rules,
// dots, zero-size marks) do not count.
double medianGlyphHeight(const std::vector<GlyphBox>& glyphs) {
  const size_t n = glyphs.size();
  const size_t step = std::max<size_t>(n / 400, 1);
  std::vector<double> heights;
  for (size_t i = 0; i < n && heights.size() < 400; i += step) {
    double h = glyphs[i].height();
    if (h > 2.0) heights.push_back(h);
  }
  // With no usable box the height falls back to 10, so the thresholds pageLines multiplies from it
  // stay above zero.
  if (heights.empty()) return 10.0;
  std::sort(heights.begin(), heights.end());
  return heights[heights.size() / 2];
}

bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r'; }

// Letters (marks included) and decimal digits anchor the line geometry.
bool isLetterOrDigit(char32_t c) {
  // u_isalpha covers letter categories and leaves out combining marks, so vowel signs stored as
  // separate characters need the category test below.
  auto cp = static_cast<UChar32>(c);
  if (u_isalpha(cp) || u_isdigit(cp)) return true;
  int8_t t = u_charType(cp);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// --- Unwrapping ---

constexpr std::array<char32_t, 13> kEndSet = {U'.', U'!', U'?', U':', U';', 0x061F, 0x061B,
                                              0x2026, 0x00BB, U'"', 0x201D, 0x2019, U')'};

// The set holds closing quotes and the bracket as well as stops, so a line ending in a full stop
// and a quotation mark counts as finished. The 0 that lastCodePoint gives for empty text is not in
// it.
bool inEndSet(char32_t c) { return std::find(kEndSet.begin(), kEndSet.end(), c) != kEndSet.end(); }

char32_t lastCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return text::firstCodePoint(s.substr(i));
}

// Wider than isLineBreak, which must match just the two characters that have no glyph box; a form
// feed or U+2028 ends a line here but still uses up a glyph index in pageLines.
bool isNewlineChar(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Decodes one code point at i (advancing i); U+FFFD for a malformed byte.
char32_t nextChar(std::string_view s, size_t& i) {
  // Needs i < s.size(). The lead byte gives the length, cut to what is left so that a truncated
  // sequence at the end is not read past.
  size_t len = 1;
  auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0xF0) len = 4;
  else if (b >= 0xE0) len = 3;
  else if (b >= 0xC0) len = 2;
  len = std::min(len, s.size() - i);
  char32_t c = text::firstCodePoint(s.substr(i, len));
  // A malformed sequence advances one byte, so a good character right after a bad lead byte is
  // still seen. A real U+FFFD in the text is valid UTF-8 and advances by its full three bytes.
  i += c == 0xFFFD && len > 1 && !text::isValidUtf8(s.substr(i, len)) ? 1 : len;
  return c;
}

std::string trimWhitespace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t j = begin;
    if (!text::isWhitespace(nextChar(s, j))) break;
    begin = j;
  }
  while (end > begin) {
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    // The character decoded from k must finish exactly at end; if it does not, the tail is
    // malformed and stays.
    if (!text::isWhitespace(nextChar(s, j)) || j != end) break;
    end = k;
  }
  return std::string(s.substr(begin, end - begin));
}

// One to four decimal digits of any script, nothing else.
bool isPageNumber(std::string_view t) {
  size_t i = 0, digits = 0;
  while (i < t.size()) {
    // "12" passes and so does "2024"; "12345" and "- 12 -" do not.
    if (!u_isdigit(static_cast<UChar32>(nextChar(t, i))) || ++digits > 4) return false;
  }
  return digits >= 1;
}

// The views point into s, which must outlive them. Repeated spaces give no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > start) out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

// A single character of the block is enough, so a mixed line is judged by the Arabic rules.
bool hasArabicScalar(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = nextChar(s, i);
    if (c >= 0x0600 && c <= 0x06FF) return true;
  }
  return false;
}

const std::array<std::string_view, 19> kArabicFunctionWords = {
    "\u0643\u0627\u0646", "\u0643\u0627\u0646\u062A", "\u0641\u064A",       "\u0645\u0646",
    "\u0625\u0644\u0649", "\u0639\u0644\u0649",       "\u062B\u0645",       "\u0644\u0643\u0646",
    "\u0644\u0642\u062F", "\u0642\u062F",             "\u0625\u0646",       "\u0623\u0646",
    "\u0644\u0645",       "\u0644\u0627",             "\u0645\u0627",       "\u0647\u0630\u0627",
    "\u0647\u0630\u0647", "\u0642\u0627\u0644",       "\u0642\u0627\u0644\u062A"};

const std::array<std::string_view, 16> kSmallWords = {"a",  "an", "the", "and", "or", "of",   "to",   "in",
                                                      "on", "for", "at", "by",  "with", "from", "is", "are"};

bool arabicTitle(const std::vector<std::string_view>& ws) {
  if (ws.size() > 6) return false;
  std::string_view first = ws.empty() ? std::string_view() : ws[0];
  if (std::find(kArabicFunctionWords.begin(), kArabicFunctionWords.end(), first) != kArabicFunctionWords.end()) return false;
  char32_t c = text::firstCodePoint(first);
  // U+0648 and U+0641 are conjunctions written joined to the next word, so a longer first word
  // that starts with one suggests running text. A first word of up to three graphemes is let
  // through, as the letter may belong to the word itself.
  if (c == 0x0648 && text::graphemeCount(first, 4) > 3) return false;
  if (c == 0x0641) return text::graphemeCount(first, 4) < 4;
  return true;
}

bool latinTitle(const std::vector<std::string_view>& ws) {
  // Up to four words pass whatever their case, so "he went home" counts as a title if it has no
  // end mark.
  if (ws.size() < 5) return true;
  size_t passing = 0;
  for (std::string_view w : ws) {
    auto c = static_cast<UChar32>(text::firstCodePoint(w));
    bool pass = u_isUUppercase(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    if (!pass) {
      std::string lower = text::lowercase(w);
      pass = std::find(kSmallWords.begin(), kSmallWords.end(), lower) != kSmallWords.end();
    }
    passing += pass;
  }
  // Eight words need six that pass: "The Rise and Fall of the Roman Empire" has eight, its small
  // words included.
  return static_cast<double>(passing) >= 0.75 * static_cast<double>(ws.size());
}

// --- Reading order ---

struct Split {
  double widest = 0;
  std::vector<std::vector<size_t>> groups;  // in ascending order along the axis
};

// Cuts the runs at the empty bands along one axis: the widest band, and every band nearly
// as wide (the gaps between the lines of a column are alike, so one level cuts them all).
template <typename Lo, typename Hi>
Split splitAlong(const std::vector<TextRun>& runs, std::vector<size_t> idx, Lo lo, Hi hi) {
  // idx must not be empty, since idx[0] is read below.
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return lo(runs[a]) < lo(runs[b]); });
  std::vector<std::pair<size_t, double>> gaps;  // (first index after the gap, width)
  Split split;
  double reach = hi(runs[idx[0]]);
  for (size_t k = 1; k < idx.size(); ++k) {
    const double gap = lo(runs[idx[k]]) - reach;
    if (gap > 0) {
      gaps.emplace_back(k, gap);
      split.widest = std::max(split.widest, gap);
    }
    // reach is the furthest edge so far, not the last run's edge, so a long run that spans several
    // short ones hides the gaps between them.
    reach = std::max(reach, hi(runs[idx[k]]));
  }
  size_t from = 0;
  for (const auto& [k, gap] : gaps) {
    // With gaps of 10, 9 and 7 the limit is 8: the first two cut and the third stays inside a
    // group for a deeper call. The widest gap passes its own test, so a positive widest yields at
    // least two groups.
    if (gap < 0.8 * split.widest) continue;
    split.groups.emplace_back(idx.begin() + static_cast<std::ptrdiff_t>(from), idx.begin() + static_cast<std::ptrdiff_t>(k));
    from = k;
  }
  split.groups.emplace_back(idx.begin() + static_cast<std::ptrdiff_t>(from), idx.end());
  return split;
}

// Appends each index of idx to out once. Every group is smaller than its parent, so the recursion
// ends, and the depth limit keeps the stack bounded on pages with very many runs.
void cut(const std::vector<TextRun>& runs, std::vector<size_t> idx, int depth, std::vector<size_t>& out) {
  if (idx.size() > 1 && depth < 64) {
    Split ys = splitAlong(runs, idx, [](const TextRun& r) { return r.box.minY; }, [](const TextRun& r) { return r.box.maxY; });
    Split xs = splitAlong(runs, idx, [](const TextRun& r) { return r.box.minX; }, [](const TextRun& r) { return r.box.maxX; });
    if (ys.widest > 0 || xs.widest > 0) {
      std::vector<std::vector<size_t>> groups;
      // A tie goes to the horizontal cut, so rows are separated before columns.
      if (ys.widest >= xs.widest) {
        groups.assign(ys.groups.rbegin(), ys.groups.rend());  // top down
      } else {
        size_t rtl = 0;
        for (size_t i : idx) rtl += runs[i].rtl;
        // Needs a strict majority: two right-to-left runs out of four still read left to right.
        if (2 * rtl > idx.size()) {
          groups.assign(xs.groups.rbegin(), xs.groups.rend());
        } else {
          groups = std::move(xs.groups);
        }
      }
      for (auto& g : groups) cut(runs, std::move(g), depth + 1, out);
      return;
    }
  }
  // Nothing separates these runs: they keep the order they were given in.
  std::sort(idx.begin(), idx.end());
  out.insert(out.end(), idx.begin(), idx.end());
}

}  // namespace

std::vector<size_t> readingOrder(const std::vector<TextRun>& given) {
  // Boxes that are not finite numbers count as empty: the cuts sort by them.
  std::vector<TextRun> runs = given;
  for (TextRun& r : runs) {
    for (double* v : {&r.box.minX, &r.box.minY, &r.box.maxX, &r.box.maxY}) {
      // A NaN would break the strict ordering that std::sort requires.
      if (!std::isfinite(*v)) *v = 0;
    }
  }
  std::vector<size_t> idx(runs.size()), out;
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  out.reserve(runs.size());
  cut(runs, std::move(idx), 0, out);
  return out;
}

std::string pageLines(const PageGlyphs& page) {
  if (page.text.empty()) return "";
  const double h = medianGlyphHeight(page.glyphs);
  const auto n = static_cast<long long>(page.glyphs.size());

  std::string out, held;
  bool gap = false, heldGap = false, placed = false;
  long long breaks = 0;
  double bottom = 0, top = 0;
  for (size_t pos = 0; pos < page.text.size(); ++pos) {
    const char32_t c = page.text[pos];
    if (isLineBreak(c)) {
      ++breaks;
      gap = true;
      continue;
    }
    if (text::isWhitespaceOrNewline(c)) {
      gap = true;
      continue;
    }
    // In "ab\ncd" the c is at position 3 after one break, so its box is glyphs[2]. Spaces do have
    // boxes and are not subtracted.
    const long long index = static_cast<long long>(pos) - breaks;
    // A character without a box gets an empty one, whose zero height keeps it from being an
    // anchor.
    const GlyphBox box = index >= 0 && index < n ? page.glyphs[static_cast<size_t>(index)] : GlyphBox{};
    const bool anchor = box.height() >= 0.55 * h && box.height() <= 2.5 * h && isLetterOrDigit(c);
    if (!anchor) {
      // A mark that directly follows text belongs to it. After a gap it could open the next line,
      // as a quotation mark does, so it waits in held until the next anchor shows the line.
      if (!gap && held.empty()) {
        text::appendUtf8(out, c);
      } else {
        if (held.empty()) heldGap = gap;
        text::appendUtf8(held, c);
      }
      gap = false;
      continue;
    }
    if (placed) {
      const bool farAbove = box.midY() > top + 2 * h;
      // With h = 10 and a line from 100 to 110, a letter at 86 to 96 has its middle below 100 and
      // starts a new line; its top is 4 under the line, so one "\n". At 80 to 90 the distance is
      // 10, over 5, so a blank line. A middle above 130 means a jump up, as to the next column.
      if (box.midY() < bottom || farAbove) {
        out += (bottom - box.maxY > 0.5 * h || farAbove) ? "\n\n" : "\n";
        bottom = box.minY;
        top = box.maxY;
        // The break replaces any space that was due.
        gap = heldGap = false;
      } else {
        // Raised or lowered letters widen the band, so the next line is measured from the full
        // extent of this one.
        bottom = std::min(bottom, box.minY);
        top = std::max(top, box.maxY);
      }
    } else {
      bottom = box.minY;
      top = box.maxY;
    }
    if (!held.empty()) {
      if (heldGap) out += ' ';
      out += held;
      if (gap) out += ' ';
    } else if (gap) {
      out += ' ';
    }
    text::appendUtf8(out, c);
    held.clear();
    gap = heldGap = false;
    placed = true;
  }
  out += held;
  return out;
}

bool titleish(std::string_view s) {
  // The length test first: it bounds the cost of the rest on a long paragraph.
  if (s.empty() || text::graphemeCount(s, 81) > 80) return false;
  const std::vector<std::string_view> ws = words(s);
  if (ws.size() > 12) return false;
  const char32_t last = lastCodePoint(s);
  if (inEndSet(last) || last == U',' || last == 0x060C) return false;
  return hasArabicScalar(s) ? arabicTitle(ws) : latinTitle(ws);
}

namespace {

// A line that ends in a hyphen (`para`, which keeps it until here) going on in `next`: a word
// cut in two ("exam-" "ple") loses the hyphen; a compound of capitalised parts ("Addison-"
// "Wesley") keeps it; before a heading ("providing-" "ARTICLE I.") or a capital that starts a
// sentence the break stays a space.
void hyphenJoin(std::string& para, std::string_view next) {
  const auto first = static_cast<UChar32>(text::firstCodePoint(next));
  if (!u_isupper(first) && !chapterHeading(next)) {
    para.pop_back();
    return;
  }
  const size_t space = para.find_last_of(" \t");
  // cut views para's own buffer, so it has to be read before the append below, which may
  // reallocate.
  const std::string_view cut = std::string_view(para).substr(space == std::string::npos ? 0 : space + 1);
  if (chapterHeading(next) || !u_isupper(static_cast<UChar32>(text::firstCodePoint(cut)))) para += ' ';
}

}  // namespace

std::string unwrapPDF(std::string_view textIn) {
  std::string out, para;
  out.reserve(textIn.size());
  // Text reaches out when its paragraph closes; until then para can still lose a hyphen or grow.
  auto closeLine = [&](std::string next, const char* sep) {
    out += para;
    out += sep;
    para = std::move(next);
  };
  size_t start = 0;
  while (start <= textIn.size()) {
    size_t end = start;
    // One past the end, so the outer loop stops after a last line that has no newline.
    size_t after = textIn.size() + 1;
    while (end < textIn.size()) {
      size_t j = end;
      if (isNewlineChar(nextChar(textIn, j))) {
        after = j;
        break;
      }
      end = j;
    }
    std::string t = trimWhitespace(textIn.substr(start, end - start));
    start = after;
    if (t.empty()) {
      // Further blank lines find para empty and add nothing.
      if (!para.empty()) closeLine("", "\n\n");
      continue;
    }
    // para stays open across the number, so a sentence that runs over a page can go on.
    if (isPageNumber(t)) continue;
    if (para.empty()) {
      para = std::move(t);
      continue;
    }
    // Tested before any joining, or a heading would swallow the first line of its text.
    if (titleish(para)) {
      closeLine(std::move(t), "\n");
      continue;
    }
    const bool endsSentence = inEndSet(lastCodePoint(para));
    if (endsSentence && titleish(t)) {
      closeLine(std::move(t), "\n");
      continue;
    }
    // para is everything joined so far, not just its last line. A finished 40-grapheme para before
    // a 70-grapheme line stays apart, as in dialogue; at 60 graphemes the line is joined on.
    if (endsSentence && text::graphemeCount(t, 80) <= 79 && text::graphemeCount(para, 60) <= 59) {
      closeLine(std::move(t), "\n");
      continue;
    }
    if (para.back() == '-') {
      hyphenJoin(para, t);
    } else {
      para += ' ';
    }
    para += t;
  }
  out += para;
  return out;
}

}  // namespace ov::Manuscript
