/*
 * Does the text side of CATT: finds the Arabic words of a line, packs their letters into token
 * windows, and writes the predicted marks back between the original code points. cattDiacritize
 * drives it through cattWords, cattWindows, the caller's classifier and cattMerge. The link
 * between tokens and text is the code point index that each letter carries, with -1 for tokens
 * that stand for no letter. Code points of the input are never dropped or replaced; marks are only
 * added.
 */
#include "catt_text.h"

#include <cstring>

#include "utf8_code_points.h"

namespace ot {

namespace {

// The Buckwalter symbols the encoder knows, in byte order; token id = index + 4.
constexpr char kSymbols[] = "$&'*<>ADEHSTYZbdfghjklmnpqrstvwxyz|}";
constexpr uint32_t kShadda = 0x0651;
constexpr uint32_t kTatweel = 0x0640;

}  // namespace

// Each symbol must occur in kSymbols, or cattTokenOfSymbol gives the letter token -1.
const CattLetter CATT_LETTERS[44] = {
    {0x0621, '\''}, {0x0622, '|'}, {0x0623, '>'}, {0x0624, '&'}, {0x0625, '<'}, {0x0626, '}'}, {0x0627, 'A'},
    {0x0628, 'b'},  {0x0629, 'p'}, {0x062A, 't'}, {0x062B, 'v'}, {0x062C, 'j'}, {0x062D, 'H'}, {0x062E, 'x'},
    {0x062F, 'd'},  {0x0630, '*'}, {0x0631, 'r'}, {0x0632, 'z'}, {0x0633, 's'}, {0x0634, '$'}, {0x0635, 'S'},
    {0x0636, 'D'},  {0x0637, 'T'}, {0x0638, 'Z'}, {0x0639, 'E'}, {0x063A, 'g'}, {0x0641, 'f'}, {0x0642, 'q'},
    {0x0643, 'k'},  {0x0644, 'l'}, {0x0645, 'm'}, {0x0646, 'n'}, {0x0647, 'h'}, {0x0648, 'w'}, {0x0649, 'Y'},
    {0x064A, 'y'},
    // Persian and extended letters read as their Arabic counterparts.
    {0x06A4, 'f'},  {0x06AF, 'k'}, {0x06A9, 'k'}, {0x067E, 'b'}, {0x0686, 'j'}, {0x06CC, 'y'}, {0x0698, 'z'},
    {0x0671, 'A'},
};

// Indexed by class, so the order is fixed by the model. Classes 0 to 3 add nothing, 4 to 9 add a
// shadda and a vowel, the rest a single mark.
const uint32_t CATT_MARKS[kCattClasses][2] = {
    {0, 0},           {0, 0},           {0, 0},           {0, 0},           {0x0651, 0x064F}, {0x0651, 0x064C},
    {0x0651, 0x064E}, {0x0651, 0x064B}, {0x0651, 0x0650}, {0x0651, 0x064D}, {0x064B, 0},      {0x064D, 0},
    {0x064C, 0},      {0x064E, 0},      {0x0650, 0},      {0x0652, 0},      {0x064F, 0},      {0x0651, 0},
};

int32_t cattTokenOfSymbol(char symbol) {
  // strchr would find the terminator for a zero symbol, hence the test. '$' at index 0 gives token
  // 4.
  const char* at = symbol ? std::strchr(kSymbols, symbol) : nullptr;
  return at ? static_cast<int32_t>(at - kSymbols) + 4 : -1;
}

std::map<uint32_t, int32_t> cattLetterMap() {
  std::map<uint32_t, int32_t> m;
  for (const CattLetter& l : CATT_LETTERS) m[l.cp] = cattTokenOfSymbol(l.buckwalter);
  return m;
}

bool cattIsMark(uint32_t cp) {
  if (cp >= 0x064B && cp <= 0x0655) return true;
  if (cp == 0x0670) return true;
  // U+06DE and U+06E9 lie inside this range but are symbols that stand alone, so they end a word.
  return cp >= 0x06D6 && cp <= 0x06ED && cp != 0x06DE && cp != 0x06E9;
}

cattLine cattWords(const std::vector<uint32_t>& cps, const std::map<uint32_t, int32_t>& letters) {
  cattLine line;
  line.cps = cps;
  line.cls.assign(cps.size(), -1);
  std::vector<cattLine::Lt> word;
  for (size_t i = 0; i < cps.size(); ++i) {
    auto it = letters.find(cps[i]);
    if (it != letters.end()) {
      word.push_back({i, it->second});
    } else if (!cattIsMark(cps[i]) && cps[i] != kTatweel && !word.empty()) {
      line.words.push_back(std::move(word));
      // A moved-from vector has no guaranteed content, so it is emptied before the next word.
      word.clear();
    }
  }
  if (!word.empty()) line.words.push_back(std::move(word));
  return line;
}

std::vector<CattWindow> cattWindows(const cattLine& line) {
  std::vector<CattWindow> windows;
  size_t next = 0;
  while (next < line.words.size()) {
    CattWindow w;
    while (next < line.words.size() && w.tokens.size() < kCattWindowTokens) {
      const auto& word = line.words[next];
      if (!w.tokens.empty()) {
        // The 1 is for the space: with a limit of 10, a window of 6 tokens has no room for a word
        // of 4.
        if (w.tokens.size() + word.size() + 1 > kCattWindowTokens) break;
        w.tokens.push_back(kCattSpace);
        w.positions.push_back(-1);
      }
      // Only the first word of a window can be longer than the room left; its letters past
      // the window's end are never classified.
      for (const cattLine::Lt& lt : word) {
        if (w.tokens.size() >= kCattWindowTokens) break;
        w.tokens.push_back(lt.id);
        w.positions.push_back(static_cast<int64_t>(lt.index));
      }
      ++next;
    }
    // Added past the limit, so a window can hold kCattWindowTokens + 1 tokens.
    w.tokens.push_back(kCattEnd);
    w.positions.push_back(-1);
    windows.push_back(std::move(w));
  }
  return windows;
}

std::vector<int> cattTokenClasses(const float* logits, size_t count, size_t n) {
  std::vector<int> classes(n, 3);
  if (n == 0) return classes;
  const size_t width = count / n;
  if (width < static_cast<size_t>(kCattClasses)) return classes;
  for (size_t t = 0; t < n; ++t) {
    const float* row = logits + t * width;
    // The search starts at 3, so classes 0 to 2 are never chosen; on a tie the lower class stays.
    int best = 3;
    for (int c = 4; c < kCattClasses; ++c) {
      if (row[c] > row[best]) best = c;
    }
    classes[t] = best;
  }
  return classes;
}

std::string cattMerge(const cattLine& line) {
  const auto& cps = line.cps;
  std::vector<uint32_t> out;
  out.reserve(cps.size() * 2);
  for (size_t i = 0; i < cps.size(); ++i) {
    out.push_back(cps[i]);
    const int c = line.cls[i];
    if (c < 0 || c >= kCattClasses) continue;
    if (i + 1 < cps.size() && cattIsMark(cps[i + 1])) {
      size_t end = i + 1;
      bool onlyShadda = true;
      while (end < cps.size() && cattIsMark(cps[end])) {
        if (cps[end] != kShadda) onlyShadda = false;
        ++end;
      }
      // The marks are copied by the next rounds of the loop, since their own class is -1.
      if (!onlyShadda) continue;  // the marks already there stay as they are
      uint32_t vowel = 0;
      // Only the vowel is taken, as the shadda is already there: class 6 on a letter with a shadda
      // adds U+064E after it. Classes 3, 15 and 17 add nothing.
      if (c >= 4 && c <= 9) vowel = CATT_MARKS[c][1];
      if ((c >= 10 && c <= 14) || c == 16) vowel = CATT_MARKS[c][0];
      if (!vowel) continue;
      // The vowel goes after the shadda the line already has.
      out.insert(out.end(), cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.begin() + static_cast<std::ptrdiff_t>(end));
      out.push_back(vowel);
      // The marks up to end were just copied, so the loop must resume behind them.
      i = end - 1;
      continue;
    }
    for (uint32_t mark : CATT_MARKS[c]) {
      if (mark) out.push_back(mark);
    }
  }
  return utf8Of(out);
}

std::string cattDiacritize(const std::string& text, const std::map<uint32_t, int32_t>& letters,
                           const CattClassifier& classify) {
  cattLine line = cattWords(u32(text), letters);
  if (line.words.empty()) return text;
  for (const CattWindow& w : cattWindows(line)) {
    std::vector<int> classes;
    // One failed window gives back the whole line unchanged, even if earlier windows succeeded, so
    // a line is not left partly marked.
    if (!classify(w.tokens, classes) || classes.size() != w.tokens.size()) return text;
    for (size_t t = 0; t < w.tokens.size(); ++t) {
      if (w.positions[t] >= 0) line.cls[static_cast<size_t>(w.positions[t])] = classes[t];
    }
  }
  return cattMerge(line);
}

}  // namespace ot
