#pragma once
// Readable text from a PDF page's glyph geometry, and the unwrapping of printed lines into
// paragraphs. Pure functions over plain data, so any PDF library can feed them.
#include <string>
#include <string_view>
#include <vector>

namespace ov::Manuscript {

// A glyph's box in page space, y growing upwards (a lower line has smaller y).
struct GlyphBox {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  double height() const { return maxY - minY; }
  double midY() const { return (minY + maxY) / 2; }
};

// One page's text layer. Every character of text has the box glyphs[i] with i its position
// minus the line feeds and carriage returns before it (line breaks stand for no glyph).
struct PageGlyphs {
  std::u32string text;
  std::vector<GlyphBox> glyphs;
};

// A piece of one printed line (a column's part of it) and whether it reads right to left.
struct TextRun {
  GlyphBox box;
  bool rtl = false;
};

// Reading order of a page's runs by recursive cuts at the widest empty band: above before
// below, columns left to right (right to left where most runs read that way). Runs that
// no empty band separates keep their given order. Returns run indexes.
std::vector<size_t> readingOrder(const std::vector<TextRun>& runs);

// The page's text as lines ("\n") and paragraphs ("\n\n"); "" when it holds no text.
std::string pageLines(const PageGlyphs& page);

// Joins the wrapped lines of a document's text into paragraphs, drops page numbers, removes
// line-end hyphens and keeps headings and short sentence lines on lines of their own.
std::string unwrapPDF(std::string_view text);

// Whether a line looks like a title or heading (Latin and Arabic rules).
bool titleish(std::string_view line);

}  // namespace ov::Manuscript
