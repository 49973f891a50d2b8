/*
 * Turns one recording into a voice profile folder: checks the sample, derives a speaker embedding
 * from its samples, then has the speech tokens, a second embedding and the prompt features
 * computed from the audio path. The arrays reach the folder in one call at the end, so a step that
 * throws earlier leaves it untouched. The encoder stays in bake_state between calls, and the voice
 * key in serve_state is replaced when the folder in use was rebuilt.
 */
#include "serve_bake.h"

#include "chatterbox_tts/reference_audio.h"
#include "chatterbox_tts/voice_features.h"
#include "voice_profile.h"

#include <ggml.h>

#include <cstdio>
#include <stdexcept>

namespace ovserve {

namespace detail = zov_uri::chatterbox::detail;

std::string bake_command(serve_state & st, bake_state & bake, const req & r, const std::string & id, int64_t t0_us) {
    const std::string audio = r.str("audio", ""), dir = r.str("dir", "");
    if (audio.empty() || dir.empty()) throw std::runtime_error("bake needs audio and dir");
    std::vector<float> pcm;
    int rate = 0;
    std::string why;
    if (!wav_load(audio, pcm, rate, &why) || rate <= 0)
        throw std::runtime_error(why.empty() ? "cannot read the voice sample" : "voice sample " + why);
    // Measured while pcm still has the file's own rate. Exactly 5 seconds is refused too: 240000
    // samples at 48000 Hz give 5.0.
    const double seconds = double(pcm.size()) / double(rate);
    if (seconds <= 5.0) throw std::runtime_error("voice sample shorter than 5 seconds");
    if (!bake.encoder_loaded) {
        // Loaded into a local first, so a failed load leaves encoder_loaded false and the next
        // bake tries again.
        voice_encoder_weights w;
        if (!voice_encoder_load(st.cli.model, w)) throw std::runtime_error("T3 GGUF has no voice encoder");
        bake.encoder = std::move(w);
        bake.encoder_loaded = true;
        std::fprintf(stderr, "ov_serve: VoiceEncoder loaded from %s\n", st.cli.model.c_str());
    }

    detail::normalise_to_16k(pcm, rate);
    std::vector<float> speaker_emb;
    // The VoiceEncoder's graph is thousands of tiny steps: on its own CPU backend it takes
    // the few threads its work can use instead of the T3 model's (same values either way).
    if (!voice_encoder_embed(pcm, bake.encoder, nullptr, speaker_emb))
        throw std::runtime_error("voice encoder failed");
    // The steps below read the recording from its path again, so the samples can go before they
    // run.
    pcm.clear();
    pcm.shrink_to_fit();

    std::vector<int32_t> prompt_token, cond_tokens;
    if (!detail::compute_speech_tokens_native(audio, st.cli.s3gen_gguf, int(st.start_cond_tokens.size()), prompt_token,
                                              cond_tokens, st.cli.threads, st.model.backend, st.cli.verbose))
        throw std::runtime_error("speech tokenizer failed");
    std::vector<float> embedding;
    if (!detail::compute_embedding_native(audio, st.cli.s3gen_gguf, embedding, st.model.backend, st.cli.verbose))
        throw std::runtime_error("speaker embedding failed");
    std::vector<float> prompt_feat;
    int frames = 0;
    if (!detail::compute_prompt_feat_native(audio, st.cli.s3gen_gguf, prompt_feat, frames, st.cli.verbose))
        throw std::runtime_error("prompt features failed");

    install_voice_profile(dir, speaker_emb, cond_tokens, embedding, prompt_token, prompt_feat, frames);
    // The next "synth" with this folder must read the new arrays.
    if (dir == st.voice_key) st.voice_key = std::string(1, '\x01');
    return bake_reply(id, seconds, (ggml_time_us() - t0_us) / 1000);
}

}  // namespace ovserve
