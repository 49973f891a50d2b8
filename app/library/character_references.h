#pragma once
// Character references in text that reached us still written as markup ("Tom&#39;s",
// "Fish &amp; Chips"): a package document's fields read without an XML parser, or a
// property a tool wrote escaped twice.
#include <string>
#include <string_view>

namespace ov::text {

// The text with numeric references (decimal and hexadecimal) and the common named ones
// replaced by their characters, in one pass; a reference that names no character, or an
// unknown name, stays as written.
std::string decodeCharacterReferences(std::string_view s);

}  // namespace ov::text
