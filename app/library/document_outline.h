#pragma once
// The outline of a structured document: which of its paragraphs are headings, how high each
// stands, and which level of them divides the book into its chapters. The headings below that
// level are section titles inside a chapter; those above it (the book's title, a part) head
// the chapters they hold.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "attributed_text.h"

namespace ov::Manuscript {

// What the outline needs to know of a paragraph.
struct OutlineFacts {
  size_t chars = 0;  // graphemes, counted up to 120
  double size = 0;   // font size of its first character, 0 for none
  bool bold = false;
  bool boxed = false;  // in a note, sidebar, table, list or caption
  bool endsWithStop = false;
  int level = 0;  // heading level the document declares, 0 for none
};

// Each paragraph's rank as a heading, 1 the highest, 0 for a paragraph that is none: a
// declared heading ranks by its level; a short paragraph set 1.2 times the median size or
// more ranks by its size (larger is higher). A short bold one that ends without a full stop is
// a heading only in a document that has at most one of those (its title; its chapters are set in
// bold body text). No paragraph in a box is a heading.
std::vector<int> headingRanks(const std::vector<OutlineFacts>& paragraphs);

// The rank whose headings are the book's chapters (0 when no rank divides the book, and every
// heading is taken as a chapter's): the highest that occurs more than once and whose chapters
// hold most of the text, unless its headings mostly lead straight to a lower heading (parts), or
// the one that holds two thirds of the text does ("Contents" over a manual's chapters).
// `chars` gives each paragraph's length.
int chapterRank(const std::vector<int>& ranks, const std::vector<size_t>& chars);

// A document's paragraphs, trimmed (the empty ones too), with their heading ranks.
struct OutlinedLine {
  std::string text;
  int rank = 0;
};
std::vector<OutlinedLine> outlinedLines(const AttributedText& text);

// Appends a line of a document's own text as the page reads it: a line that begins with "#" (a
// command at a root prompt, a comment in a code block) or with the escape itself gets a
// backslash before it, so that only the headings the readers mark "# " are read as headings.
void appendTextLine(std::string& out, std::string_view line);

// A text of the document's own lines (a PDF's, a scan's) escaped as appendTextLine escapes each
// line; with `headingsMarked`, its "# " lines are the reader's headings and stay as they are.
std::string escapedTextLines(std::string_view text, bool headingsMarked = false);

}  // namespace ov::Manuscript
