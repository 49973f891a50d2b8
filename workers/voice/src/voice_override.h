#pragma once
// The command line's T3 voice override: --ref-dir and/or --reference-audio replace the
// loaded T3 model's built-in voice (speaker embedding and conditioning tokens), so every
// later use of the built-in voice, serve requests without a voice included, speaks with it.
#include "cli_params.h"
#include "t3/t3_model.h"

#include <cstdint>
#include <vector>

// Runs after the T3 load. prompt_tokens receives the S3Gen prompt tokens when the
// conditioning tokens were computed from the recording. Returns false (after the size
// message) when a speaker embedding does not fit the model; throws the allocation and
// recording failures with their texts.
bool apply_t3_voice_override(const cli_params & params, zov_uri::chatterbox::chatterbox_model & model,
                             std::vector<int32_t> & prompt_tokens);

// Makes a new conditioning-token tensor of the tokens' own count the model's (its context
// and buffer the model's override ones, which must be free) and sets the model's
// conditioning-prompt length to that count. Throws when it cannot be allocated.
void use_cond_token_override(zov_uri::chatterbox::chatterbox_model & model, const std::vector<int32_t> & tokens);
