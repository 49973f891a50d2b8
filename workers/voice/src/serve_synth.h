#pragma once
// The serving road of ovvoice: ov_serve checks that the loaded T3 model can serve, prints
// the ready event and answers requests; the "synth" command turns a line of text into a
// WAV take through the speech-token model and the S3Gen decoder.
#include "cli_params.h"
#include "mtl_tokenizer.h"
#include "serve_protocol.h"
#include "t3/t3_model.h"

#include <ggml-alloc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovserve {

// Numbers from a request, converted with saturation; NaN takes the default.
int32_t num_i32(const req & r, const char * key, int32_t fallback);
float num_f32(const req & r, const char * key, float fallback);
bool num_flag(const req & r, const char * key, bool fallback);

// What the serve loop holds for its whole life.
struct serve_state {
    cli_params & cli;
    zov_uri::chatterbox::chatterbox_model & model;
    zov_uri::chatterbox::detail::mtl_tokenizer tokenizer;
    std::vector<float> start_speaker_emb;   // the voice the model held when serving began,
    std::vector<int32_t> start_cond_tokens;  // kept by value
    ggml_tensor * builtin_cond_tensor = nullptr;  // the file's own conditioning-token tensor
    std::string voice_key = std::string(1, '\x01');
    ggml_gallocr_t gallocr = nullptr;

    serve_state(cli_params & c, zov_uri::chatterbox::chatterbox_model & m) : cli(c), model(m) {}
};

// Puts the voice of a "voice" folder (empty: the start voice) into the model, unless it
// is already there. Throws with the reply's message.
void select_voice(serve_state & st, const std::string & voice);

// The "synth" command: the reply line, or a standard exception with the error text.
std::string synth_command(serve_state & st, const req & r, const std::string & id, int64_t t0_us);

// Start-up checks, ready event and request loop; the exit code.
int ov_serve(cli_params & cli, zov_uri::chatterbox::chatterbox_model & model);

}  // namespace ovserve
