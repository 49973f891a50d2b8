#pragma once
// The text side of the CATT diacritizer: letters to token ids, words and windows of tokens,
// the chosen class per token, and the marks merged back into the line. No model runs
// here; the encoder and decoder are reached through a classifier callback.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ot {

// Encoder token ids that are not letters.
constexpr int64_t kCattEnd = 2;
constexpr int64_t kCattSpace = 3;
// A window holds at most this many word and space tokens, then the end token.
constexpr size_t kCattWindowTokens = 399;
constexpr int kCattClasses = 18;

struct CattLetter {
  uint32_t cp;
  char buckwalter;
};
// The 44 letters and the Buckwalter symbol each is transliterated to.
extern const CattLetter CATT_LETTERS[44];
// Per class, the marks it adds (first, second; 0 = none).
extern const uint32_t CATT_MARKS[kCattClasses][2];

// Token id of a Buckwalter symbol: 4 onwards in byte order of the 36 symbols; -1 for none.
int32_t cattTokenOfSymbol(char symbol);
std::map<uint32_t, int32_t> cattLetterMap();

bool cattIsMark(uint32_t cp);

struct cattLine {
  struct Lt {
    size_t index;  // of the code point in the line
    int32_t id;
  };
  std::vector<uint32_t> cps;
  std::vector<std::vector<Lt>> words;
  std::vector<int> cls;  // per code point, -1 = no prediction
};

struct CattWindow {
  std::vector<int64_t> tokens;
  std::vector<int64_t> positions;  // code point per token, -1 for space and end tokens
};

cattLine cattWords(const std::vector<uint32_t>& cps, const std::map<uint32_t, int32_t>& letters);
std::vector<CattWindow> cattWindows(const cattLine& line);

// Per token, the class with the largest of logits 3 to 17 (the lower class on ties); 3
// throughout when the decoder gives fewer than 18 classes per token.
std::vector<int> cattTokenClasses(const float* logits, size_t count, size_t n);

// The line with the predicted marks merged in after their letters.
std::string cattMerge(const cattLine& line);

// Runs the models over one window's tokens and returns one class per token; false after a
// failure, which leaves the whole line unchanged.
using CattClassifier = std::function<bool(const std::vector<int64_t>& tokens, std::vector<int>& classes)>;

std::string cattDiacritize(const std::string& text, const std::map<uint32_t, int32_t>& letters,
                           const CattClassifier& classify);

}  // namespace ot
