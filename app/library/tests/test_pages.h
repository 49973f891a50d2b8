#pragma once
// Test documents with known text: PDFs laid out with Cairo and Pango (columns, wrapped
// lines with hyphens, page numbers, headings, Arabic pages, metadata), scanned pages without
// a text layer, and page photos.
#include <filesystem>
#include <string>
#include <vector>

namespace ov::testpages {

struct Block {
  bool heading = false;
  std::string text;
};

struct Section {
  std::vector<Block> blocks;
  int columns = 1;
  bool arabic = false;
};

struct PdfOptions {
  std::string title, author;
  bool pageNumbers = true;
  bool hyphenate = true;
  bool white = false;  // text drawn white on white: in the text layer, invisible on the page
};

// Lays the sections out on letter-size pages (each section starts a new page). Returns the
// number of pages written.
int writeTextPdf(const std::filesystem::path& file, const std::vector<Section>& sections, const PdfOptions& options);

// English and Arabic sample texts: headings and paragraphs of ordinary prose.
std::vector<Block> englishSample(int paragraphs);
std::vector<Block> arabicSample();

// The words of a text, for recall: split at white space, punctuation stripped from both ends.
std::vector<std::string> wordsOf(const std::string& text);
// Share of the expected words found in the actual text (each actual word used once).
double wordRecall(const std::string& expected, const std::string& actual);
std::string plainText(const std::vector<Block>& blocks);

// A page image of the blocks (white paper, black text), width × height pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows top down
};
Picture renderPage(const std::vector<Block>& blocks, int width, int height, bool arabic, double rotateDegrees = 0,
                   double noise = 0);
Picture rotateQuarterTurns(const Picture& p, int turns);  // clockwise

void writePng(const std::filesystem::path& file, const Picture& p);
void writeJpeg(const std::filesystem::path& file, const Picture& p);
// A PDF with the picture as its only content on a page of the given size in points.
void writeScannedPdf(const std::filesystem::path& file, const std::vector<Picture>& pages, double widthPt,
                     double heightPt);

}  // namespace ov::testpages
