#pragma once
// The numbers of ordered lists as a reader of the document sees them ("3", "iv", "C"):
// the readers put them before each item's text, since the document holds only the rule.
#include <string>
#include <string_view>

namespace ov {

enum class ListCounter { decimal, lowerRoman, upperRoman, lowerLetter, upperLetter, none };

// n in the counter's style; numbers a style cannot write (0 or less in Roman or letters,
// 4000 and more in Roman) fall back to decimal, as word processors do.
std::string listCounterText(long n, ListCounter style);

// Word's numFmt values and HTML's <ol type> letters; unknown ones read as decimal.
ListCounter wordNumberFormat(std::string_view numFmt);
ListCounter htmlListType(std::string_view type);

}  // namespace ov
