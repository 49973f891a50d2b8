#include "title_block.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "unicode_text.h"

namespace ov::Manuscript {

namespace {

std::vector<std::string_view> wordsOf(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::vector<UChar32> codePointsOf(std::string_view s) {
  std::vector<UChar32> out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    out.push_back(c);
  }
  return out;
}

bool oneOf(UChar32 c, std::u32string_view set) {
  return set.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

bool inWords(std::string_view w, std::initializer_list<const char*> list) {
  for (const char* x : list) {
    if (w == x) return true;
  }
  return false;
}

// Number words of any number, cardinal or ordinal (lowercased): English ones join with hyphens
// ("twenty-one", "forty-second") or stand apart ("one hundred"); Arabic ones may take "و"
// ("الحادي والعشرون").
bool englishNumber(std::string_view w) {
  return inWords(
      w, {"zero",       "one",       "two",        "three",      "four",      "five",      "six",         "seven",
          "eight",      "nine",      "ten",        "eleven",     "twelve",    "thirteen",  "fourteen",    "fifteen",
          "sixteen",    "seventeen", "eighteen",   "nineteen",   "twenty",    "thirty",    "forty",       "fifty",
          "sixty",      "seventy",   "eighty",     "ninety",     "hundred",   "thousand",  "first",       "second",
          "third",      "fourth",    "fifth",      "sixth",      "seventh",   "eighth",    "ninth",       "tenth",
          "eleventh",   "twelfth",   "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth",
          "nineteenth", "twentieth", "thirtieth",  "fortieth",   "fiftieth",  "sixtieth",  "seventieth",  "eightieth",
          "ninetieth",  "hundredth", "thousandth", "last",       "final"});
}

bool arabicNumber(std::string_view w) {
  return inWords(
      w,
      {"الأول",    "الاول",    "الأولى",  "الاولى",  "الثاني", "الثانية", "الثالث",  "الثالثة", "الرابع",   "الرابعة",
       "الخامس",   "الخامسة",  "السادس",  "السادسة", "السابع", "السابعة", "الثامن",  "الثامنة", "التاسع",   "التاسعة",
       "العاشر",   "العاشرة",  "الحادي",  "الحادية", "عشر",    "عشرة",    "العشرون", "العشرين", "الثلاثون", "الثلاثين",
       "الأربعون", "الأربعين", "الخمسون", "الخمسين", "الستون", "الستين",  "السبعون", "السبعين", "الثمانون", "الثمانين",
       "التسعون",  "التسعين",  "المائة",  "المئة",   "الألف",  "الأخير",  "الأخيرة", "واحد",    "اثنان",    "اثنين",
       "ثلاثة",    "أربعة",    "خمسة",    "ستة",     "سبعة",   "ثمانية",  "تسعة",    "عشرون",   "عشرين",    "ثلاثون",
       "ثلاثين",   "أربعون",   "أربعين",  "خمسون",   "خمسين",  "ستون",    "ستين",    "سبعون",   "سبعين",    "ثمانون",
       "ثمانين",   "تسعون",    "تسعين",   "مائة",    "مئة",    "ألف"});
}

bool numberWord(std::string_view w) {
  const std::string word = text::lowercase(w);
  bool english = true;
  for (size_t start = 0;;) {
    const size_t dash = word.find('-', start);
    english = english && englishNumber(std::string_view(word).substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (english) return true;
  constexpr std::string_view wa = "\xD9\x88";  // و
  return arabicNumber(word) || (word.rfind(wa, 0) == 0 && arabicNumber(std::string_view(word).substr(wa.size())));
}

int romanDigit(char c) {
  switch (c) {
    case 'I': return 1;
    case 'V': return 5;
    case 'X': return 10;
    case 'L': return 50;
    case 'C': return 100;
    case 'D': return 500;
    case 'M': return 1000;
    default: return 0;
  }
}

// A Roman numeral in its strict form, in capitals up to 4999 ("IV", "XLII") or in small letters
// up to 99 ("iv"): "Vivid", "Civil" and "Mix" are words.
bool romanNumeral(std::string_view w) {
  if (w.empty()) return false;
  const bool small = w[0] >= 'a' && w[0] <= 'z';
  std::string upper(w);
  for (char& c : upper) {
    if (small != (c >= 'a' && c <= 'z')) return false;
    if (small) c = static_cast<char>(c - 'a' + 'A');
  }
  int value = 0;
  for (size_t i = 0; i < upper.size(); ++i) {
    const int d = romanDigit(upper[i]);
    if (!d) return false;
    value += i + 1 < upper.size() && romanDigit(upper[i + 1]) > d ? -d : d;
  }
  if (value <= 0 || value >= (small ? 100 : 5000)) return false;
  // The numeral written out strictly must be the word itself ("IIII", "IL" and "VX" are not).
  static constexpr int values[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
  static constexpr const char* numerals[] = {"M", "CM", "D", "CD", "C", "XC", "L", "XL", "X", "IX", "V", "IV", "I"};
  std::string strict;
  for (size_t i = 0; i < std::size(values); ++i) {
    for (; value >= values[i]; value -= values[i]) strict += numerals[i];
  }
  return strict == upper;
}

// A word that numbers a part: digits (of either script, "2.1" too), a Roman numeral, or a number
// or ordinal in words ("Chapter 3", "Part IV", "Book Two", "Section 2.1", "الفصل الأول", "الباب ٣").
bool partNumber(std::string_view w, bool roman = true) {
  std::string word(w);
  while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.pop_back();
  if (word.empty()) return false;
  // Digits, perhaps in dotted groups ("2.1").
  bool digits = true, digit = false;
  for (size_t i = 0; i < word.size();) {
    std::string_view rest = std::string_view(word).substr(i);
    const auto c = static_cast<UChar32>(text::firstCodePoint(rest));
    if (c == '.' && digit) {
      digit = false;
    } else {
      digit = u_isdigit(c);
      digits = digits && digit;
    }
    i += U8_LENGTH(c);
  }
  if (digits && digit) return true;
  if (roman && romanNumeral(word)) return true;
  return numberWord(word);
}

}  // namespace

bool nameLine(std::string_view p) {
  const std::vector<UChar32> c = codePointsOf(p);
  if (c.empty() || c.size() > 80 || wordsOf(p).size() > 10) return false;
  if (oneOf(c.back(), U",;:!?\u061F\u060C")) return false;
  // A full stop after three letters or more ends a sentence ("worked."), not a name ("Jr.").
  size_t letters = 0;
  if (c.back() == '.') {
    while (letters + 1 < c.size() && c[c.size() - 2 - letters] != '.' && !u_isspace(c[c.size() - 2 - letters]))
      ++letters;
  }
  return letters < 3;
}

bool chapterHeading(std::string_view line) {
  const std::string p = text::trimWhitespaceAndNewlines(line);
  auto words = wordsOf(p);
  if (words.empty()) return false;
  if (words.size() == 1 && partNumber(words[0])) return true;
  auto bare = [](std::string_view w) {
    std::string s = text::lowercase(w);
    while (!s.empty() && (s.back() == '.' || s.back() == ':')) s.pop_back();
    return s;
  };
  const std::string first = bare(words[0]);
  if (words.size() == 3 && first == "table" && text::lowercase(words[1]) == "of" && bare(words[2]) == "contents")
    return true;
  for (const char* w :
       {"chapter", "part", "book", "act", "volume", "prologue", "preface", "foreword", "introduction", "contents",
        "epilogue", "afterword", "preamble", "article", "section", "appendix", "annex", "index", "glossary",
        "bibliography", "dedication", "acknowledgements", "acknowledgments",
        // الفصل الباب الجزء المجلد المقدمة الخاتمة فصل باب جزء مجلد مقدمة تمهيد خاتمة
        "\xD8\xA7\xD9\x84\xD9\x81\xD8\xB5\xD9\x84", "\xD8\xA7\xD9\x84\xD8\xA8\xD8\xA7\xD8\xA8",
        "\xD8\xA7\xD9\x84\xD8\xAC\xD8\xB2\xD8\xA1", "\xD8\xA7\xD9\x84\xD9\x85\xD8\xAC\xD9\x84\xD8\xAF",
        "\xD8\xA7\xD9\x84\xD9\x85\xD9\x82\xD8\xAF\xD9\x85\xD8\xA9",
        "\xD8\xA7\xD9\x84\xD8\xAE\xD8\xA7\xD8\xAA\xD9\x85\xD8\xA9", "\xD9\x81\xD8\xB5\xD9\x84",
        "\xD8\xA8\xD8\xA7\xD8\xA8", "\xD8\xAC\xD8\xB2\xD8\xA1", "\xD9\x85\xD8\xAC\xD9\x84\xD8\xAF",
        "\xD9\x85\xD9\x82\xD8\xAF\xD9\x85\xD8\xA9", "\xD8\xAA\xD9\x85\xD9\x87\xD9\x8A\xD8\xAF",
        "\xD8\xAE\xD8\xA7\xD8\xAA\xD9\x85\xD8\xA9",
        // الديباجة ديباجة المادة مادة القسم الملحق ملحق الفهرس فهرس المحتويات الإهداء إهداء
        "\xD8\xA7\xD9\x84\xD8\xAF\xD9\x8A\xD8\xA8\xD8\xA7\xD8\xAC\xD8\xA9",
        "\xD8\xAF\xD9\x8A\xD8\xA8\xD8\xA7\xD8\xAC\xD8\xA9", "\xD8\xA7\xD9\x84\xD9\x85\xD8\xA7\xD8\xAF\xD8\xA9",
        "\xD9\x85\xD8\xA7\xD8\xAF\xD8\xA9", "\xD8\xA7\xD9\x84\xD9\x82\xD8\xB3\xD9\x85",
        "\xD8\xA7\xD9\x84\xD9\x85\xD9\x84\xD8\xAD\xD9\x82", "\xD9\x85\xD9\x84\xD8\xAD\xD9\x82",
        "\xD8\xA7\xD9\x84\xD9\x81\xD9\x87\xD8\xB1\xD8\xB3", "\xD9\x81\xD9\x87\xD8\xB1\xD8\xB3",
        "\xD8\xA7\xD9\x84\xD9\x85\xD8\xAD\xD8\xAA\xD9\x88\xD9\x8A\xD8\xA7\xD8\xAA",
        "\xD8\xA7\xD9\x84\xD8\xA5\xD9\x87\xD8\xAF\xD8\xA7\xD8\xA1", "\xD8\xA5\xD9\x87\xD8\xAF\xD8\xA7\xD8\xA1"}) {
    if (first != w) continue;
    if (words.size() == 1 || partNumber(words[1])) return true;
    // A part a letter numbers ("Appendix B", "Annex A", "الملحق أ").
    const bool lettered = first == "appendix" || first == "annex" ||
                          first == "\xD8\xA7\xD9\x84\xD9\x85\xD9\x84\xD8\xAD\xD9\x82" ||
                          first == "\xD9\x85\xD9\x84\xD8\xAD\xD9\x82";
    const std::string second = bare(words[1]);
    const auto c = static_cast<UChar32>(text::firstCodePoint(second));
    return lettered && u_isalpha(c) && second.size() == static_cast<size_t>(U8_LENGTH(c));
  }
  return false;
}

namespace {

// Words that describe a book rather than name a person ("A Novel", "Second Edition", "Collected
// Poems", "رواية", "الطبعة الثانية"): a line with one is a subtitle.
bool describesBook(std::string_view word) {
  std::string w = text::lowercase(word);
  while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.pop_back();
  for (const char* d :
       {"novel", "novels", "story", "stories", "tale", "tales", "poems", "poetry", "essays", "edition", "volume",
        "book", "collection", "collected", "selected", "complete", "works", "letters", "memoir", "memoirs", "romance",
        "play", "drama", "guide", "handbook", "manual", "introduction", "translation", "translated", "edited",
        "illustrated", "revised", "abridged", "unabridged", "series", "history", "studies", "study", "part",
        // رواية قصص قصة الطبعة طبعة ديوان مجموعة ترجمة كتاب دراسة شعر مسرحية سيرة الجزء
        "\xD8\xB1\xD9\x88\xD8\xA7\xD9\x8A\xD8\xA9", "\xD9\x82\xD8\xB5\xD8\xB5", "\xD9\x82\xD8\xB5\xD8\xA9",
        "\xD8\xA7\xD9\x84\xD8\xB7\xD8\xA8\xD8\xB9\xD8\xA9", "\xD8\xB7\xD8\xA8\xD8\xB9\xD8\xA9",
        "\xD8\xAF\xD9\x8A\xD9\x88\xD8\xA7\xD9\x86", "\xD9\x85\xD8\xAC\xD9\x85\xD9\x88\xD8\xB9\xD8\xA9",
        "\xD8\xAA\xD8\xB1\xD8\xAC\xD9\x85\xD8\xA9", "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8",
        "\xD8\xAF\xD8\xB1\xD8\xA7\xD8\xB3\xD8\xA9", "\xD8\xB4\xD8\xB9\xD8\xB1",
        "\xD9\x85\xD8\xB3\xD8\xB1\xD8\xAD\xD9\x8A\xD8\xA9", "\xD8\xB3\xD9\x8A\xD8\xB1\xD8\xA9",
        "\xD8\xA7\xD9\x84\xD8\xAC\xD8\xB2\xD8\xA1"}) {
    if (w == d) return true;
  }
  // An ordinal or a number ("Second Edition"); a Roman numeral may be a name's ("Louis XIV").
  return partNumber(w, false);
}

}  // namespace

bool readsAsName(std::string_view line) {
  const std::string p = text::trimWhitespaceAndNewlines(line);
  auto words = wordsOf(p);
  if (words.size() < 2 || words.size() > 6) return false;
  const std::string first = text::lowercase(words[0]);
  if (first == "a" || first == "an" || first == "the") return false;
  for (std::string_view w : words) {
    if (describesBook(w)) return false;
    for (size_t i = 0; i < w.size();) {
      const auto c = static_cast<UChar32>(text::firstCodePoint(w.substr(i)));
      if (u_isdigit(c)) return false;
      i += U8_LENGTH(c);
    }
    const auto c = static_cast<UChar32>(text::firstCodePoint(w));
    if (u_islower(c) && codePointsOf(w).size() > 3) return false;  // "de", "van", "bin" may be small
  }
  return true;
}

std::string byName(std::string_view line) {
  const std::string p = text::trimWhitespaceAndNewlines(line);
  for (std::string_view by : {"by ", "By ", "BY "}) {
    if (std::string_view(p).substr(0, by.size()) != by) continue;
    std::string name = text::trimWhitespace(std::string_view(p).substr(by.size()));
    // A year after the name is the edition's ("by Jane Austen (1803)").
    if (name.size() > 7 && name[name.size() - 7] == ' ' &&
        (name[name.size() - 6] == '(' || name[name.size() - 6] == '[') && (name.back() == ')' || name.back() == ']') &&
        std::all_of(name.end() - 5, name.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
      name = text::trimWhitespace(std::string_view(name).substr(0, name.size() - 7));
    bool capital = false;
    for (std::string_view w : wordsOf(name)) {
      const auto first = static_cast<UChar32>(text::firstCodePoint(w));
      capital = capital || u_isupper(first);
      if (u_islower(first) && codePointsOf(w).size() > 3) return "";
    }
    return capital ? name : std::string();
  }
  for (std::string_view by :
       {"\xD8\xAA\xD8\xA3\xD9\x84\xD9\x8A\xD9\x81", "\xD8\xA8\xD9\x82\xD9\x84\xD9\x85"}) {  // تأليف بقلم
    if (std::string_view(p).substr(0, by.size()) != by) continue;
    // The word, then a colon or a space: "تأليف: أحمد", "بقلم أحمد".
    std::string_view rest = std::string_view(p).substr(by.size());
    size_t at = rest.find_first_not_of(" \t");
    if (at != std::string_view::npos && rest[at] == ':') at = rest.find_first_not_of(" \t", at + 1);
    if (at == 0 || at == std::string_view::npos) return "";
    return text::trimWhitespace(rest.substr(at));
  }
  return "";
}

namespace {

// A line that opens as dialogue (a quotation mark or a dash first), sets words apart as a
// table's columns do, or reads as a sentence: a comma, colon, semicolon or ellipsis at its end, a full stop after a
// word at its end, or a sentence's end after a word inside it.
bool sentenceOrDialogue(std::string_view line) {
  const std::vector<UChar32> c = codePointsOf(line);
  if (c.empty()) return false;
  if (oneOf(c.front(), U"\"'\u201C\u201D\u2018\u2019\u00AB\u00BB\u201E\u201A\u2014\u2013-")) return true;
  if (oneOf(c.back(), U",;:\u060C\u061B\u2026")) return true;
  // Columns of a table: words set far apart.
  for (size_t i = 1, run = 0; i < c.size(); ++i) {
    run = (c[i] == ' ' || c[i] == '\t') ? run + 1 : 0;
    if (run >= 3 && i + 1 < c.size() && c[i + 1] != ' ' && c[i + 1] != '\t') return true;
  }
  // The letters of the word right before position `at`.
  auto lettersBefore = [&](size_t at) {
    size_t n = 0;
    while (at > n && u_isalpha(c[at - n - 1])) ++n;
    return n;
  };
  if (oneOf(c.back(), U".\u06D4") && lettersBefore(c.size() - 1) >= 4) return true;
  for (size_t i = 0; i + 2 < c.size(); ++i) {
    if (!oneOf(c[i], U".!?\u061F\u06D4") || lettersBefore(i) < 4 || !u_isspace(c[i + 1])) continue;
    for (size_t j = i + 1; j < c.size(); ++j) {
      if (!u_isspace(c[j])) return true;
    }
  }
  return false;
}

bool monthName(std::string_view w) {
  if (!w.empty() && w.back() == '.') w.remove_suffix(1);  // "Mar.", "Sept."
  return inWords(
      w, {"january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november",
          "december", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
          // يناير فبراير مارس أبريل إبريل ابريل مايو يونيو يوليو أغسطس اغسطس سبتمبر أكتوبر اكتوبر نوفمبر ديسمبر
          "\xD9\x8A\xD9\x86\xD8\xA7\xD9\x8A\xD8\xB1", "\xD9\x81\xD8\xA8\xD8\xB1\xD8\xA7\xD9\x8A\xD8\xB1",
          "\xD9\x85\xD8\xA7\xD8\xB1\xD8\xB3", "\xD8\xA3\xD8\xA8\xD8\xB1\xD9\x8A\xD9\x84",
          "\xD8\xA5\xD8\xA8\xD8\xB1\xD9\x8A\xD9\x84", "\xD8\xA7\xD8\xA8\xD8\xB1\xD9\x8A\xD9\x84",
          "\xD9\x85\xD8\xA7\xD9\x8A\xD9\x88", "\xD9\x8A\xD9\x88\xD9\x86\xD9\x8A\xD9\x88",
          "\xD9\x8A\xD9\x88\xD9\x84\xD9\x8A\xD9\x88", "\xD8\xA3\xD8\xBA\xD8\xB3\xD8\xB7\xD8\xB3",
          "\xD8\xA7\xD8\xBA\xD8\xB3\xD8\xB7\xD8\xB3", "\xD8\xB3\xD8\xA8\xD8\xAA\xD9\x85\xD8\xA8\xD8\xB1",
          "\xD8\xA3\xD9\x83\xD8\xAA\xD9\x88\xD8\xA8\xD8\xB1", "\xD8\xA7\xD9\x83\xD8\xAA\xD9\x88\xD8\xA8\xD8\xB1",
          "\xD9\x86\xD9\x88\xD9\x81\xD9\x85\xD8\xA8\xD8\xB1", "\xD8\xAF\xD9\x8A\xD8\xB3\xD9\x85\xD8\xA8\xD8\xB1"});
}

bool weekdayName(std::string_view w) {
  return inWords(w, {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
                     // الاثنين الإثنين الثلاثاء الأربعاء الاربعاء الخميس الجمعة السبت الأحد الاحد
                     "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xAB\xD9\x86\xD9\x8A\xD9\x86",
                     "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xAB\xD9\x86\xD9\x8A\xD9\x86",
                     "\xD8\xA7\xD9\x84\xD8\xAB\xD9\x84\xD8\xA7\xD8\xAB\xD8\xA7\xD8\xA1",
                     "\xD8\xA7\xD9\x84\xD8\xA3\xD8\xB1\xD8\xA8\xD8\xB9\xD8\xA7\xD8\xA1",
                     "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xB1\xD8\xA8\xD8\xB9\xD8\xA7\xD8\xA1",
                     "\xD8\xA7\xD9\x84\xD8\xAE\xD9\x85\xD9\x8A\xD8\xB3",
                     "\xD8\xA7\xD9\x84\xD8\xAC\xD9\x85\xD8\xB9\xD8\xA9", "\xD8\xA7\xD9\x84\xD8\xB3\xD8\xA8\xD8\xAA",
                     "\xD8\xA7\xD9\x84\xD8\xA3\xD8\xAD\xD8\xAF", "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xAD\xD8\xAF"});
}

bool allDigits(std::string_view w, size_t min, size_t max) {
  return w.size() >= min && w.size() <= max &&
         std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "13", "3rd", "29th".
bool dayWord(std::string_view w) {
  for (std::string_view end : {"st", "nd", "rd", "th"}) {
    if (endsWith(w, end)) w.remove_suffix(2);
  }
  return allDigits(w, 1, 2);
}

// "2020-07-13", "13/07/2020", "13.7.20".
bool numericDate(std::string_view w) {
  std::vector<std::string_view> parts;
  std::string seps;
  size_t start = 0;
  for (size_t i = 0; i <= w.size(); ++i) {
    if (i < w.size() && w[i] >= '0' && w[i] <= '9') continue;
    if (i < w.size() && w[i] != '-' && w[i] != '/' && w[i] != '.') return false;
    parts.push_back(w.substr(start, i - start));
    if (i < w.size()) seps += w[i];
    start = i + 1;
  }
  if (parts.size() != 3) return false;
  if (seps == "--" && allDigits(parts[0], 4, 4)) return allDigits(parts[1], 1, 2) && allDigits(parts[2], 1, 2);
  return allDigits(parts[0], 1, 2) && allDigits(parts[1], 1, 2) && allDigits(parts[2], 2, 4);
}

}  // namespace

bool dateLine(std::string_view line) {
  std::string s;
  for (UChar32 c : codePointsOf(text::lowercase(text::trimWhitespaceAndNewlines(line)))) {
    if (c >= 0x660 && c <= 0x669) c = '0' + (c - 0x660);
    text::appendUtf8(s, static_cast<char32_t>(c));
  }
  // A year alone in brackets: an edition's ("(1818)").
  if (s.size() >= 6 && (s[0] == '(' || s[0] == '[') && allDigits(std::string_view(s).substr(1, 4), 4, 4) &&
      (s[5] == ')' || s[5] == ']') && (s.size() == 6 || (s.size() == 7 && s[6] == '.')))
    return true;
  if (!s.empty() && s.back() == '.') s.pop_back();
  std::string spaced;
  for (UChar32 c : codePointsOf(s)) {
    text::appendUtf8(spaced, oneOf(c, U",\u060C()[]") ? U' ' : static_cast<char32_t>(c));
  }
  std::vector<std::string_view> ws = wordsOf(spaced);
  if (ws.empty()) return false;
  if (weekdayName(ws[0])) ws.erase(ws.begin());
  const auto year = [](std::string_view w) { return allDigits(w, 4, 4); };
  switch (ws.size()) {
    case 0: return true;
    case 1: return numericDate(ws[0]);
    case 2: return (monthName(ws[0]) && (year(ws[1]) || dayWord(ws[1]))) || (dayWord(ws[0]) && monthName(ws[1]));
    case 3:
      return (monthName(ws[0]) && dayWord(ws[1]) && year(ws[2])) || (dayWord(ws[0]) && monthName(ws[1]) && year(ws[2]));
    default: return false;
  }
}

bool readsAsTitle(std::string_view line) {
  const std::string s = text::trimWhitespaceAndNewlines(line);
  const std::vector<UChar32> c = codePointsOf(s);
  if (c.empty() || !(u_isalpha(c.front()) || u_isdigit(c.front())) || c.size() > 100 || wordsOf(s).size() > 12 ||
      std::none_of(c.begin(), c.end(), [](UChar32 x) { return u_isalpha(x); }))
    return false;
  return !sentenceOrDialogue(s) && !dateLine(s);
}

namespace {

// A file's name: one that ends in a document's extension ("The Long Night.docx"), or has no
// spaces and joins its words with underscores or, in small letters, hyphens ("long_night_v2",
// "the-long-night"); "Self-Reliance" is a title.
bool fileNameLike(std::string_view t) {
  const size_t dot = t.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string ext = text::lowercase(t.substr(dot + 1));
    for (const char* e :
         {"doc", "docx", "odt", "rtf", "txt", "text", "md", "markdown", "htm", "html", "pdf", "epub", "pages"}) {
      if (ext == e) return true;
    }
  }
  for (const char c : t) {
    if (c == ' ' || c == '\t') return false;
  }
  if (t.find('_') != std::string_view::npos) return true;
  if (t.find('-') == std::string_view::npos) return false;
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<UChar32>(text::firstCodePoint(t.substr(i)));
    if (u_isupper(c)) return false;
    i += U8_LENGTH(c);
  }
  return true;
}

// The names of languages and scripts.
bool languageWord(std::string_view w) {
  return inWords(w, {"english",  "arabic",    "french",    "german",     "spanish",    "italian",    "portuguese",
                     "russian",  "chinese",   "japanese",  "persian",    "farsi",      "urdu",       "hebrew",
                     "turkish",  "latin",     "greek",     "cyrillic",   "français",   "deutsch",    "español",
                     "العربية",  "عربي",      "العربي",    "الإنجليزية", "الانجليزية", "الإنكليزية", "الانكليزية",
                     "الفرنسية", "الألمانية", "الإسبانية", "الإيطالية",  "الفارسية",   "التركية",    "اللاتينية"});
}

// The words that qualify a language's name: a form, a region, "script", "language".
bool languageQualifier(std::string_view w) {
  return inWords(w, {"standard", "modern",   "classical",   "simplified", "traditional",   "official", "colloquial",
                     "language", "script",   "version",     "text",       "united",        "states",   "kingdom",
                     "us",       "u.s.",     "usa",         "uk",         "u.k.",          "american", "british",
                     "canada",   "canadian", "australia",   "australian", "international", "world",    "egypt",
                     "egyptian", "saudi",    "arabia",      "morocco",    "moroccan",      "lebanon",  "lebanese",
                     "syria",    "syrian",   "jordan",      "iraq",       "gulf",          "levant",   "levantine",
                     "france",   "belgium",  "switzerland", "germany",    "austria",       "spain",    "mexico",
                     "america",  "الفصحى",   "الفصحي",      "الحديثة",    "القياسية",      "الرسمية",  "المعيارية",
                     "اللغة",    "لغة",      "نص",          "النص",       "النسخة",        "مصر",      "السعودية",
                     "المغرب",   "لبنان",    "سوريا",       "الأردن",     "العراق",        "الخليج",   "الجزائر",
                     "تونس",     "ليبيا",    "الإمارات",    "قطر",        "الكويت",        "البحرين",  "عمان",
                     "اليمن",    "فلسطين",   "السودان"});
}

// A title that names only a language, a script or a region, which a page's or a template's
// title often is: "English", "Arabic, Standard", "English (United States)", "Arabic script",
// "اللغة العربية", "العربية (مصر)".
bool languageName(std::string_view title) {
  std::vector<std::string> words(1);
  for (UChar32 c : codePointsOf(text::lowercase(title))) {
    if (u_isspace(c) || oneOf(c, U",\u060C()[]/\u2013\u2014-")) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      text::appendUtf8(words.back(), static_cast<char32_t>(c));
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty() || words.size() > 6) return false;
  bool named = false;
  for (const std::string& w : words) {
    named = named || languageWord(w);
    if (!languageWord(w) && !languageQualifier(w)) return false;
  }
  return named;
}

}  // namespace

bool notATitle(std::string_view given, std::string_view fileStem) {
  const std::string t = text::trimWhitespaceAndNewlines(given);
  if (t.empty()) return true;
  const std::string lower = text::lowercase(t);
  if (lower == text::lowercase(text::trimWhitespaceAndNewlines(fileStem)) || fileNameLike(t)) return true;
  if (lower.rfind("microsoft word - ", 0) == 0) return true;
  if (languageName(t)) return true;
  // What a program names a document nobody named: "Untitled", "Untitled 2", "Document1",
  // "New Document", "بدون عنوان", "مستند1".
  std::string stem = lower;
  while (!stem.empty() && (std::isdigit(static_cast<unsigned char>(stem.back())) || stem.back() == ' ' ||
                           stem.back() == '-' || stem.back() == '_'))
    stem.pop_back();
  for (const char* placeholder : {"untitled", "untitled document", "new document", "document", "title",
                                  // بدون عنوان، مستند، مستند جديد
                                  "\xD8\xA8\xD8\xAF\xD9\x88\xD9\x86 \xD8\xB9\xD9\x86\xD9\x88\xD8\xA7\xD9\x86",
                                  "\xD9\x85\xD8\xB3\xD8\xAA\xD9\x86\xD8\xAF",
                                  "\xD9\x85\xD8\xB3\xD8\xAA\xD9\x86\xD8\xAF \xD8\xAC\xD8\xAF\xD9\x8A\xD8\xAF"}) {
    if (stem == placeholder) return true;
  }
  return false;
}

std::string bookTitle(std::string_view given, std::string_view fileStem, std::string_view firstHeading) {
  if (!notATitle(given, fileStem)) return text::trimWhitespaceAndNewlines(given);
  if (!chapterHeading(firstHeading) && readsAsTitle(firstHeading) && !notATitle(firstHeading, {}))
    return text::trimWhitespaceAndNewlines(firstHeading);
  const std::string stem = text::trimWhitespaceAndNewlines(fileStem);
  return stem.empty() ? text::trimWhitespaceAndNewlines(given) : stem;
}

bool fileNamesABook(std::string_view fileStem) {
  const std::string t = text::trimWhitespaceAndNewlines(fileStem);
  return t.find_first_of(" \t") != std::string::npos && !notATitle(t, {});
}

std::string shownTitle(const std::vector<MarkedParagraph>& ps, const std::vector<int>& ranks, size_t from,
                       std::string_view fileStem) {
  int top = 0;
  size_t first = ps.size(), count = 0, headings = 0;
  for (size_t i = from; i < ps.size() && i < ranks.size(); ++i) {
    if (ranks[i] <= 0 || ps[i].text.empty()) continue;
    ++headings;
    if (!top || ranks[i] < top) {
      top = ranks[i];
      first = i;
      count = 0;
    }
    count += ranks[i] == top;
  }
  if (first == ps.size()) return "";
  // A title is what the document shows first: text before it is no title page.
  for (size_t i = from; i < first; ++i) {
    if (!ps[i].text.empty() && ranks[i] <= 0) return "";
  }
  // Text of its own under the heading, before the next: more than a few short lines (an author,
  // a subtitle).
  size_t lines = 0;
  bool ownText = false;
  for (size_t i = first + 1; i < ps.size() && i < ranks.size() && ranks[i] <= 0; ++i) {
    if (ps[i].text.empty()) continue;
    ownText = ownText || ++lines > 3 || !nameLine(ps[i].text);
  }
  if (!ownText) return ps[first].text;
  // The document's only heading, over its text, may be its one chapter's ("Morning" in "Two
  // Shores.docx").
  if (headings == 1) return fileNamesABook(fileStem) ? "" : ps[first].text;
  // The one heading above all others heads the book; of several as high, the first heads it
  // when it alone of them heads no chapter.
  if (count == 1) return ps[first].text;
  if (chapterHeading(ps[first].text)) return "";
  for (size_t i = first + 1; i < ps.size() && i < ranks.size(); ++i) {
    if (ranks[i] == top && !ps[i].text.empty() && !chapterHeading(ps[i].text)) return "";
  }
  return ps[first].text;
}

std::optional<TitleBlock> findTitleBlock(const std::vector<MarkedParagraph>& ps, std::string_view knownAuthor) {
  size_t first = 0;
  while (first < ps.size() && ps[first].text.empty()) ++first;
  if (first == ps.size() || !ps[first].heading || chapterHeading(ps[first].text) || notATitle(ps[first].text, {}))
    return std::nullopt;
  const MarkedParagraph& title = ps[first];
  // The lines under the title, up to the first heading after it.
  std::vector<size_t> lines;
  size_t next = first + 1;
  for (; next < ps.size() && !ps[next].heading; ++next) {
    if (!ps[next].text.empty() && lines.size() < 4) lines.push_back(next);  // more than three: no block
  }
  TitleBlock block{title.text, "", 0};
  if (next == ps.size()) {
    // No chapter headings: the title and a "by …" line under it, and the text after them.
    if (lines.empty() || byName(ps[lines[0]].text).empty()) return std::nullopt;
    block.author = byName(ps[lines[0]].text);
    block.paragraphs = lines[0] + 1;
    return block;
  }
  // A heading like the others is a chapter's.
  for (size_t i = next; i < ps.size(); ++i) {
    if (!ps[i].heading) continue;
    if (ps[i].size > title.size || (ps[i].size == title.size && (!title.centred || ps[i].centred))) return std::nullopt;
  }
  if (lines.empty() || lines.size() > 3) return std::nullopt;
  for (size_t i : lines) {
    if (!nameLine(ps[i].text)) return std::nullopt;
  }
  const std::string known = text::lowercase(text::trimWhitespace(knownAuthor));
  for (size_t i : lines) {
    if (block.author.empty()) block.author = byName(ps[i].text);
  }
  for (size_t i : lines) {
    if (block.author.empty() && !known.empty() && text::lowercase(ps[i].text) == known) block.author = ps[i].text;
  }
  // No line says "by …" or names the known author: the line under the title that reads as a
  // name is the author (a document's own property is often an account's name); of several, the
  // last, unless the document names another. The others are a subtitle, a date and the like.
  if (block.author.empty() && (known.empty() || lines.size() == 1)) {
    for (size_t i : lines) {
      if (readsAsName(ps[i].text)) block.author = ps[i].text;
    }
  }
  block.paragraphs = lines.back() + 1;
  return block;
}

}  // namespace ov::Manuscript
