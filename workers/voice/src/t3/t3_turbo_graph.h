#pragma once
// The turbo T3 forward pass on ggml: GPT-2 blocks (LayerNorm, fused query/key/value
// projection, GELU, learned absolute positions, no RoPE) over one row, with a prompt pass
// that fills the KV cache and a step pass per sampled speech token.
#include "t3/t3_model.h"

#include <ggml-alloc.h>

#include <cstdint>
#include <vector>

namespace zov_uri::chatterbox {

// Feeds the speaker column, the conditioning tokens, the text and the speech start token;
// on success `logits` holds the speech_vocab_size logits of the last position and n_past
// is the prompt length. False after a line on standard error when the prompt does not fit
// the context or an id lies outside its table.
bool eval_prompt(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads,
                 const std::vector<int32_t> & text_tokens, std::vector<float> & logits, int & n_past);

// Feeds one speech token at position n_past. False after a line on standard error when the
// position lies outside the cache or the position table, or the token outside the speech
// vocabulary; `logits` and the cache are then left as they were.
bool eval_step(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads, int n_past, int32_t token,
               std::vector<float> & logits);

// Appends every block and the head to the graph for x of shape [n_embd, n_tokens] with
// n_past positions already cached; returns "logits" [speech_vocab_size, n_tokens]. A graph
// of two or more tokens reads the causal mask from the input "kq_mask".
ggml_tensor * build_transformer_core(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & model,
                                     ggml_tensor * x, int n_past, int n_tokens);

// Positions of the turbo prompt: speaker column, conditioning tokens, text, speech start.
int prompt_length_turbo(const chatterbox_hparams & hp, int n_text);

}  // namespace zov_uri::chatterbox
