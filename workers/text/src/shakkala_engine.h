#pragma once
// The Shakkala diacritizer: lines cut into chunks of at most 301 characters, each run
// through the BiLSTM, the predicted marks inserted after each Arabic letter.
#include <cstdint>
#include <string>
#include <vector>

#include "shakkala_file.h"

namespace ot {

// Loaded at the first request that needs it and kept for every later one, whatever
// folder it names.
extern ShakkalaModel S;

// Loads S from dir; false (S stays unloaded) when the weights are refused. Vocabulary
// files that are missing leave their vocabulary empty.
bool loadShakkala(const std::string& dir);

// The ends of the chunks of a base text of n code points.
std::vector<size_t> shakkalaChunkEnds(const std::vector<uint32_t>& base);

// One line: unchanged when it has no Arabic letter or already carries enough marks,
// else stripped of its vowel marks and given the predicted ones.
std::string shakkalaLine(const ShakkalaModel& m, const std::string& line);

}  // namespace ot
