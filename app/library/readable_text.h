#pragma once
// The readable article text of a web page, by a fixed sequence of whole-text pattern
// replacements made inside the page's own bytes (no document tree): navigation, scripts and
// short stray lines go, h1 to h3 become headings, paragraphs are separated by blank lines.
// Headings are carried apart from the page's own words, so that no line of its text ("# " in
// a code listing, "&#35; ") is taken for one.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ov::Scan {

struct ReadableBlock {
  std::string text;  // a heading's on one line; a paragraph's may hold line feeds
  bool heading = false;
};

struct Readable {
  std::string title;
  std::vector<ReadableBlock> blocks;
  // The blocks as a manuscript's text: headings marked "# ", the page's own lines that begin
  // with "#" or "\" escaped with a backslash (as the document readers do), blank lines
  // between blocks.
  std::string text;
};

// html: UTF-8, taken over (a page moved in is read where it stands, with no copy). The
// searches together may take at most searchTime; a page that needs more throws RegexTimeout.
Readable readable(std::string html, std::chrono::milliseconds searchTime = std::chrono::seconds(20));

// The page's bytes as UTF-8, by the character set it declares: in the Content-Type header
// (contentType, as the server sent it), else in a <meta> tag near its start; else a byte-order
// mark, else UTF-8 when the bytes are that, else Windows-1252 (which browsers read for
// undeclared pages and for "ISO-8859-1"). A byte-order mark wins over a declaration, as in
// browsers. Bytes that the character set does not map become U+FFFD, and *unmapped says
// whether there were any (a page whose bytes are not in the character set it names).
std::string pageText(std::string bytes, std::string_view contentType, bool* unmapped = nullptr);

// HTML character references replaced: 16 named ones and numeric ones ("&#65;", "&#x41;").
std::string decode(std::string_view text);

// Tags removed, references decoded, trimmed of whitespace and newlines.
std::string strip(std::string_view fragment);

}  // namespace ov::Scan
