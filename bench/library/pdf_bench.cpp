// PDF import against the tools a user would reach for instead.
//  1. A long two-column PDF with headings read as a manuscript, timed against `pdftotext` on
//     the same file (which finds no headings and keeps every printed line break).
//  2. Scanned pages read by OCR on all cores, in pages per second, against the `tesseract`
//     command run on the same page images, one page per core, one thread per page.
//
// usage: bench_library_pdf [pages] [scanned pages]   (default 300 and 32; needs pdftotext,
// pdftoppm and tesseract on PATH)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "manuscript.h"
#include "pdf_reader.h"
#include "platform/files.h"
#include "test_pages.h"

using clock_type = std::chrono::steady_clock;
namespace tp = ov::testpages;

namespace {

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

double timeCommand(const std::string& command) {
  auto t = clock_type::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return secondsSince(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 300;
  const int scanned = argc > 2 ? std::atoi(argv[2]) : 32;
  ov::TempDir dir("pdf-bench");

  // 1. Text layer
  const auto book = dir.path() / "book.pdf";
  int written = 0;
  for (int paragraphs = pages * 5; written < pages; paragraphs += paragraphs / 4) {
    written = tp::writeTextPdf(book, {{tp::englishSample(paragraphs), 2, false}}, {"Bench", "Author"});
  }
  ov::Manuscript::read(book);  // warm the font and file caches
  auto t = clock_type::now();
  ov::Json m = ov::Manuscript::read(book);
  const double ours = secondsSince(t);
  const double tool = timeCommand("pdftotext '" + book.string() + "' '" + (dir.path() / "book.txt").string() + "'");
  size_t headings = 0;
  const std::string text = m["chapters"][0]["text"].get<std::string>();
  for (size_t i = text.find("\nChapter "); i != std::string::npos; i = text.find("\nChapter ", i + 1)) ++headings;
  std::printf("text PDF, %d pages: studio %.2f s, pdftotext %.2f s, ratio %.2f (headings on their own lines: %zu)\n",
              written, ours, tool, ours / tool, headings);

  // 2. OCR of scanned pages
  std::vector<tp::Picture> pictures;
  auto blocks = tp::englishSample(60);
  for (int i = 0; i < scanned; ++i) {
    std::vector<tp::Block> page(blocks.begin() + (i % 40), blocks.begin() + (i % 40) + 6);
    pictures.push_back(tp::renderPage(page, 1275, 1650, false, 0.5, 0.001));
  }
  const auto scan = dir.path() / "scan.pdf";
  tp::writeScannedPdf(scan, pictures, 612, 792);
  ov::Pdf::Document doc(ov::readFile(scan));
  t = clock_type::now();
  std::string ocr = ov::Pdf::ocrPDF(doc);
  const double oursOcr = secondsSince(t);
  // the same page images, as the studio renders them (1700 × 2200), for the command line
  const auto images = dir.path() / "img";
  std::filesystem::create_directories(images);
  timeCommand("pdftoppm -gray -scale-to 2200 '" + scan.string() + "' '" + (images / "p").string() + "'");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double toolOcr = timeCommand("cd '" + images.string() + "' && ls *.pgm | OMP_THREAD_LIMIT=1 xargs -P " +
                                     std::to_string(cores) + " -I{} tesseract {} {}.out -l ara+eng >/dev/null 2>&1");
  std::printf("OCR, %d pages on %u cores: studio %.2f pages/s, tesseract command %.2f pages/s, ratio %.2f\n", scanned,
              cores, scanned / oursOcr, scanned / toolOcr, toolOcr / oursOcr);
  return ocr.empty() ? 1 : 0;
}
