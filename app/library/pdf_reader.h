#pragma once
// PDF manuscripts: text rebuilt from glyph positions, page OCR when the text layer is too
// thin, title and author from the document's metadata.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "page_ocr.h"
#include "pdf_text_rebuild.h"
#include "platform/json.h"

namespace ov::Pdf {

// An open PDF document. Not safe for use from several threads at once.
class Document {
 public:
  // Throws AudioErr::read when the bytes are no PDF, are damaged beyond opening or locked.
  explicit Document(std::string bytes);
  // Another instance over the same bytes, for work on another thread.
  std::unique_ptr<Document> reopen() const;
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int pageCount() const;
  // Whether the page the count promises can be found in the page tree.
  bool hasPage(int index) const;
  // The page's text layer with glyph boxes (right-to-left lines in logical order).
  Manuscript::PageGlyphs glyphs(int index) const;
  // The page rendered for OCR; empty when it cannot be rendered.
  Scan::GrayImage renderForOcr(int index) const;
  std::string title() const;
  std::string author() const;

 private:
  Document(const Document& from, int);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of every page, each followed by "\n\n", rebuilt from the glyphs; long documents
// are read on several threads, each with its own instance.
std::string rebuiltText(const Document& doc);

// Every page rendered and read by OCR, in page order, each thread rendering with its own
// instance; throws ReadRefusal past the bounds of control.
std::string ocrPDF(const Document& doc, const Scan::OcrControl& control = {});

// Whether some page that the document counts cannot be found.
bool missingPages(const Document& doc);

}  // namespace ov::Pdf

namespace ov::Manuscript {

// The manuscript result of a PDF file; throws AudioErr::read when it cannot be opened,
// ReadRefusal "damaged" when it gives no text and some of its pages cannot be found, and
// ReadRefusal past the OCR bounds of control.
Json readPdf(const std::filesystem::path& file, const std::string& fallbackTitle, const Scan::OcrControl& control = {});

// The manuscript result of a page photo, marked "scan"; throws AudioErr::read when OCR
// finds no text, ReadRefusal for a picture too large and past the bounds of control.
Json readPagePhoto(const std::filesystem::path& file, const std::string& fallbackTitle,
                   const Scan::OcrControl& control = {});

}  // namespace ov::Manuscript
