/*
 * Builds the full text and the timed word list side by side: segment texts are joined as they are,
 * while their tokens pass through one WordBuilder that spans all segments.
 */
#include "word_timings.h"

#include "json_value.h"

namespace ot {

namespace {

struct WordBuilder {
  std::string word;
  // A negative t0 means the current word has no token yet.
  double t0 = -1, t1 = 0;
  bool firstWord = true;
  std::string json = "[";

  void flush() {
    std::string w = trim(word);
    if (!w.empty()) {
      if (!firstWord) json += ",";
      firstWord = false;
      json += "[" + jstr(w) + "," + numText(t0) + "," + numText(t1) + "]";
    }
    word.clear();
    t0 = -1;
  }

  void take(const AsrToken& tok) {
    // The space closes the previous word before this token is added. " he" at 10 to 30 and "llo"
    // at 30 to 55 make "hello" from 0.1 to 0.55 seconds.
    if (!tok.text.empty() && tok.text[0] == ' ') flush();
    if (t0 < 0) t0 = static_cast<double>(tok.t0) / 100.0;
    t1 = static_cast<double>(tok.t1) / 100.0;
    word += tok.text;
  }
};

}  // namespace

Transcript assembleWords(const std::vector<AsrSegment>& segments, int32_t eot) {
  std::string full;
  WordBuilder wb;
  for (const AsrSegment& seg : segments) {
    full += seg.text;
    for (const AsrToken& tok : seg.tokens)
      if (tok.id < eot) wb.take(tok);
  }
  // No later token closes the last word, so it is written here.
  wb.flush();
  return {trim(full), wb.json + "]"};
}

}  // namespace ot
