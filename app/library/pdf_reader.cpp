#include "pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "audio/audio_err.h"
#include "document_outline.h"
#include "platform/files.h"
#include "read_failure.h"
#include "unicode_text.h"

namespace ov::Pdf {

namespace {

void quietPoppler() {
  static std::once_flag once;
  // Damaged files make poppler print to stderr; the reader reports them itself.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::u32string toUtf32(const poppler::ustring& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out += c;
  }
  return out;
}

std::string toUtf8(const poppler::ustring& s) {
  std::string out;
  for (char32_t c : toUtf32(s)) text::appendUtf8(out, c);
  return out;
}

double finite(double v) { return std::isfinite(v) ? v : 0; }

struct Glyph {
  char32_t c;
  Manuscript::GlyphBox box;
};

bool isRtl(char32_t c) {
  auto d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}
bool isLtr(char32_t c) { return u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT; }

// A line that poppler gives in visual order (left to right on the page) put into logical
// order with ICU's inverse bidi; mirrored characters follow their direction.
void toLogicalOrder(std::vector<Glyph>& line) {
  size_t rtl = 0, ltr = 0;
  for (const Glyph& g : line) {
    rtl += isRtl(g.c);
    ltr += isLtr(g.c);
  }
  if (rtl == 0) return;
  // A ligature's characters (lam-alef) share one glyph: poppler gives them in logical order
  // inside the visual line, so they are turned round first to survive the reversal.
  for (size_t i = 0; i < line.size();) {
    size_t j = i + 1;
    while (j < line.size() && line[j].box.maxX - line[j].box.minX <= 0 &&
           std::abs(line[j].box.minX - line[i].box.minX) < 0.01 && isRtl(line[j].c) && isRtl(line[i].c))
      ++j;
    std::reverse(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  std::u16string visual;
  std::vector<size_t> unitGlyph;  // UTF-16 unit -> glyph
  for (size_t i = 0; i < line.size(); ++i) {
    char32_t c = line[i].c;
    if (c > 0xFFFF) {
      visual += static_cast<char16_t>(0xD7C0 + (c >> 10));
      visual += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      unitGlyph.push_back(i);
      unitGlyph.push_back(i);
    } else {
      visual += static_cast<char16_t>(c);
      unitGlyph.push_back(i);
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(visual.size()), 0, &status);
  if (U_FAILURE(status)) return;
  ubidi_setReorderingMode(bidi, UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi, reinterpret_cast<const UChar*>(visual.data()), static_cast<int32_t>(visual.size()),
                rtl >= ltr ? UBIDI_RTL : UBIDI_LTR, nullptr, &status);
  std::vector<int32_t> map(visual.size());
  const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
  if (U_SUCCESS(status)) ubidi_getVisualMap(bidi, map.data(), &status);
  if (U_FAILURE(status) || !levels || ubidi_getResultLength(bidi) != static_cast<int32_t>(visual.size())) {
    ubidi_close(bidi);
    return;
  }
  std::vector<Glyph> logical;
  logical.reserve(line.size());
  size_t lastGlyph = SIZE_MAX;
  for (int32_t src : map) {
    if (src < 0 || static_cast<size_t>(src) >= unitGlyph.size()) continue;
    size_t g = unitGlyph[static_cast<size_t>(src)];
    if (g == lastGlyph) continue;  // the second half of a surrogate pair
    lastGlyph = g;
    Glyph glyph = line[g];
    if (levels[src] & 1) glyph.c = static_cast<char32_t>(u_charMirror(static_cast<UChar32>(glyph.c)));
    logical.push_back(glyph);
  }
  ubidi_close(bidi);
  if (logical.size() == line.size()) line = std::move(logical);
}

}  // namespace

struct Document::Impl {
  std::shared_ptr<const std::string> bytes;  // poppler reads from them while the document lives
  std::unique_ptr<poppler::document> doc;

  void open() {
    quietPoppler();
    if (bytes->size() > static_cast<size_t>(INT32_MAX)) throw AudioErr::read();
    doc.reset(poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
    if (!doc || doc->is_locked()) throw AudioErr::read();
  }
};

Document::Document(std::string bytes) : impl_(std::make_unique<Impl>()) {
  impl_->bytes = std::make_shared<const std::string>(std::move(bytes));
  impl_->open();
}

std::unique_ptr<Document> Document::reopen() const {
  std::unique_ptr<Document> other(new Document(*this, 0));
  return other;
}

Document::Document(const Document& from, int) : impl_(std::make_unique<Impl>()) {
  impl_->bytes = from.impl_->bytes;
  impl_->open();
}

Document::~Document() = default;

int Document::pageCount() const { return std::max(impl_->doc->pages(), 0); }

bool Document::hasPage(int index) const {
  return std::unique_ptr<poppler::page>(impl_->doc->create_page(index)) != nullptr;
}

std::string Document::title() const { return toUtf8(impl_->doc->get_title()); }
std::string Document::author() const { return toUtf8(impl_->doc->get_author()); }

Manuscript::PageGlyphs Document::glyphs(int index) const {
  Manuscript::PageGlyphs out;
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(index));
  if (!page) return out;
  // Poppler's words, y downwards; our boxes grow upwards, so y is negated. Its own order
  // can weave a column's first line into a heading beside it, so the words are cut into
  // runs (one line of one column) and the runs put into reading order here.
  struct Run {
    std::vector<Glyph> glyphs;
    Manuscript::GlyphBox box;
  };
  std::vector<Run> runs;
  bool spaceAfter = false;
  for (const poppler::text_box& word : page->text_list()) {
    std::u32string chars = toUtf32(word.text());
    if (chars.empty()) continue;
    const poppler::rectf wb = word.bbox();
    const Manuscript::GlyphBox box{finite(wb.x()), -finite(wb.y() + wb.height()), finite(wb.x() + wb.width()), -finite(wb.y())};
    bool newRun = runs.empty();
    double gapX = 0, height = box.height();
    if (!newRun) {
      const Manuscript::GlyphBox& cur = runs.back().box;
      gapX = std::max(box.minX - cur.maxX, cur.minX - box.maxX);
      height = std::max(height, cur.height());
      newRun = box.midY() < cur.minY || box.midY() > cur.maxY || gapX > 1.5 * height;
    }
    if (newRun) {
      runs.push_back(Run{{}, box});
    } else {
      Run& r = runs.back();
      // Poppler also marks spaces inside Arabic words where joined letters leave a hair of
      // room; a space needs room of its own.
      if ((spaceAfter && gapX > 0.06 * height) || gapX > 0.25 * height) r.glyphs.push_back({U' ', {}});
      r.box = {std::min(r.box.minX, box.minX), std::min(r.box.minY, box.minY), std::max(r.box.maxX, box.maxX),
               std::max(r.box.maxY, box.maxY)};
    }
    for (size_t i = 0; i < chars.size(); ++i) {
      poppler::rectf c = word.char_bbox(i);
      Manuscript::GlyphBox g{finite(c.x()), -finite(c.y() + c.height()), finite(c.x() + c.width()), -finite(c.y())};
      if (g.height() <= 0) g = box;
      runs.back().glyphs.push_back({chars[i], g});
    }
    spaceAfter = word.has_space_after();
  }
  std::vector<Manuscript::TextRun> boxes;
  for (Run& r : runs) {
    toLogicalOrder(r.glyphs);
    boxes.push_back({r.box, std::any_of(r.glyphs.begin(), r.glyphs.end(), [](const Glyph& g) { return isRtl(g.c); })});
  }
  for (size_t i : Manuscript::readingOrder(boxes)) {
    if (!out.text.empty()) out.text += U'\n';
    for (const Glyph& g : runs[i].glyphs) {
      out.text += g.c;
      out.glyphs.push_back(g.box);
    }
  }
  return out;
}

Scan::GrayImage Document::renderForOcr(int index) const {
  Scan::GrayImage img;
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(index));
  if (!page) return img;
  const poppler::rectf box = page->page_rect(poppler::media_box);
  const double scale = Scan::renderScale(box.width(), box.height());
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  poppler::image pic = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale);
  if (!pic.is_valid() || pic.width() <= 0 || pic.height() <= 0) return img;
  img.width = pic.width();
  img.height = pic.height();
  img.pixels.resize(static_cast<size_t>(img.width) * img.height);
  const int stride = pic.bytes_per_row();
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(&img.pixels[static_cast<size_t>(y) * img.width], pic.const_data() + static_cast<size_t>(y) * stride,
                static_cast<size_t>(img.width));
  }
  return img;
}

std::string rebuiltText(const Document& doc) {
  const int count = doc.pageCount();
  std::vector<std::string> pages(static_cast<size_t>(count));
  std::atomic<int> next{0};
  auto work = [&](const Document& d) {
    for (int i = next++; i < count; i = next++) pages[static_cast<size_t>(i)] = Manuscript::pageLines(d.glyphs(i));
  };
  // Poppler documents are not shared between threads: each helper opens its own.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int helpers = static_cast<int>(std::min<unsigned>(cores, static_cast<unsigned>(count / 8 + 1))) - 1;
  std::vector<std::thread> pool;
  for (int t = 0; t < helpers; ++t) {
    pool.emplace_back([&] {
      try {
        work(*doc.reopen());
      } catch (const AudioErr&) {  // the first instance opened, so this one should too
      }
    });
  }
  work(doc);
  for (std::thread& t : pool) t.join();
  std::string text;
  for (const std::string& p : pages) {
    text += p;
    text += "\n\n";
  }
  return text;
}

std::string ocrPDF(const Document& doc, const Scan::OcrControl& control) {
  // Poppler documents are not shared between threads: the first reading thread renders
  // with doc, each other one with an instance of its own.
  std::atomic<bool> docTaken{false};
  return Scan::ocrPages(
      doc.pageCount(),
      [&]() -> Scan::PageRenderer {
        if (!docTaken.exchange(true)) return [&doc](int index) { return doc.renderForOcr(index); };
        std::shared_ptr<const Document> own = doc.reopen();
        return [own](int index) { return own->renderForOcr(index); };
      },
      control);
}

bool missingPages(const Document& doc) {
  for (int i = 0; i < doc.pageCount(); ++i) {
    if (!doc.hasPage(i)) return true;
  }
  return false;
}

}  // namespace ov::Pdf

namespace ov::Manuscript {

Json readPdf(const std::filesystem::path& file, const std::string& fallbackTitle, const Scan::OcrControl& control) {
  std::string bytes;
  try {
    bytes = readManuscriptFile(file);
  } catch (const std::system_error& e) {
    if (e.code().value() == EFBIG) throw;  // too large: said at once, before any of it is read
    throw AudioErr::read();
  } catch (const std::exception&) {
    throw AudioErr::read();
  }
  Pdf::Document doc(std::move(bytes));
  std::string text = Pdf::rebuiltText(doc);
  const size_t pages = static_cast<size_t>(std::max(doc.pageCount(), 1));
  const size_t need = 20 * pages;
  if (text::graphemeCount(text::trimWhitespaceAndNewlines(text), need) < need) text = Pdf::ocrPDF(doc, control);
  // Pages that the document counts but cannot find (a count that lies, a page tree that
  // loops back on itself) are damage, not blank paper.
  if (text::trimWhitespaceAndNewlines(text).empty() && Pdf::missingPages(doc))
    throw ReadRefusal("damaged", "the document's pages cannot be found");
  std::string title = doc.title();
  if (title.empty()) title = fallbackTitle;
  return Json{
      {"title", title},
      {"author", doc.author()},
      {"chapters", Json::array({Json{{"title", ""}, {"text", Manuscript::escapedTextLines(unwrapPDF(text))}}})}};
}

Json readPagePhoto(const std::filesystem::path& file, const std::string& fallbackTitle,
                   const Scan::OcrControl& control) {
  std::string text = Scan::ocrImage(file, control);
  if (text::trimWhitespaceAndNewlines(text).empty()) throw AudioErr::read();
  return Json{{"title", fallbackTitle},
              {"author", ""},
              {"chapters", Json::array({Json{{"title", ""}, {"text", Manuscript::escapedTextLines(text)}}})},
              {"scan", true}};
}

}  // namespace ov::Manuscript
