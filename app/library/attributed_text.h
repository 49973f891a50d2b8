#pragma once
// Text with font runs, as the document readers yield it: the plain text (UTF-8) and, for
// byte ranges of it, the font size in points, whether the font is bold, whether the
// paragraph is centred, the heading level the document gives it and whether it stands in a
// box beside the running text. Headings are found from these (Manuscript::markHeadings).
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct FontRun {
  size_t begin = 0;  // byte range in AttributedText::text
  size_t end = 0;
  double size = 0;
  bool bold = false;
  bool centred = false;  // its paragraph is centred (a title page's lines)
  int level = 0;         // its paragraph's heading level in the document (1 the highest), 0 for none
  bool boxed = false;    // in a note, sidebar, table, list or caption: never a chapter's heading
};

struct AttributedText {
  std::string text;
  std::vector<FontRun> runs;  // ordered, non-overlapping; gaps have no font

  // The run holding byte i, or nullptr when that byte has no font.
  const FontRun* fontAt(size_t i) const;
};

// A part of a document that its reader could not take in and left out, and why, as a reason
// code of read_failure.h ("tooLarge", "tooDeep", "link", "damaged", "missing", "outside"). A
// reading that left something out is never passed off as whole: the import names the part.
struct LeftOut {
  std::string part;  // a member of the archive, a file; "" for the document's own text
  std::string reason;
};

// A document reader's result: the text and the document's own title and author, when it
// names them, and what of it could not be read.
struct DocumentReading {
  AttributedText body;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::vector<LeftOut> leftOut;
};

// A document that its reader cannot make sense of (not the kind it claims, damaged, too
// large). The message says what is wrong, for logs and tests; users see "unreadable".
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Character formatting of a run. Documents keep separate size and weight for complex
// scripts (Arabic, Hebrew, ...); those apply to text in such a script when they are set.
struct RunStyle {
  double size = 0;
  bool bold = false;
  std::optional<double> csSize;
  std::optional<bool> csBold;
  bool centred = false;  // the paragraph's alignment, where the reader knows it
  int level = 0;         // the paragraph's heading level, where the document declares one
  bool boxed = false;    // inside a note, sidebar, table, list or caption
};

// Builds an AttributedText paragraph by paragraph.
class AttributedBuilder {
 public:
  void append(std::string_view utf8, const RunStyle& style);
  void appendUnstyled(std::string_view utf8);
  // Ends the paragraph: a line feed, even after an empty paragraph.
  void paragraphBreak();
  // Ends the paragraph unless nothing has been written since the last break (HTML blocks).
  void softParagraphBreak();
  size_t size() const { return out_.text.size(); }
  bool atLineStart() const { return out_.text.empty() || out_.text.back() == '\n'; }
  AttributedText finish();

 private:
  AttributedText out_;
};

// True when the text holds a character of a right-to-left script.
bool hasRightToLeft(std::string_view utf8);

// A limit on the text one document may produce, so a hostile file cannot exhaust memory.
inline constexpr size_t kMaxDocumentText = 256u << 20;

}  // namespace ov
