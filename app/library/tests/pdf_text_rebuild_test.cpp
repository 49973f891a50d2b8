// Text reconstruction from glyph geometry, the unwrapping rules, the heading test and the
// reading order of OCR pieces, on synthetic pages.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "page_ocr.h"
#include "pdf_text_rebuild.h"

namespace ov {
namespace {

using Manuscript::GlyphBox;
using Manuscript::PageGlyphs;

// Builds a page line by line: every character of a line gets a box 6 wide with the line's
// bottom and height; lines are separated by a line feed that has no glyph.
struct PageBuilder {
  PageGlyphs page;
  PageBuilder& line(const std::u32string& text, double bottom, double height = 10, double x = 0) {
    if (!page.text.empty()) page.text += U'\n';
    for (char32_t c : text) {
      page.text += c;
      page.glyphs.push_back(GlyphBox{x, bottom, x + 6, bottom + height});
      x += 6;
    }
    return *this;
  }
};

struct PageCase {
  const char* name;
  PageGlyphs page;
  std::string expected;
};

TEST(PageLines, GroupsGlyphsIntoLinesAndParagraphs) {
  const PageCase cases[] = {
      {"no text layer", PageGlyphs{}, ""},
      {"one line, spaces collapsed", PageBuilder().line(U"Hello   world", 100).page, "Hello world"},
      // a gap of 0.4 h between the first line's bottom and the second's top is a line break,
      // 0.6 h a paragraph break
      {"close lines", PageBuilder().line(U"first", 100).line(U"second", 86).page, "first\nsecond"},
      {"paragraph gap", PageBuilder().line(U"first", 100).line(U"second", 84).page, "first\n\nsecond"},
      {"next column far above", PageBuilder().line(U"end of column", 100).line(U"top of next", 400, 10, 300).page,
       "end of column\n\ntop of next"},
      {"a small superscript stays on its line", PageBuilder().line(U"note", 100).line(U"2", 105, 4, 24).page,
       "note2"},
      {"comma after a space is held", PageBuilder().line(U"word , next", 100).page, "word , next"},
      {"held comma glued to the next word", PageBuilder().line(U"word ,next", 100).page, "word ,next"},
      {"comma glued to its word", PageBuilder().line(U"word, next", 100).page, "word, next"},
      {"opening quotation mark moves past the line break",
       PageBuilder().line(U"He said:", 100).line(U"\u201CGo home.\u201D", 86).page, "He said:\n\u201CGo home.\u201D"},
      {"a larger heading is still a letter line", PageBuilder().line(U"Chapter", 113, 18).line(U"Text of the body", 100).page,
       "Chapter\nText of the body"},
      {"Arabic letters anchor lines", PageBuilder().line(U"\u0641\u064A \u0627\u0644\u0628\u064A\u062A", 100).page,
       "\u0641\u064A \u0627\u0644\u0628\u064A\u062A"},
  };
  for (const PageCase& c : cases) EXPECT_EQ(Manuscript::pageLines(c.page), c.expected) << c.name;
}

TEST(PageLines, MedianHeightIgnoresTinyBoxesAndMissingGlyphs) {
  // Many hairline boxes (height 1) must not pull the median down: with h from them, the
  // lines below would all count as far apart.
  PageBuilder b;
  b.line(U"..............................................", 200, 1);
  b.line(U"alpha", 100).line(U"beta", 86);
  // (dots never anchor a line: they stay in the text run, a space before the first letter)
  EXPECT_EQ(Manuscript::pageLines(b.page), ".............................................. alpha\nbeta");

  // Glyph boxes all 2 units high or less: h is 10, so nothing anchors and the text stays in
  // one run.
  PageGlyphs flat = PageBuilder().line(U"ab", 100, 2).line(U"cd", 50, 2).page;
  EXPECT_EQ(Manuscript::pageLines(flat), "abcd");

  // Fewer boxes than characters: the rest have empty boxes and never anchor.
  PageGlyphs short_ = PageBuilder().line(U"abc", 100).page;
  short_.glyphs.resize(1);
  EXPECT_EQ(Manuscript::pageLines(short_), "abc");
}

Manuscript::TextRun run(double minX, double maxX, double minY, double maxY, bool rtl = false) {
  return Manuscript::TextRun{GlyphBox{minX, minY, maxX, maxY}, rtl};
}

TEST(ReadingOrder, ColumnsBeforeLinesAcrossThem) {
  struct OrderCase {
    const char* name;
    std::vector<Manuscript::TextRun> runs;
    std::vector<size_t> expected;
  } cases[] = {
      // a heading at the top of the left column, level with the right column's first line,
      // given in the order that weaves them together
      {"two columns",
       {run(60, 160, 700, 720), run(320, 550, 702, 717), run(320, 550, 686, 701), run(60, 290, 672, 687),
        run(60, 290, 656, 671)},
       {0, 3, 4, 1, 2}},
      {"right-to-left columns", {run(60, 290, 700, 715, true), run(320, 550, 700, 715, true), run(320, 550, 684, 699, true)},
       {1, 2, 0}},
      {"full-width heading above two columns",
       {run(60, 290, 680, 695), run(320, 550, 680, 695), run(100, 500, 710, 730), run(290, 320, 600, 610)},
       {2, 0, 1, 3}},
      {"lines out of order in one column", {run(60, 500, 600, 615), run(60, 480, 632, 647), run(60, 450, 616, 631)},
       {1, 2, 0}},
      {"overlapping lines keep their order", {run(60, 500, 600, 620), run(60, 480, 610, 630)}, {0, 1}},
      {"boxes that are not numbers", {run(NAN, 10, 0, 1), run(0, INFINITY, NAN, 2)}, {0, 1}},
  };
  for (auto& c : cases) EXPECT_EQ(Manuscript::readingOrder(c.runs), c.expected) << c.name;
}

struct UnwrapCase {
  const char* input;
  const char* expected;
};

TEST(UnwrapPdf, JoinsWrappedLinesByTheRules) {
  const UnwrapCase cases[] = {
      {"the weather was fine and the exam-\nple went well", "the weather was fine and the example went well"},
      {"She met with a very famous and a well-\nknown author", "She met with a very famous and a wellknown author"},
      // a hyphen at a line's end before a heading or a sentence's capital is no cut word
      {"for carrying into execution the foregoing powers, providing-\nARTICLE I.",
       "for carrying into execution the foregoing powers, providing- ARTICLE I."},
      {"the delegates signed the text at the end of the session, providing-\nThe states agree",
       "the delegates signed the text at the end of the session, providing- The states agree"},
      {"the books were printed and sold in London by Addison-\nWesley and others",
       "the books were printed and sold in London by Addison-Wesley and others"},
      {"أعلنت الجمعية العامة هذا الإعلان على أساس-\nالمادة ١", "أعلنت الجمعية العامة هذا الإعلان على أساس- المادة ١"},
      {"it was a long walk through the cold and quiet\n12\nstreets of the old town",
       "it was a long walk through the cold and quiet streets of the old town"},
      {"it was a long walk through the cold and quiet\n\u0661\u0662\nstreets of the old town",
       "it was a long walk through the cold and quiet streets of the old town"},
      {"it was a long walk through the cold and quiet\n12345\nstreets",
       "it was a long walk through the cold and quiet 12345 streets"},
      {"it was a long walk through the cold and quiet\nPage 12\nstreets",
       "it was a long walk through the cold and quiet Page 12 streets"},
      // short lines that end a sentence keep their breaks
      {"The end of a sentence.\nHe went home.", "The end of a sentence.\nHe went home."},
      {"This opening line is long enough to pass the sixty letter mark.\nand then it goes on",
       "This opening line is long enough to pass the sixty letter mark. and then it goes on"},
      {"This opening line is long enough to pass the sixty letter mark.\nChapter Two\nbody",
       "This opening line is long enough to pass the sixty letter mark.\nChapter Two\nbody"},
      {"Chapter One\nIt was a dark night and the rain fell on the roofs of the town",
       "Chapter One\nIt was a dark night and the rain fell on the roofs of the town"},
      {"one paragraph of text that is not a title at all\n\n  \nnext one of the same kind here",
       "one paragraph of text that is not a title at all\n\nnext one of the same kind here"},
      {"a\r\nb", "a\n\nb"},
      {"  padded line  \t\n", "padded line\n\n"},
      {"\n\n12\n\n", ""},
  };
  for (const UnwrapCase& c : cases) EXPECT_EQ(Manuscript::unwrapPDF(c.input), c.expected) << c.input;
}

struct TitleCase {
  const char* line;
  bool titleish;
};

TEST(UnwrapPdf, TitleishLatinAndArabic) {
  const TitleCase cases[] = {
      {"Chapter One", true},
      {"The History of the Decline and Fall", true},
      {"It was the best of times", false},
      {"Hello.", false},
      {"Dear Sir,", false},
      {"Part 3 of the Long Story Told Here", true},
      {"", false},
      {"A B C D E F G H I J K L M", false},  // 13 words
      {"\u0627\u0644\u0641\u0635\u0644 \u0627\u0644\u0623\u0648\u0644", true},
      {"\u0641\u064A \u0627\u0644\u0628\u064A\u062A", false},             // function word first
      {"\u0648\u0642\u0627\u0644 \u0627\u0644\u0631\u062C\u0644", false},  // "wa" prefix, 4 letters
      {"\u0648\u0644\u062F", true},                                        // "wa", 3 letters
      {"\u0641\u0635\u0644", true},                                        // "fa", 3 letters
      {"\u0641\u0635\u0648\u0644", false},                                 // "fa", 4 letters
      {"\u0627\u0644\u0641\u0635\u0644 \u0627\u0644\u0623\u0648\u0644\u060C", false},  // Arabic comma
      {"\u0627 \u0628 \u062A \u062B \u062C \u062D \u062E", false},                  // 7 Arabic words
  };
  for (const TitleCase& c : cases) EXPECT_EQ(Manuscript::titleish(c.line), c.titleish) << c.line;
  EXPECT_TRUE(Manuscript::titleish(std::string(80, 'A')));
  EXPECT_FALSE(Manuscript::titleish(std::string(81, 'A')));
}

Scan::Piece piece(const char* text, double minX, double minY, double height = 0.02, double width = 0.3) {
  return Scan::Piece{minX, minY, minX + width, minY + height, text};
}

TEST(PageOcr, ReadingOrderAndJoins) {
  struct JoinCase {
    const char* name;
    std::vector<Scan::Piece> pieces;
    std::string expected;
  } cases[] = {
      {"nothing recognised", {}, ""},
      {"English, either order", {piece("world", 0.5, 0.8), piece("Hello", 0.1, 0.8)}, "Hello world"},
      {"Arabic right to left", {piece("\u0628\u064A\u062A", 0.1, 0.8), piece("\u0641\u064A", 0.6, 0.8)},
       "\u0641\u064A \u0628\u064A\u062A"},
      {"lines top down", {piece("second", 0.1, 0.77), piece("first", 0.1, 0.8)}, "first\nsecond"},
      {"paragraph gap", {piece("first", 0.1, 0.8), piece("second", 0.1, 0.75)}, "first\n\nsecond"},
      {"whitespace pieces skipped", {piece("first", 0.1, 0.8), piece("  \n", 0.1, 0.6), piece("second", 0.1, 0.77)},
       "first\nsecond"},
      {"next piece of a line across columns", {piece("left", 0.05, 0.5), piece("right", 0.55, 0.501)}, "left right"},
  };
  for (auto& c : cases) EXPECT_EQ(Scan::joinPieces(c.pieces), c.expected) << c.name;
}

TEST(PageOcr, OrderingEndsWhenTheComparisonIsNoOrder) {
  // Staircases of overlapping pieces of mixed scripts: "same line" is not transitive here and
  // the direction flips with the first piece, which would break a sort that needs a strict
  // weak order. The join must end and keep every piece.
  std::vector<Scan::Piece> pieces;
  for (int i = 0; i < 200; ++i) {
    double y = 0.5 + 0.004 * (i % 17) - 0.003 * (i % 5);
    pieces.push_back(piece(i % 3 ? "w" : "\u0639", 0.01 * (i * 37 % 90), y, 0.01 + 0.001 * (i % 7), 0.05));
  }
  std::string out = Scan::joinPieces(pieces);
  size_t words = 0;
  for (size_t i = 0; i < out.size(); ++i) words += out[i] == 'w' || out.compare(i, 2, "\u0639") == 0;
  EXPECT_EQ(words, pieces.size());
}

TEST(PageOcr, RenderScaleAimsAtTheLongSide) {
  EXPECT_NEAR(Scan::renderScale(612, 792), 2200.0 / 792, 1e-12);
  EXPECT_NEAR(612 * Scan::renderScale(612, 792), 1700, 0.5);
  EXPECT_EQ(Scan::renderScale(200, 100), 3.0);
  EXPECT_EQ(Scan::renderScale(3000, 4000), 1.0);
  EXPECT_EQ(Scan::renderScale(0, 0), 1.0);
  // Pages so large that scale 1 would make a huge bitmap are drawn smaller, to the bound.
  for (auto [w, h] : {std::pair{14400.0, 14400.0}, {100000.0, 400.0}, {1e6, 1e6}, {5000.0, 6000.0}}) {
    const double s = Scan::renderScale(w, h);
    EXPECT_LE(w * s * h * s, Scan::kMaxPagePixels * (1 + 1e-9)) << w << " x " << h;
    EXPECT_NEAR(w * s * h * s, Scan::kMaxPagePixels, Scan::kMaxPagePixels * 1e-9) << w << " x " << h;
  }
}

}  // namespace
}  // namespace ov
