// PDFs and page photos read end to end: text layers of our own layout, scanned pages and
// photos through OCR, damaged and locked files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "audio/audio_err.h"
#include "manuscript.h"
#include "pdf_reader.h"
#include "platform/files.h"
#include "test_files.h"
#include "test_pages.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
namespace tp = testpages;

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
  std::string parallel = Scan::ocrPages(static_cast<int>(pages.size()), [&](int i) { return pages[static_cast<size_t>(i)]; });
  EXPECT_EQ(parallel, serial);
  EXPECT_NE(serial.find("Chapter One"), std::string::npos);
}

class PhotoRead : public PdfRead {};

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
