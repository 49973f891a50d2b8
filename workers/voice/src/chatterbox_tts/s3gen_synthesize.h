#pragma once
// The S3Gen decoder's one entry point: speech tokens and a voice to 24 kHz samples
// (flow encoder, flow-matching Euler steps, HiFT vocoder), into a vector and/or a WAV file.
#include <cstdint>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

struct s3gen_synthesize_opts {
    std::string s3gen_gguf_path;
    std::string out_wav_path;
    std::vector<float> * pcm_out = nullptr;
    std::string ref_dir;
    std::vector<float> prompt_feat_override;  // frame-major, frames x 80
    int32_t prompt_feat_frames = 0;
    std::vector<float> embedding_override;  // 192 values
    std::vector<int32_t> prompt_token_override;
    int32_t seed = 0;
    int32_t n_threads = 0;
    int32_t sample_rate = 24000;
    bool debug = false;
    bool verbose = false;
    int32_t n_gpu_layers = 0;
    bool finalize = true;
    bool pad_silence = true;
    int32_t skip_mel_frames = 0;
    std::string mel_dump_path;
    std::vector<float> cfm_z0_override;  // channel-major, 80 x T_mu
    std::vector<float> cache_source;
    bool head_fade = true;
    std::vector<float> * cache_source_out = nullptr;
    int32_t cache_source_len = 480;
    int32_t cfm_steps = 0;
    bool cfm_f16_kv_attn = false;
};

// 0 on success; 1 after a message on standard error for bad arguments or shapes.
// Exceptions of the weights cache, the arrays and the WAV writer pass through. Output
// (samples, WAV file) is produced only at the very end, so a failure leaves it untouched.
int s3gen_synthesize_to_wav(const std::vector<int32_t> & speech_tokens, const s3gen_synthesize_opts & opts);

// The Euler time grid for n steps: k / n, bent by 1 - cos(t pi / 2) unless mean-flow.
std::vector<float> s3gen_time_grid(int n, bool meanflow);

// Silences the first rate/50 samples and fades in over the next rate/50.
void s3gen_head_fade(std::vector<float> & pcm, int sample_rate);

}  // namespace zov_uri::chatterbox
