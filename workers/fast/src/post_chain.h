// The post-processing chain run on every synthesised text, and the two measurements the
// retune loops use.
#pragma once

#include "protocol.h"

#include <string>
#include <vector>

namespace ovfast {

// Does the text end with a full stop (closing quotes and brackets aside)?
bool statement_end(const std::string &text);

// Pitch slope at the end of the audio in semitones per second; 0 when not measurable.
double end_rise(const float *x, size_t n, int rate);

struct chain_input {
  const req &r;
  const std::string &text;
  bool supertonic = false;
  bool natural = false;
  float drop_floor = 0;
};

// Runs the chain steps in order over the samples at the given rate; never fails.
void post_chain(const chain_input &in, std::vector<float> &x, int rate);

}  // namespace ovfast
