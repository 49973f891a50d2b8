#pragma once
// The command line's bake-only mode (--save-voice with --reference-audio, no text): the
// five voice-profile arrays of a recording written into a folder, without loading the T3
// model.
#include "cli_params.h"

#include <string>

// The T3 file's conditioning-prompt length, 375 when the file or the key is missing.
int read_cond_prompt_length(const std::string & t3_path);

// Exit code 0 once the whole profile is written and "done" printed; 1 (with the reason on
// standard error) when a step fails. Throws the VoiceEncoder's failures with their texts.
int run_bake_only(const cli_params & params);
