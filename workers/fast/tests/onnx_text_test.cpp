// The text side of the ONNX voices, without a model: token files, phoneme ids and their
// chunks, natural text normalisation and the per-character duration scales.
#include "exact_voice.h"
#include "natural_text.h"
#include "natural_voice.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovfast;

namespace {

// Text is followed through the steps that come before synthesis: token lines become a map,
// characters become ids with break positions, long id lists are cut into chunks, and natural text
// is normalised and then given one duration scale per code point. Expected results are written out
// in full, and chunks are half-open pairs of positions in the id list. This helper turns
// normalised code points back into a string so they can be compared with readable text, while the
// length tests take their code points straight from the normaliser.
std::string utf8(const std::vector<uint32_t> &cps) {
  std::string s;
  for (uint32_t c : cps) put_utf8(s, c);
  return s;
}

// Indices in the length tests refer to the normalised text, where spaces may be added and quotes
// dropped, not to the literal as typed.
std::vector<uint32_t> cps_of(const std::string &s) { return natural_text(s).cps; }

using chunk_list = std::vector<std::pair<size_t, size_t>>;

TEST(TokenFile, LastSpaceSplitsAndLaterLinesWin) {
  // " 5" has nothing before its last space, so it defines the space itself, and " e f 9" keeps its
  // inner and leading spaces. Lines without a space or without an id are skipped, an id that is
  // not a number reads as 0, and a carriage return at the end does no harm.
  const auto t = parse_tokens("a 12\na 13\n 5\nnospace\nb \nc x\r\nd 7\r\nʔ 100\n\n e f 9");
  const std::map<std::string, int64_t> want = {{"a", 13}, {" ", 5}, {"c", 0}, {"d", 7}, {"ʔ", 100}, {" e f", 9}};
  EXPECT_EQ(t, want);
  EXPECT_TRUE(parse_tokens("").empty());
}

TEST(ExactIds, KnownCharactersOnlyWithBreaksAfterPunctuation) {
  const std::map<std::string, int64_t> tokens = {{"a", 43}, {"b", 44}, {",", 3}, {".", 4}, {"ʔ", 100}, {"ː", 108}, {"ħ", 101}};
  std::vector<int64_t> ids;
  std::vector<size_t> breaks;
  // "#" and "é" are unknown; a lead byte cut short at the end reads as far as it goes.
  exact_ids(tokens, "ʔaː#b,é ħa.\xCA", ids, breaks);
  EXPECT_EQ(ids, (std::vector<int64_t>{100, 43, 108, 44, 3, 101, 43, 4}));
  // A break is the number of ids written so far, not a position in the text. The comma is the
  // fifth id, since "#" gave none, and the full stop is the eighth; "é", the space and the cut
  // byte add nothing either.
  EXPECT_EQ(breaks, (std::vector<size_t>{5, 8}));
}

// The last break inside the next 500 ids wins, provided it lies more than 20 ids into the chunk.
// With 1100 ids the first cut is at 300, and the next chunk may reach 800, so it ends at 530
// rather than 520. What remains is left whole once it fits: in the 600 case the break at 501 goes
// unused because only 300 ids are left.
TEST(ExactChunks, AtMost500IdsCutAtABreakMoreThan20In) {
  struct Case {
    size_t n;
    std::vector<size_t> breaks;
    chunk_list want;
  } cases[] = {
      {1200, {}, {{0, 500}, {500, 1000}, {1000, 1200}}},
      {500, {}, {{0, 500}}},
      {501, {}, {{0, 500}, {500, 501}}},
      {600, {20}, {{0, 500}, {500, 600}}},
      {600, {21}, {{0, 21}, {21, 521}, {521, 600}}},
      {600, {100, 300, 501}, {{0, 300}, {300, 600}}},
      {1100, {100, 300, 520, 530}, {{0, 300}, {300, 530}, {530, 1030}, {1030, 1100}}},
      {0, {}, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(exact_chunks(c.n, c.breaks), c.want) << c.n;
}

TEST(NaturalChunks, At220CutAtBreaksThenSpacesSpacesLeftOut) {
  const int64_t space = 1;
  // 11 stands for any id other than the space, and the listed positions get the space id 1.
  auto ids_of = [](size_t n, std::vector<size_t> spaces) {
    std::vector<int64_t> ids(n, 11);
    for (size_t p : spaces) ids[p] = 1;
    return ids;
  };
  struct Case {
    const char *what;
    std::vector<int64_t> ids;
    std::vector<size_t> breaks;
    bool has_space;
    // Breaks are tried before spaces, even when the space would allow a longer chunk: with a space
    // at 200 and a break at 100 the first cut is at 100. The second chunk then ends at the space,
    // and the third starts at 201, past it. Leading spaces are skipped, but trailing ones stay in
    // the last chunk. A single id left over gets no chunk of its own.
    chunk_list want;
  } cases[] = {
      {"plain", ids_of(500, {}), {}, true, {{0, 220}, {220, 440}, {440, 500}}},
      {"break at 20", ids_of(300, {}), {20}, false, {{0, 220}, {220, 300}}},
      {"break at 21", ids_of(300, {}), {21}, false, {{0, 21}, {21, 241}, {241, 300}}},
      {"space cut", ids_of(301, {150}), {}, true, {{0, 150}, {151, 301}}},
      {"space only 20 in", ids_of(301, {20}), {}, true, {{0, 220}, {220, 301}}},
      {"space unknown to the map", ids_of(301, {150}), {}, false, {{0, 220}, {220, 301}}},
      {"break beats space", ids_of(400, {200}), {100}, true, {{0, 100}, {100, 200}, {201, 400}}},
      {"leading and trailing spaces", ids_of(6, {0, 1, 4, 5}), {}, true, {{2, 6}}},
      {"one id left", ids_of(221, {}), {}, false, {{0, 220}}},
      {"spaces only", ids_of(3, {0, 1, 2}), {}, true, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(natural_chunks(c.ids, c.breaks, c.has_space ? &space : nullptr), c.want) << c.what;
}

// Words in capitals are recased only when they look pronounceable, which takes a vowel and a
// possible opening cluster: NASA becomes Nasa, while HTTPS and SCHMALTZ stay. Well-formed Roman
// numerals such as MCMXCIX are kept although similar letters in MIXIX are recased. A dash becomes
// a comma only when there is text before it.
TEST(NaturalText, EnglishExamples) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"2 + 2 = 4", "2 plus 2 equals 4"},
      {"Tom & Jerry", "Tom and Jerry"},
      {"mail@home", "mail at home"},
      {"Ångström", "Angstrom"},
      {"Œuvre œil", "Oeuvre oeil"},
      {"Straße", "Strase"},
      {"3×4", "34"},
      {"Dvořák Łódź", "Dvorak Lodz"},
      {"well—known", "well, known"},
      {"well – known", "well, known"},
      {"— start", "start"},
      {"wait…", "wait..."},
      {"  lead,  doubled \t tab\tend  \n", "lead, doubled tab end"},
      {"a\u00a0b\u2009c\u3000d", "a b c d"},
      {"“quoted” ‘single’ it’s", "\"quoted\" 'single' it's"},
      {"say \"hi\" (now) [x]", "say \"hi\" (now) [x]"},
      {"NASA STRENGTHS DOESN'T", "Nasa Strengths Doesn't"},
      {"FBI XVII MMXXIV YMCA HTTPS AAAA", "FBI XVII MMXXIV YMCA HTTPS AAAA"},
      {"MCMXCIX MMMMCDXLIV DCCCLXXXVIII", "MCMXCIX MMMMCDXLIV DCCCLXXXVIII"},
      {"MIXIX LIVID CIVIC MMMMM", "Mixix Livid Civic MMMMM"},  // not numerals; MMMMM has no vowel
      {"DIDN'T COULDN'T CAN'T", "Didn't Couldn't CAN'T"},
      {"SCHMALTZ", "SCHMALTZ"},  // "SCHM" is no onset
      {"PSST DWARF", "PSST Dwarf"},  // no vowel; "DW" is an onset
      {"McDONALD", "McDonald"},
      {"HELLO?WORLD", "Hello?World"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case &c : cases) {
    const natural_normalised n = natural_text(c.in);
    EXPECT_EQ(utf8(n.cps), c.out) << c.in;
    EXPECT_FALSE(n.arabic) << c.in;
  }
}

// Arabic text follows other rules: Latin capitals stay as they are, punctuation takes its Arabic
// form with a space before it when it follows a letter, and quotes and brackets vanish. The
// combining marks are written as escapes because composed and separate forms look alike on screen.
// Hamza joins its carrier even across a vowel mark, so yeh, kasra, hamza becomes U+0626 followed
// by the kasra.
TEST(NaturalText, ArabicExamples) {
  struct Case {
    const char *what, *in, *out;
  } cases[] = {
      {"exclamation after a letter", "مرحبا!", "مرحبا !"},
      {"comma", "نعم, لا", "نعم ، لا"},
      {"question and semicolon", "ماذا?لا;نعم", "ماذا ؟لا ؛نعم"},
      {"stop after a stop", "نعم!.", "نعم !."},
      {"em dash", "كلمة—كلمة", "كلمة ، كلمة"},
      {"Latin capitals stay", "NASA قال", "NASA قال"},
      {"symbols", "أ & ب + ج = د @ ه", "أ و ب زائد ج يساوي د على ه"},
      {"alef and hamza above", "\u0627\u0654", "\u0623"},
      {"alef and hamza below", "\u0627\u0655", "\u0625"},
      {"alef and madda", "\u0627\u0653", "\u0622"},
      {"madda after fatha + alef dropped", "\u0628\u064E\u0627\u0653", "\u0628\u064E\u0627"},
      {"waw and hamza", "\u0648\u0654", "\u0624"},
      {"yeh and hamza across a mark", "\u064A\u0650\u0654", "\u0626\u0650"},
      {"hamza on another letter", "\u0628\u0654", "\u0628\u0621"},
      {"tatweel and hamza", "\u0628\u0640\u0654\u0629", "\u0628\u0621\u0629"},
      {"tatweel and madda", "\u0628\u0640\u0653", "\u0628"},
      {"lone madda", "\u0653", ""},
      {"fatha then shadda", "\u0628\u064E\u0651", "\u0628\u0651\u064E"},
      {"quotes and brackets", "قال \"نعم\" (لا) «بل»", "قال نعم لا بل"},
      {"Persian letters", "پ چ ژ گ ڤ ڨ ک ی", "ب تْش ج ج ف ق ك ي"},
      {"Quranic signs", "\u0671\u06E1\u06E5\u06E6", "\u0627\u0652\u0648\u064A"},
      {"superscript alef", "\u0649\u0670 \u0647\u0670", "\u0649 \u0647\u0627"},
  };
  for (const Case &c : cases) {
    const natural_normalised n = natural_text(c.in);
    EXPECT_EQ(utf8(n.cps), c.out) << c.what;
    EXPECT_TRUE(n.arabic) << c.what;
  }
  // One Arabic character anywhere marks the whole text as Arabic. U+0700 lies just past the end of
  // the Arabic block at U+06FF and must not count.
  EXPECT_TRUE(natural_text("x \u060C").arabic);
  EXPECT_FALSE(natural_text("x \u0700").arabic);
}

TEST(NaturalLengths, LongVowelsAndCommas) {
  struct Case {
    const char *what, *text;
    // Each scale touches its own code points and 1 leaves them alone. The comma scale also covers
    // a space on either side of the comma, so "a, b" at 2 gives 1, 2, 2, 1. A letter counts as a
    // long vowel only after its matching short vowel and without a mark of its own. The alef of an
    // article after a one-letter prefix is not lengthened, but the same letters further into a
    // word are.
    float madd, comma, end;
    std::vector<float> want;
  } cases[] = {
      {"comma and the space after it", "a, b", 1.25f, 2, 1, {1, 2, 2, 1}},
      {"comma length 1 leaves spaces", "a, b", 1.25f, 1, 1, {1, 1, 1, 1}},
      {"space before a comma", "a ,b", 1, 3, 1, {1, 3, 3, 1}},
      {"leading comma", ", b", 1, 2, 1, {2, 2, 1}},
      {"alef after fatha", "\u0628\u064E\u0627", 1.5f, 1, 1, {1, 1, 1.5f}},
      {"alef madda", "\u0622", 1.5f, 1, 1, {1.5f}},
      {"waw after damma", "\u0628\u064F\u0648", 1.5f, 1, 1, {1, 1, 1.5f}},
      {"waw before a mark", "\u0628\u064F\u0648\u064E", 1.5f, 1, 1, {1, 1, 1, 1}},
      {"yeh after kasra", "\u0628\u0650\u064A", 1.5f, 1, 1, {1, 1, 1.5f}},
      {"article after wa", "\u0648\u064E\u0627\u0644\u0652\u0628", 1.5f, 1, 1, {1, 1, 1, 1, 1, 1}},
      {"article with a sun letter", "\u0641\u064E\u0627\u0644\u0634\u0651", 1.5f, 1, 1, {1, 1, 1, 1, 1, 1}},
      {"not at a word start", "\u0628\u0648\u064E\u0627\u0644\u0652\u0628", 1.5f, 1, 1, {1, 1, 1, 1.5f, 1, 1, 1}},
      {"Arabic comma and the space put before it", "\u0628\u060C", 1, 2, 1, {1, 2, 2}},
  };
  for (const Case &c : cases) EXPECT_EQ(natural_lengths(cps_of(c.text), c.madd, c.comma, c.end), c.want) << c.what;
}

TEST(NaturalLengths, PhraseEndsScaleTheStressedVowel) {
  struct Case {
    const char *text;
    // Positions count from 0 over the normalised text. In "go, make!" the o is at 1 and the a at
    // 5, since the comma and the space count too. In the last Arabic case the closing quote is
    // dropped, so the phrase ends on the long waw at 8.
    std::vector<size_t> marked;
  } cases[] = {
      {"make", {1}},          // silent e: the a before it
      {"waited", {4}},        // "ted" sounds its e
      {"boxes", {3}},         // "xes" too
      {"apples", {0}},        // consonant + "le" holds only for a final e
      {"table", {4}},         // consonant + "le": the e sounds
      {"queue.", {1, 2, 3, 4}},  // the whole group
      {"the", {2}},           // silent e with no vowel before it
      {"rhythm", {2}},        // y inside the word is a vowel
      {"yes", {1}},           // y first is not
      {"go, make!", {1, 5}},  // every phrase, once
      {"shh", {}},
      {"42", {}},
      {"\u0628\u064E\u064A\u0652\u062A\u0650", {5}},  // final kasra
      {"\u0643\u062A\u0627\u0628", {}},
      {"\u0642\u064E\u0627\u0644\u064E \u0628\u064F\u0648 \"", {8}},
  };
  for (const Case &c : cases) {
    const auto cps = cps_of(c.text);
    std::vector<float> want(cps.size(), 1.0f);
    for (size_t k : c.marked) want[k] = 1.5f;
    // The other two scales are 1, so the comma in "go, make!" and the long vowels inside Arabic
    // words add no marks of their own.
    EXPECT_EQ(natural_lengths(cps, 1, 1, 1.5f), want) << c.text;
  }
  EXPECT_EQ(natural_lengths(cps_of("make"), 1, 1, 1), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_TRUE(natural_lengths({}, 1.5f, 2, 1.5f).empty());
}

}  // namespace
