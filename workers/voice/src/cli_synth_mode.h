#pragma once
// The command line's text synthesis modes, after the T3 load: one text (auto-split into
// segments) or one file of text token ids into speech tokens, printed, written to a token
// file, or decoded into a WAV take or raw PCM on standard output, whole or in streamed
// chunks; and the live input mode.
#include "chatterbox_tts/s3gen_synthesize.h"
#include "cli_params.h"
#include "t3/t3_model.h"

#include <cstdint>
#include <functional>
#include <vector>

// The exit code. join_preload is called before the first S3Gen call; override_prompt_tokens
// are the S3Gen prompt tokens a command-line voice override computed (may be empty).
// Passes exceptions through ("prompt eval failed", "empty token input", ...).
int run_text_modes(const cli_params & params, zov_uri::chatterbox::chatterbox_model & model,
                   const std::function<void()> & join_preload, const std::vector<int32_t> & override_prompt_tokens);

// The S3Gen options every decode of a run starts from. With --reference-audio the prompt
// features and the speaker embedding come from the recording, and --save-voice writes the
// profile; a failure of any of these throws.
zov_uri::chatterbox::s3gen_synthesize_opts base_s3gen_options(const cli_params & params,
                                                              zov_uri::chatterbox::chatterbox_model & model,
                                                              const std::vector<int32_t> & override_prompt_tokens);
