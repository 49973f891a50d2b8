#pragma once
// The flow-matching estimator: the velocity of the mel state given the encoder output,
// the speaker vector, the prompt condition and a time embedding. One graph serves every
// Euler step of a synthesis; it carries one row, or two rows (conditional and
// unconditional) that never mix.
#include "chatterbox_tts/s3gen_graph.h"

#include <memory>
#include <vector>

namespace zov_uri::chatterbox {

struct cfm_resnet_w {
    ggml_tensor *b1_conv_w, *b1_conv_b, *b1_norm_w, *b1_norm_b;
    ggml_tensor *b2_conv_w, *b2_conv_b, *b2_norm_w, *b2_norm_b;
    ggml_tensor *time_w, *time_b, *res_w, *res_b;
};

struct basic_tfm_w {
    ggml_tensor *norm1_w, *norm1_b, *q_w, *k_w, *v_w, *out_w, *out_b;
    ggml_tensor *norm3_w, *norm3_b, *ff1_w, *ff1_b, *ff2_w, *ff2_b;
};

using cfm_tfm_stack = std::vector<basic_tfm_w>;

// The estimator's graph, kept for one synthesis call: rebuilt when the frame count or the
// row count changes.
struct cfm_estimator_cache {
    int32_t t_mu = -1;
    bool batched = false;
    std::unique_ptr<s3gen_graph> graph;
    s3gen_arena arena;
};

// Width of the time embedding (1024 in the real model).
int64_t cfm_time_embed_width(const model_ctx & model);

// Sinusoidal features of t and the two-layer time MLP.
std::vector<float> compute_time_mlp(const model_ctx & model, float t);

// The sinusoidal features alone (160 sines, then 160 cosines).
std::vector<float> cfm_time_features(float t);

cfm_resnet_w load_cfm_resnet(const model_ctx & model, const std::string & prefix, int64_t c_in);
cfm_tfm_stack load_tfm_stack(const model_ctx & model, const std::string & prefix);

// Activations are (time, channels, rows).
ggml_tensor * cfm_causal_k3(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);
ggml_tensor * cfm_causal_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b,
                               ggml_tensor * norm_w, ggml_tensor * norm_b);
ggml_tensor * cfm_resnet(ggml_context * ctx, const cfm_resnet_w & w, ggml_tensor * x, ggml_tensor * temb);
ggml_tensor * apply_tfm_stack(ggml_context * ctx, const cfm_tfm_stack & s, ggml_tensor * x, bool f16_kv);

// One velocity (80 runs of T values) per row. x, mu and cond hold rows x 80 x T values,
// spks rows x 80, t_emb rows x the time width. T >= 2; rows 1 or 2.
std::vector<float> cfm_estimator_run(const model_ctx & model, cfm_estimator_cache & cache, int rows,
                                     const std::vector<float> & x, const std::vector<float> & mu,
                                     const std::vector<float> & t_emb, const std::vector<float> & spks,
                                     const std::vector<float> & cond, int T, bool f16_kv);

// The single-row estimator.
std::vector<float> cfm_estimator_forward(const model_ctx & model, cfm_estimator_cache & cache,
                                         const std::vector<float> & x, const std::vector<float> & mu,
                                         const std::vector<float> & t_emb, const std::vector<float> & spks,
                                         const std::vector<float> & cond, int T, bool f16_kv);

}  // namespace zov_uri::chatterbox
