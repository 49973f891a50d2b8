#pragma once
// The loaded T3 speech-token model: hyperparameters, weight handles into one CPU backend
// buffer, the KV cache for both guidance rows, and the tokenizer data the file carries.
#include "t3/t3_hparams.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

struct perceiver_weights {
    ggml_tensor * pre_attention_query = nullptr;
    ggml_tensor * norm_g = nullptr;
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * to_q_w = nullptr;
    ggml_tensor * to_q_b = nullptr;
    ggml_tensor * to_k_w = nullptr;
    ggml_tensor * to_k_b = nullptr;
    ggml_tensor * to_v_w = nullptr;
    ggml_tensor * to_v_b = nullptr;
    ggml_tensor * proj_out_w = nullptr;
    ggml_tensor * proj_out_b = nullptr;
};

struct llama_layer {
    ggml_tensor * ln_attn_g = nullptr;
    ggml_tensor * ln_mlp_g = nullptr;
    ggml_tensor * wq = nullptr;
    ggml_tensor * wk = nullptr;
    ggml_tensor * wv = nullptr;
    ggml_tensor * wo = nullptr;
    ggml_tensor * w_gate = nullptr;
    ggml_tensor * w_up = nullptr;
    ggml_tensor * w_down = nullptr;
    // Views over the weight buffer where the loader could place the matrices back to back
    // (same type and width, no gap): Q, K and V stacked, and gate and up stacked; null
    // otherwise, and the passes then use the single matrices.
    ggml_tensor * wqkv = nullptr;
    ggml_tensor * w_gate_up = nullptr;
};

struct gpt2_layer {
    ggml_tensor * ln_1_g = nullptr;
    ggml_tensor * ln_1_b = nullptr;
    ggml_tensor * ln_2_g = nullptr;
    ggml_tensor * ln_2_b = nullptr;
    ggml_tensor * c_attn_w = nullptr;
    ggml_tensor * c_attn_b = nullptr;
    ggml_tensor * c_proj_w = nullptr;
    ggml_tensor * c_proj_b = nullptr;
    ggml_tensor * fc_w = nullptr;
    ggml_tensor * fc_b = nullptr;
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_b = nullptr;
};

namespace detail {
struct step_graph_cache;
}

// The destructor frees only the containers and the kept step graph; the ggml contexts,
// buffers and backend belong to release_model_resources (or live until the process ends).
struct chatterbox_model {
    chatterbox_hparams hparams;

    ggml_tensor * wpe = nullptr;
    ggml_tensor * ln_f_g = nullptr;
    ggml_tensor * ln_f_b = nullptr;
    ggml_tensor * text_emb = nullptr;
    ggml_tensor * speech_emb = nullptr;
    ggml_tensor * speech_head = nullptr;
    ggml_tensor * speech_head_bias = nullptr;
    ggml_tensor * cond_spkr_w = nullptr;
    ggml_tensor * cond_spkr_b = nullptr;
    ggml_tensor * text_pos_emb = nullptr;
    ggml_tensor * speech_pos_emb = nullptr;
    ggml_tensor * text_head = nullptr;
    ggml_tensor * norm_g = nullptr;
    ggml_tensor * emotion_adv_fc_w = nullptr;
    ggml_tensor * rope_freq_factors = nullptr;
    perceiver_weights perceiver;
    ggml_tensor * builtin_speaker_emb = nullptr;
    ggml_tensor * builtin_cond_prompt_speech_tokens = nullptr;
    std::vector<gpt2_layer> layers;
    std::vector<llama_layer> layers_mtl;
    ggml_tensor * memory_k = nullptr;
    ggml_tensor * memory_v = nullptr;

    ggml_context * ctx_w = nullptr;
    ggml_context * ctx_kv = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer_w = nullptr;
    ggml_backend_buffer_t buffer_kv = nullptr;
    ggml_context * ctx_stack = nullptr;
    ggml_backend_buffer_t buffer_stack = nullptr;
    ggml_context * ctx_override = nullptr;
    ggml_backend_buffer_t buffer_override = nullptr;

    std::map<std::string, ggml_tensor *> tensors;
    std::vector<std::string> tok_tokens;
    std::vector<std::string> tok_merges;
    std::string mtl_tokenizer_json;
    std::vector<std::string> mtl_languages;

    // The multilingual step graph of the current take with its own allocator, built at the
    // first step after a prompt pass and reused by the following steps (t3_graph.cpp).
    mutable std::shared_ptr<detail::step_graph_cache> step_graphs;
};

// Process-wide verbose flag of the worker (summary lines of the loaders, backend line).
extern int g_log_verbose;

// ggml log callback: errors and continuation lines always, the rest only when verbose.
void chatterbox_log_cb(ggml_log_level level, const char * text, void * user);

// Loads a T3 GGUF of either variant; false after one line on standard error.
// n_ctx_override > 0 lowers the file's context length; n_gpu_layers is accepted and ignored.
bool load_model_gguf(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers);
bool load_model_gguf_mtl(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers);
// The turbo (GPT-2 block) branch of load_model_gguf.
bool load_model_gguf_turbo(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers);

// Frees the model's stacked, override, weight and cache buffers, its backend and its
// contexts, and clears their handles. Safe on a model whose load failed half-way.
void release_model_resources(chatterbox_model & model);

namespace detail {

ggml_backend_t init_backend(int n_gpu_layers);

// One llama3 factor per pair of head dimensions; they divide the RoPE frequencies.
std::vector<float> compute_llama3_freq_factors(const chatterbox_hparams & hp);

}  // namespace detail

}  // namespace zov_uri::chatterbox
