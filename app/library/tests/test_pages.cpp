/*
 * Makes test pages with known text and measures how much of that text is found again. Blocks are
 * laid out with Pango and drawn with Cairo, either as a PDF with real text or as an RGB picture
 * that can be tilted, speckled, turned, saved as PNG or JPEG, or placed in a PDF of images. Flow
 * does the layout for both, and its newPage callback decides what a full page means: the PDF
 * starts another page, the picture stops. The sample texts feed the pages, and wordRecall compares
 * the expected words with those read back.
 */
#include "test_pages.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ov::testpages {

namespace {

// Page units, which are points in the PDF. Two columns are (612 - 120 - 28) / 2 = 232 wide.
constexpr double kPageW = 612, kPageH = 792, kMargin = 60, kColumnGap = 28;

// size and lineStep are in page units. Lines advance by lineStep whatever the font's own metrics
// are, so the height of a block is its line count times lineStep.
struct Style {
  const char* font;
  double size;
  double lineStep;
};

Style bodyStyle(bool arabic) { return arabic ? Style{"Noto Naskh Arabic", 15, 26} : Style{"Noto Serif", 11, 16}; }
Style headingStyle(bool arabic) {
  return arabic ? Style{"Noto Naskh Arabic Bold", 20, 34} : Style{"Noto Serif Bold", 16, 24};
}

// The size is absolute, so the font resolution does not change the line breaks. The caller owns
// the layout and must unref it.
PangoLayout* makeLayout(cairo_t* cr, const Style& st) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(st.font);
  pango_font_description_set_absolute_size(fd, st.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  return layout;
}

// Also leaves s set as the layout's text, which drawLine and drawPageNumber rely on when they show
// the layout after measuring.
double widthOf(PangoLayout* layout, const std::string& s) {
  pango_layout_set_text(layout, s.c_str(), static_cast<int>(s.size()));
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  return static_cast<double>(w) / PANGO_SCALE;
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Greedy line filling; a word that does not fit is split with a hyphen when a useful part
// of it fits (Latin text only).
std::vector<std::string> wrap(PangoLayout* layout, const std::string& text, double width, bool hyphenate) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string word : splitWords(text)) {
    // Goes round again with the same word after a line is closed. It ends because on an empty line
    // the word either fits or is placed alone.
    while (true) {
      std::string candidate = line.empty() ? word : line + " " + word;
      if (widthOf(layout, candidate) <= width) {
        line = candidate;
        break;
      }
      bool split = false;
      if (hyphenate && word.size() >= 7 && !line.empty()) {
        // Tries the longest front part first and keeps at least three bytes on both sides of the
        // break: "travellers" is tried as "travell-", then "travel-", down to "tra-". A word has
        // at least 7 bytes here, so the unsigned k starts at 4 or more and stops at 2 without
        // wrapping round.
        for (size_t k = word.size() - 3; k >= 3; --k) {
          // Both neighbours of the break must be ASCII letters, so a UTF-8 character is not cut in
          // two and punctuation is not parted from its word.
          if (!std::isalpha(static_cast<unsigned char>(word[k - 1])) || !std::isalpha(static_cast<unsigned char>(word[k])))
            continue;
          if (widthOf(layout, line + " " + word.substr(0, k) + "-") <= width) {
            lines.push_back(line + " " + word.substr(0, k) + "-");
            line.clear();
            word = word.substr(k);
            split = true;
            break;
          }
        }
      }
      // The rest of the word starts the next line, and is measured again like any other word.
      if (split) continue;
      if (line.empty()) {  // a word wider than the column stands alone
        line = word;
        break;
      }
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void drawLine(cairo_t* cr, PangoLayout* layout, const std::string& s, double x, double y, double width, bool rtl) {
  // Needed for left-to-right text too: this call puts s into the layout that is shown below.
  double w = widthOf(layout, s);
  cairo_move_to(cr, rtl ? x + width - w : x, y);
  pango_cairo_show_layout(cr, layout);
}

// Flows blocks into columns of the page area; calls newPage() when the page is full.
// Returns false when a page-bound flow (images) ran out of room.
struct Flow {
  cairo_t* cr;
  int columns;
  bool arabic, hyphenate;
  // The bottom is 792 - 60 - 30 = 702, which keeps the text clear of the page number at 742.
  double top = kMargin, bottom = kPageH - kMargin - 30;
  int column = 0;
  double y = kMargin;
  // Must be set before place() is called, since an empty std::function throws when the last column
  // is full. Returning false ends the flow.
  std::function<bool()> newPage;

  double columnWidth() const { return (kPageW - 2 * kMargin - (columns - 1) * kColumnGap) / columns; }
  // Arabic columns fill from the right: with two of them, column 0 is at x = 60 + 232 + 28 = 320
  // and column 1 at 60.
  double columnX() const {
    int visual = arabic ? columns - 1 - column : column;
    return kMargin + visual * (columnWidth() + kColumnGap);
  }
  bool nextColumn() {
    if (++column < columns) {
      y = top;
      return true;
    }
    column = 0;
    y = top;
    return newPage();
  }
  // Places a block whole, never split over columns. On false nothing of it has been drawn.
  bool place(const Block& b, const Block* next) {
    Style st = b.heading ? headingStyle(arabic) : bodyStyle(arabic);
    PangoLayout* layout = makeLayout(cr, st);
    std::vector<std::string> lines = wrap(layout, b.text, columnWidth(), hyphenate && !arabic && !b.heading);
    double need = static_cast<double>(lines.size()) * st.lineStep;
    // The extra room is reserved but not used up: an English heading asks for 48 more units, an
    // Arabic one for 78.
    if (b.heading && next) need += 3 * bodyStyle(arabic).lineStep;  // keep a heading with its text
    bool ok = true;
    // Five English body lines need 80, so at y = 630 they would end at 710 and move on. A block
    // taller than a whole column is drawn from the top and runs past the bottom, because moving it
    // on would not help.
    if (y + need > bottom && y > top) ok = nextColumn();
    if (ok) {
      for (const std::string& l : lines) {
        drawLine(cr, layout, l, columnX(), y, columnWidth(), arabic);
        y += st.lineStep;
      }
      y += b.heading ? 6 : 0.7 * st.lineStep;
    }
    g_object_unref(layout);
    return ok;
  }
};

void drawPageNumber(cairo_t* cr, int number, bool arabic) {
  PangoLayout* layout = makeLayout(cr, bodyStyle(arabic));
  std::string s = std::to_string(number);
  double w = widthOf(layout, s);
  cairo_move_to(cr, (kPageW - w) / 2, kPageH - kMargin + 10);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// Reads the 32-bit pixels of an image surface into packed RGB. Rows are found by stride, as Cairo
// may pad them, and shifting a whole native integer gives the right channels on either byte order.
// The flush makes pending drawing reach the memory first.
std::vector<unsigned char> toRgb(cairo_surface_t* s) {
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int yy = 0; yy < h; ++yy) {
    for (int xx = 0; xx < w; ++xx) {
      uint32_t px;
      std::memcpy(&px, data + yy * stride + xx * 4, 4);
      size_t o = (static_cast<size_t>(yy) * w + xx) * 3;
      rgb[o] = (px >> 16) & 0xFF;
      rgb[o + 1] = (px >> 8) & 0xFF;
      rgb[o + 2] = px & 0xFF;
    }
  }
  return rgb;
}

// The reverse of toRgb; p.rgb must hold width * height * 3 bytes. The caller destroys the surface.
cairo_surface_t* toSurface(const Picture& p) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  for (int yy = 0; yy < p.height; ++yy) {
    for (int xx = 0; xx < p.width; ++xx) {
      size_t o = (static_cast<size_t>(yy) * p.width + xx) * 3;
      uint32_t px = 0xFF000000u | p.rgb[o] << 16 | p.rgb[o + 1] << 8 | p.rgb[o + 2];
      std::memcpy(data + yy * stride + xx * 4, &px, 4);
    }
  }
  // Cairo has to be told that its pixels were changed directly, or it may go on using cached ones.
  cairo_surface_mark_dirty(s);
  return s;
}

// Cairo does not throw; a failed surface keeps its error status, so one check at the end covers
// the drawing before it.
void check(cairo_status_t st, const char* what) {
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(st));
}

}  // namespace

// Returns the number of pages written. A section starts on a fresh page, and one without blocks
// still gives a page.
int writeTextPdf(const std::filesystem::path& file, const std::vector<Section>& sections, const PdfOptions& options) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), kPageW, kPageH);
  if (!options.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, options.title.c_str());
  if (!options.author.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, options.author.c_str());
  cairo_t* cr = cairo_create(surface);
  // White text on a page with no background cannot be seen but is still in the PDF. The colour
  // stays set across pages, so page numbers are white as well.
  if (options.white) cairo_set_source_rgb(cr, 1, 1, 1);
  int page = 1;
  bool arabic = false;
  // Captures page and arabic by reference, so a number is drawn in the style of the section then
  // being laid out. It returns true in every case, which is why the result of place() can be
  // ignored below.
  auto finishPage = [&] {
    if (options.pageNumbers) drawPageNumber(cr, page, arabic);
    cairo_show_page(cr);
    ++page;
    return true;
  };
  for (size_t si = 0; si < sections.size(); ++si) {
    const Section& sec = sections[si];
    arabic = sec.arabic;
    Flow flow{cr, sec.columns, sec.arabic, options.hyphenate};
    flow.newPage = finishPage;
    for (size_t i = 0; i < sec.blocks.size(); ++i) {
      flow.place(sec.blocks[i], i + 1 < sec.blocks.size() ? &sec.blocks[i + 1] : nullptr);
    }
    finishPage();
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the status is read after it and before the
  // surface is destroyed.
  cairo_surface_finish(surface);
  check(cairo_surface_status(surface), "PDF");
  cairo_surface_destroy(surface);
  return page - 1;
}

std::vector<Block> englishSample(int paragraphs) {
  // Sentences from three lists, so that no two paragraphs share a sentence.
  static const std::vector<std::string> subjects = {
      "The morning train",  "Margaret",           "The lighthouse keeper", "A thin layer of snow",
      "The schoolmaster",   "Thomas",             "The committee",         "Every traveller",
      "The old fisherman",  "Her younger brother", "The village doctor"};
  static const std::vector<std::string> verbs = {
      "waited patiently beside", "carried a leather satchel towards", "wrote extraordinary letters about",
      "walked slowly along",     "remembered everything about",       "quietly disappeared behind",
      "photographed"};
  static const std::vector<std::string> objects = {
      "the abandoned observatory on the hill above the town",
      "the harbour where the water turned from green to a deep and unreadable blue",
      "the orchard planted by travellers from the northern provinces",
      "the river where the herons gathered every evening",
      "the narrow bridge that nobody had repaired since the storm"};
  std::vector<Block> out;
  const char* headings[] = {"Chapter One", "The Harbour Road", "Letters from the North", "Chapter Four",
                            "An Evening by the River"};
  // k runs on across paragraphs. Sentences 0 and 77 share subject and verb, but their objects are
  // 0 and (1 + 77) % 5 = 3. The three lists give 11 * 7 * 5 = 385 different sentences, enough for
  // 96 paragraphs of four.
  int k = 0;
  for (int p = 0; p < paragraphs; ++p) {
    // A heading comes before every third paragraph; after the five named ones they are numbered,
    // starting with "Chapter 6" at p = 15.
    if (p % 3 == 0) out.push_back({true, p / 3 < 5 ? headings[p / 3] : "Chapter " + std::to_string(p / 3 + 1)});
    std::string text;
    for (int s = 0; s < 4; ++s, ++k) {
      if (!text.empty()) text += ' ';
      text += subjects[k % subjects.size()] + " " + verbs[(k / subjects.size()) % verbs.size()] + " " +
              objects[(k / (subjects.size() * verbs.size()) + k) % objects.size()] + ".";
    }
    out.push_back({false, text});
  }
  return out;
}

std::vector<Block> arabicSample() {
  return {
      {true, "الفصل الأول"},
      {false,
       "خرج الرجل من بيته في الصباح الباكر وسار نحو السوق القديم. كانت الشمس تشرق على البيوت البيضاء "
       "والناس يفتحون أبواب دكاكينهم. اشترى خبزا وجبنا ثم جلس تحت شجرة كبيرة قرب النهر."},
      {false,
       "وفي المساء عاد إلى البيت وكتب رسالة طويلة إلى أخيه الذي يعيش في مدينة بعيدة. حكى له عن الحقول "
       "الخضراء وعن الأطفال الذين يلعبون في الساحة كل يوم."},
      {true, "الطريق إلى المدينة"},
      {false,
       "سافرت العائلة بالقطار عبر الجبال والوديان. نظرت البنت من النافذة وشاهدت القرى الصغيرة والأشجار "
       "العالية. وصل القطار إلى المحطة عند الغروب."},
  };
}

std::string plainText(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) out += b.text + "\n\n";
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::string w : splitWords(text)) {
    // Bytes from 0x80 up are kept, so that the letters of UTF-8 words are not stripped as
    // punctuation.
    auto strip = [](unsigned char c) { return c < 0x80 && !std::isalnum(c); };
    while (!w.empty() && strip(static_cast<unsigned char>(w.back()))) w.pop_back();
    size_t i = 0;
    while (i < w.size() && strip(static_cast<unsigned char>(w[i]))) ++i;
    // Arabic full stops, commas and question marks
    for (const char* p : {"\xD8\x8C", "\xD8\x9F", "\xD8\x9B"}) {
      if (w.size() >= 2 && w.compare(w.size() - 2, 2, p) == 0) w.resize(w.size() - 2);
    }
    w = w.substr(std::min(i, w.size()));
    // A token of ASCII punctuation alone, such as "--", ends up empty and does not count as a
    // word.
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// The share of expected words found, ignoring order but not case. Extra words in actual do not
// lower it: "the cat the dog" against "the cat sat" finds "the" once and "cat", so 2 / 4 = 0.5.
double wordRecall(const std::string& expected, const std::string& actual) {
  std::map<std::string, int> have;
  for (const std::string& w : wordsOf(actual)) ++have[w];
  std::vector<std::string> want = wordsOf(expected);
  // With nothing expected nothing is missed, and the division below would be by zero.
  if (want.empty()) return 1.0;
  size_t found = 0;
  for (const std::string& w : want) {
    if (have[w] > 0) {
      // Uses up one occurrence, so a word read once cannot satisfy two expected ones.
      --have[w];
      ++found;
    }
  }
  return static_cast<double>(found) / static_cast<double>(want.size());
}

Picture renderPage(const std::vector<Block>& blocks, int width, int height, bool arabic, double rotateDegrees,
                   double noise) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Painted before the transforms, so the corners stay white when the page is tilted.
  cairo_paint(cr);
  // Cairo applies the last transform to the points first: the page is scaled, then turned about
  // the centre of the picture. Positive angles turn clockwise.
  cairo_translate(cr, width / 2.0, height / 2.0);
  cairo_rotate(cr, rotateDegrees * M_PI / 180.0);
  cairo_translate(cr, -width / 2.0, -height / 2.0);
  double scale = std::min(width / kPageW, height / kPageH);
  cairo_scale(cr, scale, scale);
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
  Flow flow{cr, 1, arabic, false};
  flow.bottom = kPageH - kMargin;
  // A picture has one page, so the first block that does not fit ends the drawing and the blocks
  // after it are left out.
  flow.newPage = [] { return false; };
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!flow.place(blocks[i], i + 1 < blocks.size() ? &blocks[i + 1] : nullptr)) break;
  }
  cairo_destroy(cr);
  Picture p{width, height, toRgb(s)};
  cairo_surface_destroy(s);
  if (noise > 0) {
    // The fixed seed gives the same speckles on each run. noise is the chance of a pixel being
    // replaced by a random grey: 0.01 changes about 10000 pixels in a million.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> v(0, 255);
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
      if (u(rng) < noise) {
        auto g = static_cast<unsigned char>(v(rng));
        p.rgb[i] = p.rgb[i + 1] = p.rgb[i + 2] = g;
      }
    }
  }
  return p;
}

Picture rotateQuarterTurns(const Picture& p, int turns) {
  Picture cur = p;
  // Negative and large counts are brought into 0 to 3: -1 gives (-1 + 4) % 4 = 3 clockwise turns,
  // and 4 gives an unchanged copy.
  for (int t = 0; t < ((turns % 4) + 4) % 4; ++t) {
    Picture r{cur.height, cur.width, std::vector<unsigned char>(cur.rgb.size())};
    for (int y = 0; y < cur.height; ++y) {
      for (int x = 0; x < cur.width; ++x) {
        // clockwise: (x, y) goes to (height - 1 - y, x)
        int nx = cur.height - 1 - y, ny = x;
        std::memcpy(&r.rgb[(static_cast<size_t>(ny) * r.width + nx) * 3], &cur.rgb[(static_cast<size_t>(y) * cur.width + x) * 3], 3);
      }
    }
    cur = std::move(r);
  }
  return cur;
}

void writePng(const std::filesystem::path& file, const Picture& p) {
  cairo_surface_t* s = toSurface(p);
  check(cairo_surface_write_to_png(s, file.c_str()), "PNG");
  cairo_surface_destroy(s);
}

void writeJpeg(const std::filesystem::path& file, const Picture& p) {
  // The pixbuf borrows p.rgb without copying or freeing it, so it must be released before p goes
  // away. The rows are packed, hence the stride of width * 3.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height, p.width * 3,
                                           nullptr, nullptr);
  GError* err = nullptr;
  if (!gdk_pixbuf_save(pb, file.c_str(), "jpeg", &err, "quality", "92", nullptr)) {
    // The message is copied before the GError that owns it is freed.
    std::string m = err ? err->message : "jpeg";
    if (err) g_error_free(err);
    g_object_unref(pb);
    throw std::runtime_error(m);
  }
  g_object_unref(pb);
}

void writeScannedPdf(const std::filesystem::path& file, const std::vector<Picture>& pages, double widthPt,
                     double heightPt) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), widthPt, heightPt);
  cairo_t* cr = cairo_create(surface);
  for (const Picture& p : pages) {
    cairo_surface_t* img = toSurface(p);
    cairo_save(cr);
    // Stretches the picture over the whole page, whatever its proportions: 1224 by 1584 pixels on
    // 612 by 792 points scale by 0.5. The save and restore around it keep one page's scale from
    // multiplying into the next.
    cairo_scale(cr, widthPt / p.width, heightPt / p.height);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  check(cairo_surface_status(surface), "PDF");
  cairo_surface_destroy(surface);
}

}  // namespace ov::testpages
