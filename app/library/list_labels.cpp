/*
 * Turns a list item's number into its bare label. The two lookups map a document format's style
 * name to a ListCounter; listCounterText takes that with the number and checks the range before
 * calling a converter, since the converters have no guard of their own.
 */
#include "list_labels.h"

namespace ov {

namespace {

std::string roman(long n, bool upper) {
  // Largest first, with the subtractive pairs in their places, so taking the biggest value that
  // fits is enough: 1994 gives m, cm, xc, iv.
  static const std::pair<int, const char*> parts[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                      {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                                                      {5, "v"},    {4, "iv"},   {1, "i"}};
  std::string out;
  for (auto [value, letters] : parts) {
    for (; n >= value; n -= value) out += letters;
  }
  if (upper) {
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// a..z, then aa..zz, as spreadsheets and word processors count on.
std::string letters(long n, bool upper) {
  std::string out;
  // No letter stands for zero, hence n - 1: 28 gives "b" (27 % 26 = 1), then n = 1 puts "a" before
  // it.
  for (; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>((upper ? 'A' : 'a') + (n - 1) % 26));
  return out;
}

}  // namespace

std::string listCounterText(long n, ListCounter style) {
  switch (style) {
    case ListCounter::none: return "";
    case ListCounter::lowerRoman:
    case ListCounter::upperRoman:
      if (n > 0 && n < 4000) return roman(n, style == ListCounter::upperRoman);
      break;
    // 18278 is 26 + 676 + 17576, so the last label is "zzz".
    case ListCounter::lowerLetter:
    case ListCounter::upperLetter:
      // Past a few hundred items letters are no way to count; so the label stays short.
      if (n > 0 && n <= 18278) return letters(n, style == ListCounter::upperLetter);
      break;
    case ListCounter::decimal: break;
  }
  return std::to_string(n);
}

ListCounter wordNumberFormat(std::string_view f) {
  if (f == "lowerRoman") return ListCounter::lowerRoman;
  if (f == "upperRoman") return ListCounter::upperRoman;
  if (f == "lowerLetter") return ListCounter::lowerLetter;
  if (f == "upperLetter") return ListCounter::upperLetter;
  if (f == "none") return ListCounter::none;
  return ListCounter::decimal;
}

// Case tells the styles apart, so the value must not be lowercased first; "1" takes the final
// return.
ListCounter htmlListType(std::string_view t) {
  if (t == "i") return ListCounter::lowerRoman;
  if (t == "I") return ListCounter::upperRoman;
  if (t == "a") return ListCounter::lowerLetter;
  if (t == "A") return ListCounter::upperLetter;
  return ListCounter::decimal;
}

}  // namespace ov
