#pragma once
// The HiFT vocoder: F0 predictor, harmonic source, the excitation's STFT, the generator
// with its residual Snake blocks, and the inverse STFT to 24 kHz samples.
#include "chatterbox_tts/s3gen_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zov_uri::chatterbox {

inline constexpr int kHiftFft = 16;
inline constexpr int kHiftHop = 4;
inline constexpr int kHiftBins = 9;
inline constexpr int kHiftSamplesPerFrame = 480;  // 8 x 5 x 3 upsampling x the 4-sample hop
inline constexpr int kHarmonics = 9;

// One F0 value (Hz, never negative) per mel frame; `mel` holds 80 runs of T values.
std::vector<float> run_f0_predictor(const model_ctx & model, const std::vector<float> & mel, int T);

// The merged harmonic-plus-noise excitation, one value per F0 sample; deterministic in
// the seed. `merge_weights` must hold 9 values.
std::vector<float> sinegen_source(const std::vector<float> & f0, int sample_rate, const std::vector<float> & merge_weights,
                                  float merge_bias, uint32_t seed);

// 18 runs of F = N / 4 + 1 values (9 real parts, then 9 imaginary parts); N >= 10.
std::vector<float> run_stft(const model_ctx & model, const std::vector<float> & excitation);

// 4 (F - 1) samples within [-0.99, 0.99]; F must be 120 T + 1.
std::vector<float> run_hift_decode(const model_ctx & model, const std::vector<float> & mel, int T,
                                   const std::vector<float> & spectrum, int F);

// The periodic Hann window of the STFT.
float hift_window(int n);

}  // namespace zov_uri::chatterbox
