// The text side of the CATT diacritizer: letters and tokens, words and windows, the class
// chosen per token and the marks merged into the line. The models are replaced by a
// classifier that returns fixed classes.
#include <gtest/gtest.h>

#include "catt_text.h"
#include "utf8_code_points.h"

namespace {

using ot::cattLine;

std::vector<uint32_t> cps(const std::string& s) { return ot::u32(s); }

TEST(CattText, EveryLetterHasItsTokenId) {
  // The id table as the model was trained with it, written out independently of the
  // Buckwalter symbols the code derives it from.
  const std::pair<uint32_t, int32_t> table[] = {
      {0x0621, 6},  {0x0622, 38}, {0x0623, 9},  {0x0624, 5},  {0x0625, 8},  {0x0626, 39}, {0x0627, 10},
      {0x0628, 18}, {0x0629, 28}, {0x062A, 32}, {0x062B, 33}, {0x062C, 23}, {0x062D, 13}, {0x062E, 35},
      {0x062F, 19}, {0x0630, 7},  {0x0631, 30}, {0x0632, 37}, {0x0633, 31}, {0x0634, 4},  {0x0635, 14},
      {0x0636, 11}, {0x0637, 15}, {0x0638, 17}, {0x0639, 12}, {0x063A, 21}, {0x0641, 20}, {0x0642, 29},
      {0x0643, 24}, {0x0644, 25}, {0x0645, 26}, {0x0646, 27}, {0x0647, 22}, {0x0648, 34}, {0x0649, 16},
      {0x064A, 36}, {0x06A4, 20}, {0x06AF, 24}, {0x06A9, 24}, {0x067E, 18}, {0x0686, 23}, {0x06CC, 36},
      {0x0698, 37}, {0x0671, 10}};
  const auto map = ot::cattLetterMap();
  ASSERT_EQ(map.size(), 44u);
  for (const auto& [cp, id] : table) EXPECT_EQ(map.at(cp), id) << std::hex << cp;
}

TEST(CattText, WordsEndAtEverythingButMarksAndTatweel) {
  const auto letters = ot::cattLetterMap();
  struct Case {
    std::string text;
    std::vector<std::vector<int32_t>> words;
  } cases[] = {
      {"\xD9\x83\xD8\xAA\xD8\xA8", {{24, 32, 18}}},                       // كتب
      {"\xD9\x83\xD8\xAA \xD8\xA8", {{24, 32}, {18}}},                    // a space
      {"\xD9\x83\xD9\x80\xD8\xAA", {{24, 32}}},                           // tatweel
      {"\xD9\x83\xD9\x8E\xD9\x91\xD8\xAA", {{24, 32}}},                   // fatha and shadda
      {"\xD9\x83x\xD8\xAA", {{24}, {32}}},                                // a Latin letter
      {"\xD9\x83" "7\xD8\xAA", {{24}, {32}}},                             // a digit
      {"\xD9\x83\xDB\x96\xD8\xAA", {{24, 32}}},                           // U+06D6
      {"\xD9\x83\xDB\x9E\xD8\xAA", {{24}, {32}}},                         // U+06DE
      {"\xD9\x83\xDB\xA9\xD8\xAA", {{24}, {32}}},                         // U+06E9
      {"hello 123", {}},
  };
  for (const Case& c : cases) {
    cattLine line = ot::cattWords(cps(c.text), letters);
    std::vector<std::vector<int32_t>> ids;
    for (const auto& w : line.words) {
      ids.emplace_back();
      for (const auto& lt : w) ids.back().push_back(lt.id);
    }
    EXPECT_EQ(ids, c.words) << c.text;
  }
}

TEST(CattText, WindowsHoldAtMost399TokensAndTheEndToken) {
  const auto letters = ot::cattLetterMap();
  {
    cattLine line = ot::cattWords(cps("\xD9\x83\xD8\xAA\xD8\xA8 \xD8\xA8\xD9\x83"), letters);
    auto windows = ot::cattWindows(line);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].tokens, (std::vector<int64_t>{24, 32, 18, 3, 18, 24, 2}));
    EXPECT_EQ(windows[0].positions, (std::vector<int64_t>{0, 1, 2, -1, 4, 5, -1}));
  }
  {
    // One word of 500 letters: 399 of them, then the end token; the rest is never seen.
    std::string text;
    for (int i = 0; i < 500; ++i) text += "\xD8\xA8";
    auto windows = ot::cattWindows(ot::cattWords(cps(text), letters));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].tokens.size(), 400u);
    EXPECT_EQ(windows[0].tokens.back(), 2);
    EXPECT_EQ(windows[0].positions[398], 398);
  }
  {
    // Words of 9 letters take 10 tokens with their space: 40 words fill 399 tokens
    // exactly, and the 41st opens the next window.
    std::string text;
    for (int w = 0; w < 50; ++w) {
      for (int i = 0; i < 9; ++i) text += "\xD8\xAA";
      text += " ";
    }
    auto windows = ot::cattWindows(ot::cattWords(cps(text), letters));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].tokens.size(), 400u);
    EXPECT_EQ(windows[1].tokens.size(), 100u);
    EXPECT_EQ(windows[1].tokens.front(), 32);
    EXPECT_EQ(windows[1].positions.front(), 400);
  }
}

TEST(CattText, ClassIsTheBestOfLogitsThreeToSeventeen) {
  // Two tokens of 20 classes: the high logits outside 3 to 17 are ignored; a tie goes to
  // the lower class.
  std::vector<float> logits(40, 0.0f);
  for (int c : {0, 1, 2, 18, 19}) logits[static_cast<size_t>(c)] = logits[static_cast<size_t>(20 + c)] = 100.0f;
  logits[9] = 5.0f;
  logits[20 + 7] = 4.0f;
  logits[20 + 12] = 4.0f;
  EXPECT_EQ(ot::cattTokenClasses(logits.data(), logits.size(), 2), (std::vector<int>{9, 7}));
  // Fewer than 18 classes per token: class 3 throughout.
  EXPECT_EQ(ot::cattTokenClasses(logits.data(), 2 * 17, 2), (std::vector<int>{3, 3}));
  EXPECT_EQ(ot::cattTokenClasses(logits.data(), 0, 3), (std::vector<int>{3, 3, 3}));
}

TEST(CattText, MarksMergeAfterTheirLetters) {
  const std::string kaf = "\xD9\x83", shadda = "\xD9\x91", fatha = "\xD9\x8E", kasra = "\xD9\x90",
                    fathatan = "\xD9\x8B", sukun = "\xD9\x92";
  struct Case {
    std::string in;
    int cls;
    std::string out;
  } cases[] = {
      {kaf, 13, kaf + fatha},
      {kaf, 3, kaf},
      {kaf, 6, kaf + shadda + fatha},
      {kaf, 7, kaf + shadda + fathatan},
      {kaf, 15, kaf + sukun},
      {kaf + shadda, 6, kaf + shadda + fatha},      // the vowel goes after the shadda
      {kaf + shadda, 14, kaf + shadda + kasra},
      {kaf + shadda, 10, kaf + shadda + fathatan},
      {kaf + shadda, 17, kaf + shadda},            // no vowel in the class
      {kaf + shadda, 15, kaf + shadda},
      {kaf + shadda + shadda, 13, kaf + shadda + shadda + fatha},
      {kaf + fatha, 6, kaf + fatha},               // a vowel already there stays alone
      {kaf + shadda + kasra, 13, kaf + shadda + kasra},
      {kaf + "x", 13, kaf + fatha + "x"},
  };
  for (const Case& c : cases) {
    cattLine line;
    line.cps = cps(c.in);
    line.cls.assign(line.cps.size(), -1);
    line.cls[0] = c.cls;
    EXPECT_EQ(ot::cattMerge(line), c.out) << c.in << " class " << c.cls;
  }
}

TEST(CattText, ALineTheModelsFailOnOrWithoutWordsComesBackUnchanged) {
  const auto letters = ot::cattLetterMap();
  int calls = 0;
  auto fixed = [&](const std::vector<int64_t>& tokens, std::vector<int>& classes) {
    ++calls;
    classes.assign(tokens.size(), 13);
    return true;
  };
  auto failing = [](const std::vector<int64_t>&, std::vector<int>&) { return false; };
  EXPECT_EQ(ot::cattDiacritize("hello \xFF\xFE", letters, fixed), "hello \xFF\xFE");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ot::cattDiacritize("\xD9\x83 \xD8\xAA", letters, failing), "\xD9\x83 \xD8\xAA");
  EXPECT_EQ(ot::cattDiacritize("\xD9\x83 \xD8\xAA.", letters, fixed), "\xD9\x83\xD9\x8E \xD8\xAA\xD9\x8E.");
  EXPECT_EQ(calls, 1);
}

}  // namespace
