// PDF import against the tools a user would reach for instead.
//  1. A long two-column PDF with headings read as a manuscript, timed against `pdftotext` on
//     the same file (which finds no headings and keeps every printed line break).
//  2. Scanned pages read by OCR on all cores, in pages per second, against the `tesseract`
//     command run on the same page images, one page per core, one thread per page. The runs
//     alternate: the studio (each thread rendering with its own document), the command, and
//     the studio rendering every page with one shared document under a lock; each round's
//     ratios are printed, then their minimum, median and maximum, with the load average. The
//     two studio ways must give the same text.
//
// usage: bench_library_pdf [pages] [scanned pages] [rounds]   (default 300, 32 and 1; 0 pages
// leave out the text PDF; needs pdftotext, pdftoppm and tesseract on PATH)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Every page rendered with the one document under a lock, ahead of the OCR threads.
std::string ocrOneDocument(const ov::Pdf::Document& doc) {
  std::mutex renderLock;
  return ov::Scan::ocrPages(doc.pageCount(), [&]() -> ov::Scan::PageRenderer {
    return [&](int index) {
      std::lock_guard lock(renderLock);
      return doc.renderForOcr(index);
    };
  });
}

void printSpread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.2f, median %.2f, max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 300;
  const int scanned = argc > 2 ? std::atoi(argv[2]) : 32;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);
  ov::TempDir dir("pdf-bench");

  auto t = clock_type::now();
  // 1. Text layer
  if (pages > 0) {
    const auto book = dir.path() / "book.pdf";
    int written = 0;
    for (int paragraphs = pages * 5; written < pages; paragraphs += paragraphs / 4) {
      written = tp::writeTextPdf(book, {{tp::englishSample(paragraphs), 2, false}}, {"Bench", "Author"});
    }
    ov::Manuscript::read(book);  // warm the font and file caches
    t = clock_type::now();
    ov::Json m = ov::Manuscript::read(book);
    const double ours = secondsSince(t);
    const double tool = timeCommand("pdftotext '" + book.string() + "' '" + (dir.path() / "book.txt").string() + "'");
    size_t headings = 0;
    const std::string text = m["chapters"][0]["text"].get<std::string>();
    for (size_t i = text.find("\nChapter "); i != std::string::npos; i = text.find("\nChapter ", i + 1)) ++headings;
    std::printf("text PDF, %d pages: studio %.2f s, pdftotext %.2f s, ratio %.2f (headings on their own lines: %zu)\n",
                written, ours, tool, ours / tool, headings);
  }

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
  // the same page images, as the studio renders them (1700 × 2200), for the command line
  const auto images = dir.path() / "img";
  std::filesystem::create_directories(images);
  timeCommand("pdftoppm -gray -scale-to 2200 '" + scan.string() + "' '" + (images / "p").string() + "'");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string tesseract = "cd '" + images.string() + "' && ls *.pgm | OMP_THREAD_LIMIT=1 xargs -P " +
                                std::to_string(cores) + " -I{} tesseract {} {}.out -l ara+eng >/dev/null 2>&1";
  std::printf("OCR, %d pages on %u cores, %d rounds; load average before: %s\n", scanned, cores, rounds,
              loadAverage().c_str());
  std::vector<double> ratios, lockedRatios;
  std::string ocr;
  bool same = true;
  for (int round = 0; round < rounds; ++round) {
    t = clock_type::now();
    ocr = ov::Pdf::ocrPDF(doc);
    const double oursOcr = secondsSince(t);
    const double toolOcr = timeCommand(tesseract);
    t = clock_type::now();
    const std::string locked = ocrOneDocument(doc);
    const double lockedOcr = secondsSince(t);
    same = same && locked == ocr;
    ratios.push_back(toolOcr / oursOcr);
    lockedRatios.push_back(toolOcr / lockedOcr);
    std::printf(
        "  round %d: studio %.2f pages/s, tesseract command %.2f pages/s, one locked document %.2f pages/s; "
        "ratio %.2f (locked %.2f); load %s\n",
        round + 1, scanned / oursOcr, scanned / toolOcr, scanned / lockedOcr, toolOcr / oursOcr, toolOcr / lockedOcr,
        loadAverage().c_str());
  }
  printSpread("ratio, command time / studio time", ratios);
  printSpread("ratio, command time / locked studio time", lockedRatios);
  std::printf("same text both ways: %s\n", same ? "yes" : "NO");
  return ocr.empty() || !same ? 1 : 0;
}
