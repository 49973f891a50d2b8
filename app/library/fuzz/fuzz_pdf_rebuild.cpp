// libFuzzer target: the pure reconstruction functions on arbitrary glyph lists, pieces and
// texts: page lines, reading order, unwrapping, the heading test and the OCR joins.
#include <cstring>
#include <string>

#include "fuzz_entry.h"
#include "page_ocr.h"
#include "pdf_text_rebuild.h"
#include "unicode_text.h"

namespace {

// Reads little pieces of the input as numbers; zero once the input is used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t u32() {
    uint32_t v = 0;
    size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  // Mostly small page coordinates, now and then anything a float can hold.
  double coord() {
    uint32_t v = u32();
    if ((v & 0xF) == 0) {
      float f;
      std::memcpy(&f, &v, sizeof f);
      return f;
    }
    return static_cast<double>(v % 8000) / 10.0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ov::Manuscript::unwrapPDF(bytes);
  (void)ov::Manuscript::titleish(bytes);

  Reader r{data, size};
  ov::Manuscript::PageGlyphs page;
  std::vector<ov::Manuscript::TextRun> runs;
  std::vector<ov::Scan::Piece> pieces;
  // A page's worth: a few thousand glyphs, a few hundred OCR pieces (the join sorts by
  // insertion, quadratic in the pieces).
  while (r.n > 0 && runs.size() < 2000) {
    uint32_t c = r.u32() % 0x11000;
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    ov::Manuscript::GlyphBox box{r.coord(), r.coord(), r.coord(), r.coord()};
    page.text += static_cast<char32_t>(c);
    if (c != '\n' && c != '\r' && (c & 1)) page.glyphs.push_back(box);  // fewer boxes than characters too
    runs.push_back({box, (c & 2) != 0});
    std::string text;
    ov::text::appendUtf8(text, c);
    if (pieces.size() < 300) pieces.push_back({box.minX / 800, box.minY / 800, box.maxX / 800, box.maxY / 800, text});
  }
  std::string lines = ov::Manuscript::pageLines(page);
  (void)ov::toJson(ov::Json(ov::Manuscript::unwrapPDF(lines)));
  auto order = ov::Manuscript::readingOrder(runs);
  if (order.size() != runs.size()) __builtin_trap();
  (void)ov::toJson(ov::Json(ov::Scan::joinPieces(pieces)));
  return 0;
}
