#pragma once
// The title block a document with headings by font size may open with: the book's title set
// larger than every chapter heading after it (or as large, and centred where they are not),
// then its author (and perhaps a subtitle) in short lines before the first chapter. It names
// the book; it is no chapter and no narration.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::Manuscript {

// A paragraph of a document as its headings are found: its trimmed text, font size, whether
// it is a heading and whether it is centred.
struct MarkedParagraph {
  std::string text;
  double size = 0;
  bool heading = false;
  bool centred = false;
};

struct TitleBlock {
  std::string title;
  std::string author;     // empty when the block names none
  size_t paragraphs = 0;  // the leading paragraphs the block takes
};

// The block the paragraphs open with, if any. `knownAuthor` (the document's own property)
// tells the author's line apart from a subtitle when no line says "by …".
std::optional<TitleBlock> findTitleBlock(const std::vector<MarkedParagraph>& paragraphs, std::string_view knownAuthor);

}  // namespace ov::Manuscript
