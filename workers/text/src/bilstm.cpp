/*
 * Turns 315 token ids into class scores with three stacked bidirectional LSTM layers and a dense
 * layer. shakkalaHidden looks up the embeddings, runs the layers in order and rescales the first
 * layer's output before the second reads it; shakkalaLogits then scores one row of the result at a
 * time. Each layer is two lstmDir passes that write to separate halves of the same rows. The model
 * is only read, and all working state is local to a call.
 */
#include "bilstm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ot {

namespace {

// A straight line cut off at 0 and 1: with slope 0.2 and offset 0.5, z = 1 gives 0.7 and z = 3
// gives 1.
float hardSigmoid(float z, float slope, float offset) { return std::clamp(slope * z + offset, 0.0f, 1.0f); }

}  // namespace

void lstmDir(const float* x, int I, const Dir& d, int H, bool reverse, float slope, float offset, float* out,
             int outWidth, int outOffset) {
  // The four gates are computed together, so each bias or weight row holds 4 blocks of H values:
  // input, forget, candidate, output.
  const size_t G = 4 * static_cast<size_t>(H);
  std::vector<float> h(static_cast<size_t>(H), 0.0f);
  std::vector<float> c(static_cast<size_t>(H), 0.0f);
  std::vector<float> z(G);
  for (int i = 0; i < kShakkalaSteps; ++i) {
    const int t = reverse ? kShakkalaSteps - 1 - i : i;
    const float* xt = x + static_cast<size_t>(t) * static_cast<size_t>(I);
    std::memcpy(z.data(), d.b.data(), G * sizeof(float));
    // Embeddings of padding and many hidden values are exactly zero: their rows add nothing.
    for (int l = 0; l < I; ++l) {
      const float v = xt[l];
      if (v == 0.0f) continue;
      const float* w = d.wx.data() + static_cast<size_t>(l) * G;
      for (size_t k = 0; k < G; ++k) z[k] += v * w[k];
    }
    for (int l = 0; l < H; ++l) {
      const float v = h[static_cast<size_t>(l)];
      if (v == 0.0f) continue;
      const float* w = d.wh.data() + static_cast<size_t>(l) * G;
      for (size_t k = 0; k < G; ++k) z[k] += v * w[k];
    }
    // Indexed by t, not i, so both directions describe the same token in the same row.
    float* row = out + static_cast<size_t>(t) * static_cast<size_t>(outWidth) + outOffset;
    for (size_t m = 0; m < static_cast<size_t>(H); ++m) {
      const float ig = hardSigmoid(z[m], slope, offset);
      const float fg = hardSigmoid(z[H + m], slope, offset);
      const float cand = std::tanh(z[2 * H + m]);
      const float og = hardSigmoid(z[3 * H + m], slope, offset);
      // The cell is updated first because the hidden state is taken from its new value. h can be
      // overwritten here since z already holds its old contribution.
      c[m] = cand * ig + fg * c[m];
      h[m] = std::tanh(c[m]) * og;
      row[m] = h[m];
    }
  }
}

std::vector<float> bilstmLayer(const std::vector<float>& x, int I, const ShakkalaLayer& layer, float slope,
                               float offset) {
  const int H = layer.H;
  std::vector<float> out(static_cast<size_t>(kShakkalaSteps) * 2 * static_cast<size_t>(H));
  lstmDir(x.data(), I, layer.fwd, H, false, slope, offset, out.data(), 2 * H, 0);
  lstmDir(x.data(), I, layer.bwd, H, true, slope, offset, out.data(), 2 * H, H);
  return out;
}

std::vector<float> shakkalaHidden(const ShakkalaModel& m, const std::vector<int>& ids) {
  const size_t E = static_cast<size_t>(m.E);
  std::vector<float> x(static_cast<size_t>(kShakkalaSteps) * E);
  // ids must hold at least 315 entries, padding included.
  for (size_t t = 0; t < static_cast<size_t>(kShakkalaSteps); ++t) {
    std::memcpy(&x[t * E], &m.embedding[static_cast<size_t>(ids[t]) * E], E * sizeof(float));
  }
  std::vector<float> y = bilstmLayer(x, m.E, m.layers[0], m.slope, m.offset);
  for (size_t t = 0; t < static_cast<size_t>(kShakkalaSteps); ++t) {
    // Scale and shift work per column; the stride is right only while kShakkalaFirstWidth equals
    // twice the first layer's H.
    float* row = &y[t * kShakkalaFirstWidth];
    for (size_t j = 0; j < static_cast<size_t>(kShakkalaFirstWidth); ++j) row[j] = row[j] * m.scale[j] + m.shift[j];
  }
  y = bilstmLayer(y, 2 * m.layers[0].H, m.layers[1], m.slope, m.offset);
  return bilstmLayer(y, 2 * m.layers[1].H, m.layers[2], m.slope, m.offset);
}

void shakkalaLogits(const ShakkalaModel& m, const float* row, float* logits) {
  for (int c = 0; c < kShakkalaClasses; ++c) logits[c] = m.denseBias[static_cast<size_t>(c)];
  for (size_t j = 0; j < static_cast<size_t>(kShakkalaLastWidth); ++j) {
    const float v = row[j];
    const float* w = &m.dense[j * kShakkalaClasses];
    for (int c = 0; c < kShakkalaClasses; ++c) logits[c] += v * w[c];
  }
}

}  // namespace ot
