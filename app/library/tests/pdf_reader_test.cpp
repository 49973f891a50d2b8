// PDFs and page photos read end to end: text layers of our own layout, scanned pages and
// photos through OCR, damaged and locked files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_err.h"
#include "manuscript.h"
#include "pdf_reader.h"
#include "platform/files.h"
#include "test_pages.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
namespace tp = testpages;

class PdfRead : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempDir>("pdf", OV_BINARY_DIR); }
  fs::path path(const std::string& name) const { return dir_->path() / name; }
  std::unique_ptr<TempDir> dir_;
};

TEST_F(PdfRead, Probe) {
  auto en = tp::englishSample(8);
  tp::writeTextPdf(path("book.pdf"), {{en, 2, false}, {tp::arabicSample(), 1, true}}, {"The Book", "Ann Author"});
  fs::copy_file(path("book.pdf"), "/tmp/w20/book.pdf", fs::copy_options::overwrite_existing);
  Json r = Manuscript::read(path("book.pdf"));
  std::cout << r.dump(2) << std::endl;
}

}  // namespace
}  // namespace ov
