#pragma once
// Tone settings of a voice or a book: warmth and clarity shape the EQ, room adds a small
// room's reverb.
#include <cmath>

namespace ov {

struct Tone {
  float warmth = 0;
  float clarity = 0;
  float room = 0;

  Tone() = default;
  Tone(float w, float c, float r) : warmth(w), clarity(c), room(r) {}

  // Room is compared without its magnitude: a negative room is no room at all.
  bool isFlat() const { return std::fabs(warmth) < 0.01f && std::fabs(clarity) < 0.01f && room < 0.01f; }
};

}  // namespace ov
