#pragma once
// The Shakkala network's weights ("shakkala.bin", magic "SHK3") and its two vocabularies
// ("shakkala-in.json": character to token id, "shakkala-out.json": class to marks).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ot {

// The network's fixed shape: chunks of 315 steps, a first layer 2 * 288 wide (the width
// of the scale and shift that follow it), a last layer 2 * 96 wide, 28 classes.
constexpr int kShakkalaSteps = 315;
constexpr int kShakkalaFirstWidth = 576;
constexpr int kShakkalaLastWidth = 192;
constexpr int kShakkalaClasses = 28;
constexpr int kShakkalaOutVocab = 64;

// One direction of one LSTM layer. Weights are input-major: the weight of input l for gate
// unit k is at l * 4H + k; units are input gate, forget gate, candidate, output gate.
struct Dir {
  std::vector<float> wx;  // I * 4H
  std::vector<float> wh;  // H * 4H
  std::vector<float> b;   // 4H
};

struct ShakkalaLayer {
  int32_t H = 0;
  int32_t I = 0;
  Dir fwd;
  Dir bwd;
};

struct ShakkalaModel {
  bool loaded = false;
  // Gates are hard sigmoids: clamp(slope * z + offset, 0, 1).
  float slope = 0.2f;
  float offset = 0.5f;
  int32_t V = 0;
  int32_t E = 0;
  std::vector<float> embedding;  // V * E, row = token id
  std::vector<float> scale;      // 576, after the first layer
  std::vector<float> shift;      // 576
  std::vector<float> dense;      // 192 * 28: weight of input j for class c at j * 28 + c
  std::vector<float> denseBias;  // 28
  ShakkalaLayer layers[3];
  std::map<uint32_t, int32_t> inVocab;
  std::vector<std::vector<uint32_t>> outVocab = std::vector<std::vector<uint32_t>>(kShakkalaOutVocab);
  int32_t unknownId = 1;
};

// Reads "shakkala.bin" into m. Returns "" on success, else why the file was refused: it
// does not open, has another magic, ends early, or holds a network of another shape (or
// sizes beyond what the file can hold).
std::string readShakkalaWeights(const std::string& path, ShakkalaModel& m);

// The vocabularies from the text of the two JSON files (empty text: empty vocabulary).
void readShakkalaInVocab(const std::string& json, ShakkalaModel& m);
void readShakkalaOutVocab(const std::string& json, ShakkalaModel& m);

// Token ids that the embedding has no row for; "" when all are in range.
std::string checkShakkalaTokenIds(const ShakkalaModel& m);

}  // namespace ot
