#pragma once
// The flow encoder: token embedding on the host, then one ggml graph of the conformer
// encoder (input projection, lookahead convolutions, 6 blocks at the token rate, x2
// upsampling, 4 blocks at the frame rate) that turns T tokens into 2T mel-sized frames.
#include "chatterbox_tts/s3gen_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

inline constexpr int kConformerHeads = 8;

// The 19 tensors of one conformer block, in the loader's order.
struct conformer_w {
    ggml_tensor *norm_mha_w, *norm_mha_b, *norm_ff_w, *norm_ff_b;
    ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
    ggml_tensor *pos_w, *pos_bias_u, *pos_bias_v;
    ggml_tensor *ff_w1, *ff_b1, *ff_w2, *ff_b2;
};

// Width D of the encoder, from the embedding table; it must split into 8 heads.
int64_t flow_encoder_width(const model_ctx & model);

// Looks up the block's tensors and checks them against the width D.
conformer_w load_conformer(const model_ctx & model, const std::string & prefix);

// x of shape (D, n), pos the relative encoding for n (D, 2n - 1).
ggml_tensor * conformer_block(ggml_context * ctx, const conformer_w & w, ggml_tensor * x, ggml_tensor * pos, int n);

// (2n - 1) rows of `width` values: relative positions n - 1 down to -(n - 1).
void compute_pos_emb(std::vector<float> & out, int n, int width);

// T rows of D values; tokens at or below 0 become 0, tokens past the table are clamped to
// its last row with a warning.
std::vector<float> embed_tokens(const model_ctx & model, const std::vector<int32_t> & tokens, bool verbose);

// mu, 2T frames of 80 values (frame-major), from the embedded tokens (T x D). T >= 1.
std::vector<float> run_flow_encoder(const model_ctx & model, const std::vector<float> & embedded, int T, bool verbose);

}  // namespace zov_uri::chatterbox
