#pragma once
// The "bake" command of the serving road: a recording of a user's voice becomes the voice
// profile folder that "synth" reads. The VoiceEncoder is loaded from the T3 file by the
// first bake that gets that far and kept for the rest of the process.
#include "chatterbox_tts/voice_encoder.h"
#include "serve_synth.h"

#include <cstdint>
#include <string>

namespace ovserve {

struct bake_state {
    voice_encoder_weights encoder;
    bool encoder_loaded = false;
};

// The reply line, or a standard exception with the error text.
std::string bake_command(serve_state & st, bake_state & bake, const req & r, const std::string & id, int64_t t0_us);

}  // namespace ovserve
