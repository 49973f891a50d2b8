#pragma once
// The bidirectional LSTM of the Shakkala diacritizer, in plain loops.
#include <vector>

#include "shakkala_file.h"

namespace ot {

// Runs one direction of one layer over the 315 rows of x (I floats each) from zero state
// and writes each step's hidden state into row t of out (outWidth floats per row) at
// columns outOffset to outOffset + H - 1. The reverse direction starts at the last row,
// which is padding for any chunk shorter than 315.
void lstmDir(const float* x, int I, const Dir& d, int H, bool reverse, float slope, float offset, float* out,
             int outWidth, int outOffset);

// Both directions of a layer over x: 315 rows of 2H, forward half first.
std::vector<float> bilstmLayer(const std::vector<float>& x, int I, const ShakkalaLayer& layer, float slope,
                               float offset);

// The network up to its last LSTM layer for 315 token ids (all within the embedding):
// 315 rows of 192.
std::vector<float> shakkalaHidden(const ShakkalaModel& m, const std::vector<int>& ids);

// The 28 logits of one row of the last layer.
void shakkalaLogits(const ShakkalaModel& m, const float* row, float* logits);

}  // namespace ot
