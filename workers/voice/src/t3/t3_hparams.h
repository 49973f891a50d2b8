#pragma once
// Hyperparameters of the T3 speech-token model, as the file's key family gives them; a
// field that its variant's loader does not read keeps the default below.
#include <cstdint>

namespace zov_uri::chatterbox {

struct chatterbox_hparams {
    int32_t variant = 0;  // 0 turbo, 1 multilingual
    int32_t text_vocab_size = 0;
    int32_t speech_vocab_size = 0;
    int32_t start_speech_token = 0;
    int32_t stop_speech_token = 0;
    int32_t start_text_token = 0;
    int32_t stop_text_token = 0;
    int32_t n_ctx = 0;
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_kv_head = 0;
    int32_t head_dim = 0;
    int32_t intermediate_size = 0;
    int32_t n_layer = 0;
    int32_t speaker_embed_size = 0;
    int32_t cond_prompt_length = 0;
    int32_t max_text_tokens = 0;
    int32_t max_speech_tokens = 0;
    int32_t speech_cond_prompt_len = 0;
    int32_t perceiver_query_tokens = 0;
    int32_t perceiver_num_heads = 0;
    bool emotion_adv = false;
    float norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    float rope_scaling_factor = 1.0f;
    float rope_low_freq_factor = 1.0f;
    float rope_high_freq_factor = 4.0f;
    int32_t rope_original_max_position = 8192;
};

}  // namespace zov_uri::chatterbox
