#pragma once
// Words with start and end times from Whisper's token timestamps: a token whose text
// starts with a space begins a new word; anything else (punctuation, word pieces) joins
// the word before it.
#include <cstdint>
#include <string>
#include <vector>

namespace ot {

struct AsrToken {
  int32_t id = 0;
  std::string text;
  int64_t t0 = 0, t1 = 0;  // 10 ms units
};

struct AsrSegment {
  std::string text;
  std::vector<AsrToken> tokens;
};

struct Transcript {
  std::string text;   // the segment texts joined and trimmed
  std::string words;  // JSON array text: [["word",start,end],...]
};

// Tokens with ids at or above eot (special and timestamp tokens) are skipped.
Transcript assembleWords(const std::vector<AsrSegment>& segments, int32_t eot);

}  // namespace ot
