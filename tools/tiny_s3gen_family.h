#pragma once
// The S3Gen decoder's tensors for the test-model writer: flow encoder, flow-matching
// estimator, HiFT vocoder, speaker projection and built-in voice, at the real names and
// layout. The widths are parameters, so one writer makes both the tiny test files and a
// full-size random file for benchmarks.
#include "tiny_gguf_writer.h"

struct s3gen_sizes {
    int flow_width, flow_ff, flow_vocab;
    int cfm_width, cfm_inner, cfm_ff, time_hidden, time_embed;
    int hift_width0, hift_widths[3], f0_width;
    int builtin_prompt_tokens;
};

// Small widths that run in milliseconds under the sanitizers.
const s3gen_sizes & s3gen_tiny();
// The widths of the real decoder.
const s3gen_sizes & s3gen_full();

// meanflow: the mean-flow variant (time mixer, 2 steps, no guidance); else the guided
// variant (10 steps, guidance 0.7).
void add_s3gen_decoder(tiny_gguf_writer & w, const s3gen_sizes & z, bool meanflow);
