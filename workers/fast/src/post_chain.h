// The post-processing chain run on every synthesised text, and the two measurements the
// retune loops use.
#pragma once

#include "intonation.h"
#include "protocol.h"

#include <string>
#include <vector>

namespace ovfast {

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
