#pragma once
// The multilingual T3 forward pass on ggml: a prompt pass that fills the KV cache from the
// voice conditioning, the text and the speech start token, and a step pass per sampled
// speech token. The prompt pass runs once for the conditional and once for the
// unconditional guidance row; a step evaluates both rows in one graph, which the steps of
// a take build once and reuse (the step graph keeps its own allocator; `gallocr` serves the
// prompt passes).
#include "t3/t3_model.h"

#include <ggml-alloc.h>

#include <cstdint>
#include <vector>

namespace zov_uri::chatterbox {

bool eval_prompt_mtl(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads,
                     const std::vector<int32_t> & text_tokens, float exaggeration, std::vector<float> & logits_cond,
                     std::vector<float> & logits_uncond, int & n_past);

bool eval_step_mtl(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads, int n_past, int32_t token,
                   std::vector<float> & logits_cond, std::vector<float> & logits_uncond);

bool run_prompt_pass(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads,
                     const std::vector<int32_t> & text_tokens, float exaggeration, bool is_uncond,
                     std::vector<float> & logits, int & n_past);

bool run_step_pass(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads, int n_past, int32_t token,
                   std::vector<float> & logits_cond, std::vector<float> & logits_uncond);

// Graph pieces. A block takes n_rows guidance rows of n_tokens columns each (x is
// [embd, n_tokens * n_rows]); each row reads and writes its own row of the cache.
ggml_tensor * build_cond_emb(ggml_context * ctx, const chatterbox_model & model, ggml_tensor * exaggeration);
ggml_tensor * build_perceiver_attn(ggml_context * ctx, const perceiver_weights & p, const chatterbox_hparams & hp,
                                   ggml_tensor * x_query, ggml_tensor * x_kv);
ggml_tensor * build_llama_block(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & model, int layer,
                                ggml_tensor * x, int n_past, int n_tokens, int n_rows, int64_t kv_offset,
                                ggml_tensor * k_cache, ggml_tensor * v_cache, ggml_tensor * positions,
                                ggml_tensor * mask);

namespace detail {

// Where a block writes its new keys and values and how far its attention reads: at the
// fixed position n_past, or, when `index` is given, at the position that I64 input holds;
// the attention reads cache positions 0 .. n_kv-1 (beyond the written one only under a
// mask that hides them).
struct kv_slot {
    int n_past = 0;
    ggml_tensor * index = nullptr;
    int n_kv = 0;
};

// The Llama block of build_llama_block with its cache write and read given by `slot`.
// Q, K and V, and gate and up, each take one product where the loader stacked them.
ggml_tensor * build_block(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & model, int layer,
                          ggml_tensor * x, int n_tokens, int n_rows, int64_t kv_offset, ggml_tensor * k_cache,
                          ggml_tensor * v_cache, ggml_tensor * positions, ggml_tensor * mask, const kv_slot & slot);

// A step graph is built for a bucket of cache lengths and kept for the following steps of
// the take while their positions stay in that bucket and the alignment hook keeps its
// setting. step_kv_length is the cache length a step at n_past reads: n_past + 1 rounded
// up to whole buckets, at most the context.
inline constexpr int step_kv_bucket = 256;
int step_kv_length(const chatterbox_hparams & hp, int n_past);

// Forgets the kept step graph (its allocator stays); the next step builds one anew. Every
// prompt pass does this.
void drop_step_graph(const chatterbox_model & model);

}  // namespace detail

// Positions of the prompt: speaker column, perceiver output, the emotion column when the
// model has one, the text, and the speech start token twice.
int prompt_length_mtl(const chatterbox_hparams & hp, int n_text);

}  // namespace zov_uri::chatterbox
