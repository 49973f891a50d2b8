#pragma once
// Manuscript reading: one file in, the manuscript result out: {"title", "author",
// "chapters": [{"title", "text"}]}, with "leftOut": [{"part", "reason"}] when parts of the file
// could not be read (a reading that kept no text then is refused instead). A chapter's lines
// end with "\n"; a line that begins with "# " is a heading (readers mark headings, they never
// cut chapters at them). In the text of a document (not plain text or Markdown) a line of its
// own that begins with "#" or "\" has a backslash put before it, so that no command or comment
// of it reads as a heading.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "attributed_text.h"
#include "page_ocr.h"
#include "platform/json.h"

namespace ov::Manuscript {

// Chooses the reader by the file's extension. Throws: std::system_error when the file
// cannot be read, DocumentError when its content cannot be understood, AudioErr::read for
// kinds that have no reader here.
Json read(const std::filesystem::path& file);
// The same; the OCR of photos and scanned PDFs keeps to control (ReadRefusal past it).
Json read(const std::filesystem::path& file, const Scan::OcrControl& control);
// The same, reading file (a descriptor's path under /proc, say) as the kind and title that
// named gives.
Json read(const std::filesystem::path& file, const Scan::OcrControl& control, const std::filesystem::path& named);

// The whole file as text: strict UTF-8, else UTF-16 (with a byte-order mark, or when the
// bytes plainly are UTF-16), else Windows-1256, else UTF-8 with U+FFFD for bad bytes.
std::string readText(const std::filesystem::path& file);
std::string decodeText(std::string_view bytes);

// Markdown to plain text with "# " headings.
std::string markdown(std::string_view text);

// The same, with the title the text shows first as a document's is found (shownTitle in
// title_block.h), each heading ranked by its level: "# Title" over "## …" sections heads the
// book though text of its own stands under it; a front matter block is no text before it. ""
// for none. Its headings all stay "# " lines.
struct MarkdownText {
  std::string text;
  std::string shownTitle;
};
MarkdownText readMarkdown(std::string_view text, std::string_view fileStem = {});

// Plain text with "# " headings found from font size and weight.
std::string markHeadings(const AttributedText& text);

// The same without the title block the text may open with (title_block.h), and what it names.
struct TitledText {
  std::string text;
  std::optional<std::string> title, author;
  std::string firstHeading;  // the title the text shows first (shownTitle in title_block.h), or ""
};
// `knownTitle`, the document's own, tells a heading that repeats the book's title from its
// chapters' when the text opens with no title block; with `fileStem`, the title is chosen as
// bookTitle (title_block.h) chooses it.
TitledText markHeadingsAndTitle(const AttributedText& text, std::string_view knownAuthor,
                                std::string_view knownTitle = {}, std::string_view fileStem = {});

// A document of any kind the attributed-text readers know (DOCX, ODT, RTF, HTML, web
// archive, plain text), recognised from its bytes; ext (lower case) breaks ties.
DocumentReading readDocument(std::string_view bytes, const std::string& ext);

}  // namespace ov::Manuscript
