// Natural packs: character-level speech models run directly in ONNX Runtime on the
// normalised text, with a duration scale per character.
#pragma once

#include "ort_binding.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovfast {

struct Natural {
  OrtSession *session = nullptr;
  std::map<std::string, int64_t> tokens;
  int32_t voice_count = 0;
  bool has_tail = false;  // six inputs: per-character durations and a tail value
  std::string stamp;      // the ".ok" content when the pack was loaded

  Natural() = default;
  Natural(const Natural &) = delete;
  Natural &operator=(const Natural &) = delete;
  ~Natural();
};

// The pack as a Natural, or null when it cannot be used (runtime errors reported).
std::unique_ptr<Natural> natural_load(const std::string &folder, int threads);

// Duration scale of every character: long vowels, clause pauses and phrase ends.
std::vector<float> natural_lengths(const std::vector<uint32_t> &cps, float madd, float comma_len,
                                   float end_len);

// Appends 24000 Hz samples, chunks joined by 120 ms of silence; true when the run
// completed and out is not empty.
bool natural_say(const Natural &n, const std::string &text, int sid, float speed, float noise,
                 std::vector<float> &out, float madd, float tail, float comma_len, float end_len);

// The chunks [start, end) of n ids that are run: at most 220 ids, cut at a break, else at
// a space more than 20 ids in; spaces between chunks left out; chunks under 2 ids dropped.
std::vector<std::pair<size_t, size_t>> natural_chunks(const std::vector<int64_t> &ids,
                                                      const std::vector<size_t> &breaks,
                                                      const int64_t *space_id);

}  // namespace ovfast
