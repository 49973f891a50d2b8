// Synthesis of one text: picks the voice source for the request, loads and caches what it
// needs, synthesises, brings the audio to its output rate and runs the post-processing chain.
#pragma once

#include "worker_state.h"

#include <string>

namespace ovfast {

// 1 to 64 ASCII letters, digits or "-".
bool valid_model_name(const std::string &name);

// Instance 0 speaks with a pack's first instance; 1 (the part thread) with the second
// Supertonic instance when one is ready. On false only the message is set.
bool synth_one(fast_worker &w, const synth_request &s, const std::string &text,
               const std::string &ph, synth_result &out, std::string &message, int instance);

// The ready second instance of a model, or null.
tts_handle second_handle(fast_worker &w, const std::string &model);

// Resampling steps of the dispatch, exposed for tests.
std::vector<float> lowpass_for_24k(const std::vector<float> &x, int rate);
std::vector<float> resample_linear(const std::vector<float> &x, double q);
void trim_supertonic(std::vector<float> &x, int rate);

}  // namespace ovfast
