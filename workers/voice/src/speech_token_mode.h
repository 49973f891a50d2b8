#pragma once
// The command line's speech-token mode: a file of S3 speech tokens decoded straight to a
// WAV take (or, for "-", raw 16-bit PCM on standard output) with the S3Gen decoder,
// without the T3 model.
#include "chatterbox_tts/s3gen_synthesize.h"
#include "cli_params.h"

// The decoder options the command line sets: files, seed, threads, switches and step count.
zov_uri::chatterbox::s3gen_synthesize_opts s3gen_options_from_cli(const cli_params & params);

// The exit code. Throws std::runtime_error("empty speech tokens file") and passes the
// decoder's exceptions through.
int run_speech_token_mode(const cli_params & params);
