#pragma once
// The readable article text of a web page, by a fixed sequence of whole-text pattern
// replacements (no document tree): navigation, scripts and short stray lines go, h1 to h3
// become "# " headings, paragraphs are separated by blank lines.
#include <chrono>
#include <string>
#include <string_view>

namespace ov::Scan {

struct Readable {
  std::string title;
  std::string text;
};

// html: UTF-8. The searches together may take at most searchTime; a page that needs more
// throws RegexTimeout.
Readable readable(std::string_view html, std::chrono::milliseconds searchTime = std::chrono::seconds(20));

// HTML character references replaced: 16 named ones and numeric ones ("&#65;", "&#x41;").
std::string decode(std::string_view text);

// Tags removed, references decoded, trimmed of whitespace and newlines.
std::string strip(std::string_view fragment);

}  // namespace ov::Scan
