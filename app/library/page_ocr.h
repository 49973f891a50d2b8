#pragma once
// Page OCR: photos of printed pages and PDF pages without a text layer, read in English and
// Arabic, the recognised pieces put into reading order and joined into lines and paragraphs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ov::Scan {

// An 8-bit grey picture, rows top down.
struct GrayImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  bool empty() const { return width <= 0 || height <= 0 || pixels.empty(); }
};

// A recognised piece: one text line's box in the picture's normalised space (0 to 1, origin
// at the lower left, y upwards) and its text.
struct Piece {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  std::string text;
  double height() const { return maxY - minY; }
  double midY() const { return (minY + maxY) / 2; }
};

// Reading order (lines top down; Arabic lines right to left) and the line and paragraph
// joins. Whitespace-only pieces are left out. "" for no pieces.
std::string joinPieces(std::vector<Piece> pieces);

// The text of one picture; "" when nothing is recognised. Never throws.
std::string ocr(const GrayImage& picture);

// The text of a photo file (orientation applied); "" when it cannot be read as a picture.
std::string ocrImage(const std::filesystem::path& file);

// Renders and reads pages 0..count-1, spread over the cores; each page's text followed by
// "\n\n" (nothing for a page that cannot be rendered), in page order. render is called from
// several threads, one call at a time.
std::string ocrPages(int count, const std::function<GrayImage(int)>& render);

// The render scale of a page for OCR: a longer side of 2200 units, between 1 and 3 times.
double renderScale(double width, double height);

}  // namespace ov::Scan
