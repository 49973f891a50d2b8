#pragma once
// Page OCR: photos of printed pages and PDF pages without a text layer, read in English and
// Arabic, the recognised pieces put into reading order and joined into lines and paragraphs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace ov::Scan {

// The most pixels a photo may declare: more is refused before anything is decoded (a tiny
// file can declare a picture of gigabytes).
inline constexpr long long kMaxPhotoPixels = 100'000'000;
// The most pixels a PDF page is rendered with for OCR: larger pages are rendered smaller.
inline constexpr double kMaxPagePixels = 25'000'000;

// What one OCR job (a photo, or the pages of a PDF) may take, how it reports and how it is
// stopped. Past a bound the job throws ReadRefusal: "tooManyPages" before any page is read,
// "tooSlow" once the time is up, "cancelled" when stop is requested.
struct OcrControl {
  int maxPages = 2000;
  std::chrono::milliseconds maxTime = std::chrono::minutes(30);
  std::stop_token stop;
  // Pages read so far and the page count, after each page; called one at a time.
  std::function<void(int done, int total)> progress;
};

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
// The same, but a photo over kMaxPhotoPixels and the bounds of control throw ReadRefusal.
std::string ocrImage(const std::filesystem::path& file, const OcrControl& control);

// A page renderer that one thread owns; makeRenderer is called once by each reading thread,
// so renderers from different calls may run at the same time.
using PageRenderer = std::function<GrayImage(int)>;

// Renders and reads pages 0..count-1, spread over the cores; each page's text followed by
// "\n\n" (nothing for a page that cannot be rendered), in page order.
std::string ocrPages(int count, const std::function<PageRenderer()>& makeRenderer, const OcrControl& control = {});

// The render scale of a page for OCR: a longer side of 2200 units, between 1 and 3 times,
// but never more than kMaxPagePixels in all.
double renderScale(double width, double height);

}  // namespace ov::Scan
