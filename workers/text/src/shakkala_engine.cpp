/*
 * Puts predicted marks on Arabic text, one line at a time. shakkalaLine strips the line to its
 * base characters, shakkalaChunkEnds cuts these into pieces, and diacritizeChunk runs each piece
 * through the network and appends it to one shared output string. The model comes in as a
 * parameter; loadShakkala fills the global S, which must be loaded before it is passed here.
 */
#include "shakkala_engine.h"

#include <cstdio>

#include "bilstm.h"
#include "json_value.h"
#include "read_all.h"
#include "utf8_code_points.h"

namespace ot {

ShakkalaModel S;

namespace {

constexpr size_t kChunk = 300;
// A space closer than this to the chunk's start would leave too short a chunk.
constexpr size_t kMinChunk = 50;

bool isVowelMark(uint32_t cp) { return (cp >= 0x064B && cp <= 0x0652) || cp == 0x0670; }
bool isLetter(uint32_t cp) { return cp >= 0x0621 && cp <= 0x064A; }

// The network gets kShakkalaSteps ids whatever n is; steps past the chunk keep id 0. Chunks from
// shakkalaChunkEnds hold at most 301 characters, so they fit within the 315 steps.
void diacritizeChunk(const ShakkalaModel& m, const uint32_t* cps, size_t n, std::string& out) {
  std::vector<int> ids(kShakkalaSteps, 0);
  for (size_t t = 0; t < n && t < static_cast<size_t>(kShakkalaSteps); ++t) {
    auto it = m.inVocab.find(cps[t]);
    ids[t] = it == m.inVocab.end() ? m.unknownId : it->second;
  }
  const std::vector<float> hidden = shakkalaHidden(m, ids);
  float logits[kShakkalaClasses];
  for (size_t t = 0; t < n; ++t) {
    put8(out, cps[t]);
    if (!isLetter(cps[t]) || t >= static_cast<size_t>(kShakkalaSteps)) continue;
    shakkalaLogits(m, &hidden[t * kShakkalaLastWidth], logits);
    int best = 0;
    float bestValue = -1e30f;
    for (int c = 0; c < kShakkalaClasses; ++c) {
      if (logits[c] > bestValue) {
        bestValue = logits[c];
        best = c;
      }
    }
    for (uint32_t mark : m.outVocab[static_cast<size_t>(best)]) put8(out, mark);
  }
}

}  // namespace

bool loadShakkala(const std::string& dir) {
  ShakkalaModel m;
  if (!readShakkalaWeights(dir + "/shakkala.bin", m).empty()) return false;
  readShakkalaInVocab(readAll(dir + "/shakkala-in.json"), m);
  readShakkalaOutVocab(readAll(dir + "/shakkala-out.json"), m);
  const std::string bad = checkShakkalaTokenIds(m);
  if (!bad.empty()) {
    std::fprintf(stderr, "ovtext: tashkeel: shakkala-in.json: %s\n", bad.c_str());
    return false;
  }
  m.loaded = true;
  // S is replaced only after the weights and token ids have passed, so a failed load leaves it as
  // it was.
  S = std::move(m);
  return true;
}

std::vector<size_t> shakkalaChunkEnds(const std::vector<uint32_t>& base) {
  std::vector<size_t> ends;
  const size_t n = base.size();
  size_t p = 0;
  while (p < n) {
    size_t end = n;
    if (p + kChunk < n) {
      end = p + kChunk;
      // Looks backwards for the last space, which stays with the chunk it ends. With p = 0 and 400
      // characters, a space at 300 gives end 301 and one at 280 gives 281; with no space from 51
      // to 300, the cut falls at 300, inside a word.
      for (size_t s = p + kChunk; s > p + kMinChunk; --s) {
        if (base[s] == 0x20) {
          end = s + 1;
          break;
        }
      }
    }
    ends.push_back(end);
    p = end;
  }
  return ends;
}

std::string shakkalaLine(const ShakkalaModel& m, const std::string& line) {
  const std::vector<uint32_t> cps = u32(line);
  std::vector<uint32_t> base;
  base.reserve(cps.size());
  size_t marks = 0;
  size_t letters = 0;
  for (uint32_t cp : cps) {
    if (isVowelMark(cp)) {
      ++marks;
      continue;
    }
    if (isLetter(cp)) ++letters;
    base.push_back(cp);
  }
  // More than one mark for three letters counts as already marked: with 9 letters, 4 marks return
  // the line untouched, while 3 are stripped and predicted anew.
  if (letters == 0 || 3 * marks > letters) return line;
  std::string out;
  size_t p = 0;
  for (size_t end : shakkalaChunkEnds(base)) {
    diacritizeChunk(m, base.data() + p, end - p, out);
    p = end;
  }
  return out;
}

}  // namespace ot
