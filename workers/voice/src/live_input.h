#pragma once
// Live text input: text arriving from a file another program appends to, a pipe, or a
// terminal is cut into sentences as they complete, and each is spoken in streamed chunks
// to standard output, until the end of input, an end marker or SIGINT/SIGTERM.
#include "cli_params.h"
#include "t3/t3_model.h"

#include <cstdint>
#include <functional>
#include <vector>

// The exit code: 0, 1 for a model without the GPT-2 tokenizer or an input that cannot be
// opened, or the decoder's non-zero result.
int run_live_input(const cli_params & params, zov_uri::chatterbox::chatterbox_model & model,
                   const std::function<void()> & join_preload, const std::vector<int32_t> & override_prompt_tokens);
