#pragma once
// Picking the next speech token from the T3 logits: the multilingual sampler (guidance,
// repetition penalty, temperature, min-p, top-p, top-k, one draw) and the turbo one. Both
// copy the logits and advance only the caller's engine.
#include <cstdint>
#include <random>
#include <vector>

namespace zov_uri::chatterbox {

struct chatterbox_sampling_params {
    int32_t top_k = 1000;
    float top_p = 0.95f;
    float temp = 0.8f;
    float repeat_penalty = 1.2f;
    float min_p = 0.0f;
    float cfg_weight = 0.0f;
};

// Guided and filtered logits before the draw (filtered entries are minus infinity).
// Throws std::invalid_argument when the two rows differ in length.
std::vector<float> mtl_filtered_logits(const std::vector<float> & logits_cond, const std::vector<float> & logits_uncond,
                                       const std::vector<int32_t> & history, const chatterbox_sampling_params & params);

// One draw from the filtered logits; stop_token (after a line on standard error, without
// touching the engine) when no entry is finite.
int32_t sample_next_token_mtl(const std::vector<float> & logits_cond, const std::vector<float> & logits_uncond,
                              const std::vector<int32_t> & history, const chatterbox_sampling_params & params,
                              std::mt19937 & rng, int32_t stop_token);

// The turbo sampler's probabilities before the draw; empty when nothing survives.
std::vector<float> turbo_probabilities(const std::vector<float> & logits, const std::vector<int32_t> & history,
                                       const chatterbox_sampling_params & params);

int32_t sample_next_token_ex(const std::vector<float> & logits, const std::vector<int32_t> & history,
                             const chatterbox_sampling_params & params, std::mt19937 & rng);

// A uniform double in [0, 1) from two consecutive 32-bit outputs, low word first.
double draw_unit(std::mt19937 & rng);

}  // namespace zov_uri::chatterbox
