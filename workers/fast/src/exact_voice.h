// The exact phoneme path: an Arabic Kokoro pack run directly in ONNX Runtime on a ready
// phoneme string, for packs whose text front end cannot speak Arabic.
#pragma once

#include "ort_binding.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovfast {

struct Exact {
  OrtSession *session = nullptr;
  std::map<std::string, int64_t> tokens;
  std::vector<float> voices;
  int32_t voice_count = 0;
  std::array<std::string, 3> input_names;  // ids, style, speed, in the session's order
  std::string output_name;

  Exact() = default;
  Exact(const Exact &) = delete;
  Exact &operator=(const Exact &) = delete;
  ~Exact();
};

// The pack as an Exact, or null when it cannot be used.
std::unique_ptr<Exact> exact_load(const std::string &folder, int threads);

// Appends 24000 Hz samples; true when every chunk ran and out is not empty. On false out
// may hold samples of earlier chunks.
bool exact_say(const Exact &e, const std::string &ph, int sid, float speed, std::vector<float> &out);

// The ids of the known characters of a phoneme string, and after each punctuation mark
// the number of ids so far.
void exact_ids(const std::map<std::string, int64_t> &tokens, const std::string &ph,
               std::vector<int64_t> &ids, std::vector<size_t> &breaks);

// Chunks [start, end) of n ids: at most 500 each, cut at the last break more than 20 ids
// into the chunk when there is one.
std::vector<std::pair<size_t, size_t>> exact_chunks(size_t n, const std::vector<size_t> &breaks);

}  // namespace ovfast
