#pragma once
// The command line's speech-token mode: a file of S3 speech tokens decoded straight to a
// WAV take with the S3Gen decoder, without the T3 model.
#include "cli_params.h"

// The exit code. Throws std::runtime_error("empty speech tokens file") and passes the
// decoder's exceptions through.
int run_speech_token_mode(const cli_params & params);
