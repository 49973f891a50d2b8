#pragma once
// S3TokenizerV2: 16 kHz speech to discrete speech tokens, 25 a second. A 128-band log-mel
// (plain loops) feeds two stride-2 convolutions and transformer blocks with rotary
// positions and an FSMN memory (a ggml graph); each output frame is projected to a few
// values that a finite scalar quantiser reads as one base-`fsq_levels` number.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

struct s3tokv2_block {
    std::vector<float> attn_ln_w, attn_ln_b;
    std::vector<float> query_w, query_b;
    std::vector<float> key_w;
    std::vector<float> value_w, value_b;
    std::vector<float> out_w, out_b;
    std::vector<float> fsmn_w;  // (K, 1, S): K taps per channel
    std::vector<float> mlp_ln_w, mlp_ln_b;
    std::vector<float> mlp0_w, mlp0_b;
    std::vector<float> mlp2_w, mlp2_b;
};

struct s3tokv2_weights {
    int32_t n_mels = 128;
    int32_t n_audio_state = 1280;
    int32_t n_audio_head = 20;
    int32_t n_audio_layer = 6;
    int32_t head_dim = 64;
    int32_t mlp_ratio = 4;
    int32_t fsmn_kernel = 31;
    int32_t fsq_levels = 3;
    int32_t fsq_dim = 8;
    int32_t codebook_size = 6561;
    int32_t conv_stride = 2;
    int32_t n_fft = 400;
    int32_t hop = 160;
    int32_t sample_rate = 16000;
    float rope_theta = 10000.0f;
    int32_t rope_max_pos = 2048;
    std::vector<float> mel_fb;  // n_mels rows of n_fft / 2 + 1
    std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b;
    std::vector<s3tokv2_block> blocks;
    std::vector<float> proj_w, proj_b;  // fsq_dim rows of n_audio_state; fsq_dim
};

// Reads the s3tokv2.* keys and only the tokenizer's tensors from an S3Gen GGUF. False
// without a message when the file has no "s3tokv2.n_audio_state"; otherwise every missing
// or misshapen tensor is reported on standard error before false is returned.
bool s3tokv2_load(const std::string & path, s3tokv2_weights & weights);

// n_mels x frames values, band after band; empty (frames untouched) on failure.
std::vector<float> s3tokv2_log_mel(const std::vector<float> & samples, const s3tokv2_weights & weights,
                                   int & n_frames);

// The encoder's output before quantisation: n_positions frames of n_audio_state values.
// threads < 1 means the hardware concurrency; a null backend makes a CPU one for the call.
bool s3tokv2_encode(const std::vector<float> & samples, const s3tokv2_weights & weights, int threads,
                    ggml_backend_t backend, std::vector<float> & encoded, int & n_positions);

// One token per encoded frame.
std::vector<int32_t> s3tokv2_quantise(const std::vector<float> & encoded, int n_positions,
                                      const s3tokv2_weights & weights);

// Tokens of 16 kHz samples; a cap above 0 and below the count keeps the first `cap`.
// On failure `tokens` is unchanged.
bool s3tokv2_tokenize(const std::vector<float> & samples, const s3tokv2_weights & weights, int cap,
                      std::vector<int32_t> & tokens, int threads, ggml_backend_t backend);
