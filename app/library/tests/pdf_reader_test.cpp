// PDFs and page photos read end to end: text layers of our own layout, scanned pages and
// photos through OCR, damaged and locked files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <regex>
#include <stop_token>

#include "audio/audio_err.h"
#include "manuscript.h"
#include "pdf_reader.h"
#include "platform/files.h"
#include "read_failure.h"
#include "test_files.h"
#include "test_pages.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
namespace tp = testpages;

// A hand-made PDF: a catalog, one page-tree node with the given kids and count, and blank
// pages of side × side points numbered from 3. Poppler rebuilds the missing cross-reference.
std::string blankPdf(int pages, double side, const std::string& kids, int count, const std::string& more = "") {
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
  pdf += "2 0 obj << /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >> endobj\n";
  for (int i = 0; i < pages; ++i) {
    pdf += std::to_string(3 + i) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(side) + " " +
           std::to_string(side) + "] >> endobj\n";
  }
  return pdf + more + "trailer << /Root 1 0 R /Size " + std::to_string(4 + pages) + " >>\n%%EOF\n";
}

std::string blankPdf(int pages, double side = 612) {
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  return blankPdf(pages, side, kids, pages);
}

// A PNG file that declares width × height grey pixels but holds only a few rows of them.
std::string pngDeclaring(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body +
           be32(static_cast<uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  const std::string rows(65536, '\0');
  std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf packedSize = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  // 8-bit greyscale, no interlace
  const std::string header = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

class PdfRead : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempDir>("pdf", OV_BINARY_DIR); }
  fs::path path(const std::string& name) const { return dir_->path() / name; }
  static std::string chapterText(const Json& m) { return m["chapters"][0]["text"].get<std::string>(); }
  std::unique_ptr<TempDir> dir_;
};

TEST_F(PdfRead, TextLayerBecomesParagraphsHeadingsAndMetadata) {
  const auto english = tp::englishSample(12);
  const auto arabic = tp::arabicSample();
  int pages = tp::writeTextPdf(path("book.pdf"), {{english, 2, false}, {arabic, 1, true}}, {"The Book", "Ann Author"});
  ASSERT_GE(pages, 3);
  Json m = Manuscript::read(path("book.pdf"));
  EXPECT_EQ(m["title"], "The Book");
  EXPECT_EQ(m["author"], "Ann Author");
  EXPECT_FALSE(m.contains("scan"));
  ASSERT_EQ(m["chapters"].size(), 1u);
  const std::string text = chapterText(m);
  // Every paragraph comes back whole: columns in order, hyphens at line ends removed, no
  // page number or heading woven in.
  for (const tp::Block& b : english) {
    if (b.heading) {
      EXPECT_NE(("\n" + text).find("\n" + b.text + "\n"), std::string::npos) << b.text;
    } else {
      EXPECT_NE(text.find(b.text), std::string::npos) << b.text;
    }
  }
  EXPECT_EQ(text.rfind("Chapter One\n", 0), 0u);
  // Arabic in logical order, ligatures included
  for (const tp::Block& b : arabic) EXPECT_NE(text.find(b.text), std::string::npos) << b.text;
  EXPECT_NE(text.find("\n\u0627\u0644\u0641\u0635\u0644 \u0627\u0644\u0623\u0648\u0644\n"), std::string::npos);
  EXPECT_FALSE(std::regex_search(text, std::regex("(^|\n)[0-9]+(\n|$)"))) << "a page number survived";
  EXPECT_GE(tp::wordRecall(tp::plainText(english), text), 0.95);
  EXPECT_GE(tp::wordRecall(tp::plainText(arabic), text), 0.85);
}

TEST_F(PdfRead, LongDocumentsReadOnSeveralThreadsAsPageByPage) {
  const auto english = tp::englishSample(120);
  ASSERT_GE(tp::writeTextPdf(path("long.pdf"), {{english, 2, false}}, {}), 16);
  Pdf::Document doc(readFile(path("long.pdf")));
  std::string serial;
  for (int i = 0; i < doc.pageCount(); ++i) serial += Manuscript::pageLines(doc.glyphs(i)) + "\n\n";
  EXPECT_EQ(Pdf::rebuiltText(doc), serial);
  EXPECT_GE(tp::wordRecall(tp::plainText(english), Manuscript::unwrapPDF(serial)), 0.99);
}

TEST_F(PdfRead, MetadataFallbacks) {
  tp::writeTextPdf(path("Moby Dick.PDF"), {{tp::englishSample(2), 1, false}}, {});
  Json m = Manuscript::read(path("Moby Dick.PDF"));
  EXPECT_EQ(m["title"], "Moby Dick");
  EXPECT_EQ(m["author"], "");
}

TEST_F(PdfRead, BadFilesAreUnreadableAndChangeNothing) {
  tp::writeTextPdf(path("good.pdf"), {{tp::englishSample(3), 1, false}}, {});
  const std::string good = testing::readBytes(path("good.pdf"));
  const std::pair<const char*, std::string> cases[] = {
      {"empty.pdf", ""},
      {"header-only.pdf", "%PDF-1.4\n"},
      {"not-a-pdf.pdf", "hello, world"},
      {"truncated.pdf", good.substr(0, good.size() / 3)},
  };
  for (const auto& [name, bytes] : cases) {
    testing::writeBytes(path(name), bytes);
    try {
      Json m = Manuscript::read(path(name));
      // a damaged file that poppler still opens must give a well-formed result
      EXPECT_TRUE(m["chapters"][0]["text"].is_string()) << name;
    } catch (const AudioErr& e) {
      EXPECT_EQ(e.kind(), AudioErr::Kind::read) << name;
    }
    EXPECT_EQ(testing::readBytes(path(name)), bytes) << name;
  }
  EXPECT_THROW(Manuscript::read(path("missing.pdf")), AudioErr);
}

// A document locked with a user password (RC4, standard handler) that we do not know.
TEST_F(PdfRead, LockedPdfIsUnreadable) {
  const std::string hex32(64, 'A');
  std::string pdf =
      "%PDF-1.4\n"
      "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
      "4 0 obj << /Filter /Standard /V 1 /R 2 /O <" + hex32 + "> /U <" + hex32 + "> /P -4 >> endobj\n"
      "trailer << /Root 1 0 R /Encrypt 4 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] /Size 5 >>\n"
      "%%EOF\n";
  testing::writeBytes(path("locked.pdf"), pdf);
  EXPECT_THROW(Manuscript::read(path("locked.pdf")), AudioErr);
}

// A scan: the page as a picture with noise and a slight tilt, no text layer.
TEST_F(PdfRead, ScannedPagesAreReadByOcr) {
  const auto english = tp::englishSample(2);
  tp::Picture page = tp::renderPage(english, 1275, 1650, false, 1.2, 0.004);
  tp::writeScannedPdf(path("scan.pdf"), {page}, 612, 792);
  Json m = Manuscript::read(path("scan.pdf"));
  EXPECT_FALSE(m.contains("scan"));
  const std::string text = chapterText(m);
  // noise costs a word here and there; clean renders are held to 95 % below
  EXPECT_GE(tp::wordRecall(tp::plainText(english), text), 0.9) << text;
  EXPECT_EQ(text.rfind("Chapter One\n", 0), 0u) << text;
}

TEST_F(PdfRead, ThinTextLayerSwitchesToOcrWholly) {
  // White text: present in the text layer, invisible to OCR. 19 characters on one page are
  // too few (the page is read by OCR, which sees nothing), 20 are enough.
  auto whitePdf = [&](const std::string& name, const std::string& text) {
    tp::writeTextPdf(path(name), {{{{false, text}}, 1, false}}, {.pageNumbers = false, .white = true});
  };
  whitePdf("thin.pdf", "abcdefghij klmnopqr");   // 19 characters
  whitePdf("enough.pdf", "abcdefghij klmnopqrs");  // 20
  EXPECT_EQ(chapterText(Manuscript::read(path("thin.pdf"))), "");
  EXPECT_EQ(chapterText(Manuscript::read(path("enough.pdf"))), "abcdefghij klmnopqrs\n\n");
}

TEST_F(PdfRead, ParallelOcrMatchesOneByOne) {
  std::vector<Scan::GrayImage> pages;
  for (int i = 0; i < 3; ++i) {
    auto blocks = tp::englishSample(1 + i);
    tp::Picture p = tp::renderPage({blocks.begin() + i, blocks.end()}, 850, 1100, false);
    Scan::GrayImage g{p.width, p.height, {}};
    for (size_t k = 0; k < p.rgb.size(); k += 3) g.pixels.push_back(p.rgb[k]);
    pages.push_back(std::move(g));
  }
  std::string serial;
  for (const auto& g : pages) serial += Scan::ocr(g) + "\n\n";
  std::string parallel = Scan::ocrPages(static_cast<int>(pages.size()),
                                        [&] { return [&](int i) { return pages[static_cast<size_t>(i)]; }; });
  EXPECT_EQ(parallel, serial);
  EXPECT_NE(serial.find("Chapter One"), std::string::npos);
}

// Bounds of an OCR job over blank pages: the page count is refused before any page is
// rendered, time and Cancel end the job with a refusal, and progress counts every page.
TEST_F(PdfRead, OcrJobsKeepToTheirBounds) {
  const Scan::GrayImage blank{160, 120, std::vector<uint8_t>(160 * 120, 255)};
  struct Case {
    const char* name;
    int pages;
    Scan::OcrControl control;
    bool stopAtFirstPage;
    std::string reason;  // "" for a finished job
  };
  std::stop_source stopped, stopLater;
  stopped.request_stop();
  const Case cases[] = {
      {"finished", 12, {}, false, ""},
      {"too many pages", 12, {.maxPages = 11}, false, "tooManyPages"},
      {"no time", 12, {.maxTime = std::chrono::milliseconds(0)}, false, "tooSlow"},
      {"cancelled before", 12, {.stop = stopped.get_token()}, false, "cancelled"},
      {"cancelled while reading", 400, {.stop = stopLater.get_token()}, true, "cancelled"},
  };
  for (const Case& c : cases) {
    std::atomic<int> rendered{0};
    std::vector<std::pair<int, int>> progress;
    Scan::OcrControl control = c.control;
    control.progress = [&](int done, int total) {
      progress.emplace_back(done, total);
      if (c.stopAtFirstPage) stopLater.request_stop();
    };
    auto makeRenderer = [&]() -> Scan::PageRenderer {
      return [&](int) {
        ++rendered;
        return blank;
      };
    };
    if (c.reason.empty()) {
      EXPECT_EQ(Scan::ocrPages(c.pages, makeRenderer, control), std::string(2 * c.pages, '\n')) << c.name;
      ASSERT_EQ(progress.size(), static_cast<size_t>(c.pages)) << c.name;
      for (int i = 0; i < c.pages; ++i) EXPECT_EQ(progress[static_cast<size_t>(i)], std::pair(i + 1, c.pages));
      continue;
    }
    try {
      Scan::ocrPages(c.pages, makeRenderer, control);
      ADD_FAILURE() << c.name << ": finished";
    } catch (const ReadRefusal& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      EXPECT_EQ(failureReason(e), c.reason) << c.name;
    }
    if (c.reason == "tooManyPages") {
      EXPECT_EQ(rendered.load(), 0) << c.name;
    }
    EXPECT_LT(rendered.load(), c.pages) << c.name;
  }
}

TEST_F(PdfRead, PdfsWithMorePagesThanOcrReadsAreRefusedUnread) {
  // Blank pages have no text layer, so every page would go to OCR.
  testing::writeBytes(path("blank.pdf"), blankPdf(Scan::OcrControl{}.maxPages + 1));
  try {
    Manuscript::read(path("blank.pdf"));
    ADD_FAILURE() << "read";
  } catch (const ReadRefusal& e) {
    EXPECT_EQ(e.reason(), "tooManyPages");
  }
}

TEST_F(PdfRead, HugePagesRenderWithinThePixelBound) {
  testing::writeBytes(path("huge.pdf"), blankPdf(2, 14400));
  Pdf::Document doc(readFile(path("huge.pdf")));
  const Scan::GrayImage page = doc.renderForOcr(0);
  ASSERT_FALSE(page.empty());
  EXPECT_LE(static_cast<double>(page.width) * page.height, Scan::kMaxPagePixels);
  EXPECT_GE(std::min(page.width, page.height), 4900);
  // Blank paper is still an empty text, not a failure.
  EXPECT_EQ(chapterText(Manuscript::read(path("huge.pdf"))), "");
}

// A page count that promises pages the tree does not hold, or a tree that loops back on
// itself, is a damaged file; honest blank pages still read as an empty text.
TEST_F(PdfRead, PagesThatCannotBeFoundAreDamageNotBlankPaper) {
  const std::pair<const char*, std::string> damaged[] = {
      {"lying count", blankPdf(1, 612, "3 0 R", 40)},
      {"loop", blankPdf(1, 612, "2 0 R", 1)},
      {"loop below the root",
       blankPdf(1, 612, "3 0 R 4 0 R", 3, "4 0 obj << /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 2 >> endobj\n")},
  };
  for (const auto& [name, bytes] : damaged) {
    testing::writeBytes(path("damaged.pdf"), bytes);
    try {
      Json m = Manuscript::read(path("damaged.pdf"));
      ADD_FAILURE() << name << ": read as " << m.dump();
    } catch (const ReadRefusal& e) {
      EXPECT_EQ(e.reason(), "damaged") << name;
    }
    EXPECT_EQ(testing::readBytes(path("damaged.pdf")), bytes) << name;
  }
  testing::writeBytes(path("blank.pdf"), blankPdf(2));
  EXPECT_EQ(chapterText(Manuscript::read(path("blank.pdf"))), "");
}

class PhotoRead : public PdfRead {};

// A tiny file declaring a picture of gigabytes is refused from its header, before decoding.
TEST_F(PhotoRead, PhotosDeclaringTooManyPixelsAreRefusedUndecoded) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{30000, 30000}, {10001, 10000}, {100'000'001, 1}};
  for (auto [w, h] : sizes) {
    const std::string bytes = pngDeclaring(w, h);
    testing::writeBytes(path("bomb.png"), bytes);
    try {
      Manuscript::read(path("bomb.png"));
      ADD_FAILURE() << w << " x " << h << ": read";
    } catch (const ReadRefusal& e) {
      EXPECT_EQ(e.reason(), "pictureTooLarge") << w << " x " << h;
    }
    EXPECT_EQ(Scan::ocrImage(path("bomb.png")), "");
    EXPECT_EQ(testing::readBytes(path("bomb.png")), bytes);
  }
}

TEST_F(PhotoRead, EveryPhotoKindIsReadUpright) {
  const auto english = tp::englishSample(2);
  const tp::Picture page = tp::renderPage(english, 1275, 1650, false);
  tp::writePng(path("page.png"), page);
  // Pixels stored turned a quarter to the left, with the EXIF tag that turns them back.
  tp::writeJpeg(path("turned.jpg"), tp::rotateQuarterTurns(page, 3));
  std::vector<std::string> files = {"page.png", "turned.jpg"};
  if (std::system(("exiftool -q -overwrite_original -n -Orientation=6 " + path("turned.jpg").string()).c_str()) != 0)
    files.pop_back();
  if (std::system(("heif-enc -q 90 -o " + path("page.heic").string() + " " + path("page.png").string() + " >/dev/null 2>&1").c_str()) == 0)
    files.push_back("page.heic");
  else
    ADD_FAILURE() << "heif-enc could not write a HEIC photo";
  for (const std::string& name : files) {
    Json m = Manuscript::read(path(name));
    EXPECT_EQ(m["scan"], true) << name;
    EXPECT_EQ(m["title"], fs::path(name).stem().string());
    EXPECT_EQ(m["author"], "");
    EXPECT_GE(tp::wordRecall(tp::plainText(english), chapterText(m)), 0.95) << name << ": " << chapterText(m);
  }
}

TEST_F(PhotoRead, ArabicPhotoReadsRightToLeft) {
  const auto arabic = tp::arabicSample();
  tp::writePng(path("arabic.png"), tp::renderPage(arabic, 1275, 1650, true));
  Json m = Manuscript::read(path("arabic.png"));
  const std::string text = chapterText(m);
  EXPECT_GE(tp::wordRecall(tp::plainText(arabic), text), 0.85) << text;
  EXPECT_EQ(text.rfind("\u0627\u0644\u0641\u0635\u0644", 0), 0u) << text;
}

TEST_F(PhotoRead, PhotosWithoutTextAreUnreadable) {
  tp::writePng(path("blank.png"), tp::renderPage({}, 400, 500, false));
  testing::writeBytes(path("fake.jpg"), "not a picture");
  testing::writeBytes(path("empty.webp"), "");
  for (const char* name : {"blank.png", "fake.jpg", "empty.webp", "missing.heic"}) {
    EXPECT_THROW(Manuscript::read(path(name)), AudioErr) << name;
  }
}

}  // namespace
}  // namespace ov
