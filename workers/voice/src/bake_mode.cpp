/*
 * Builds a voice profile from one reference recording in stages, each timed on standard error, and
 * hands the results to install_voice_profile only after the last stage has succeeded. The T3 file
 * supplies the conditioning length that the speech tokenizer stage takes, and may supply the
 * VoiceEncoder weights. One backend, created up front, serves the tokenizer and embedding stages.
 * VoiceEncoder failures leave as exceptions, while failures of the later stages return 1.
 */
#include "bake_mode.h"

#include "chatterbox_tts/reference_audio.h"
#include "chatterbox_tts/voice_encoder.h"
#include "chatterbox_tts/voice_features.h"
#include "t3/t3_model.h"
#include "voice_profile.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <stdexcept>

namespace detail = zov_uri::chatterbox::detail;

// Opens the file for its metadata only. A key of another type or a value above 2^20 also leaves
// 375; the type is tested before the value is read because gguf_get_val_u32 asserts on a mismatch,
// and the bound keeps the conversion to int in range.
int read_cond_prompt_length(const std::string & t3_path) {
    int length = 375;
    gguf_context * g = gguf_init_from_file(t3_path.c_str(), gguf_init_params{true, nullptr});
    if (!g) return length;
    const int64_t id = gguf_find_key(g, "chatterbox.cond_prompt_length");
    if (id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_UINT32 && gguf_get_val_u32(g, id) <= 1u << 20)
        length = int(gguf_get_val_u32(g, id));
    gguf_free(g);
    return length;
}

namespace {

// Whole milliseconds, fraction dropped: 1999 microseconds give 1.
long long ms_since(int64_t t0) { return (long long)((ggml_time_us() - t0) / 1000); }

// Frees the backend on each way out of run_bake_only, the early returns and the exceptions
// included. It must not be copied, since both copies would free the same handle.
struct backend_owner {
    ggml_backend_t b;
    ~backend_owner() { ggml_backend_free(b); }
};

}  // namespace

int run_bake_only(const cli_params & p) {
    const int cond_len = read_cond_prompt_length(p.model);
    backend_owner backend{detail::init_backend(p.n_gpu_layers)};

    int64_t t0 = ggml_time_us();
    std::vector<float> speaker_emb;
    voice_encoder_weights ve;
    // A T3 file without a VoiceEncoder leaves the profile without its speaker embedding.
    if (!p.model.empty() && voice_encoder_load(p.model, ve)) {
        std::vector<float> pcm;
        if (!detail::load_reference_16k(p.reference_audio, pcm)) throw std::runtime_error("failed to load --reference-audio");
        // On its own CPU backend, sized to its work, as the serve loop's bake runs it.
        if (!voice_encoder_embed(pcm, ve, nullptr, speaker_emb)) throw std::runtime_error("VoiceEncoder forward failed");
    }
    std::fprintf(stderr, "BENCH: VC_STAGE_speaker_emb_ms=%lld\n", ms_since(t0));

    t0 = ggml_time_us();
    std::vector<int32_t> prompt_token, cond_tokens;
    if (!detail::compute_speech_tokens_native(p.reference_audio, p.s3gen_gguf, cond_len, prompt_token, cond_tokens,
                                              p.threads, backend.b, p.verbose)) {
        std::fprintf(stderr, "error: speech tokenizer failed; no voice profile written\n");
        return 1;
    }
    std::fprintf(stderr, "BENCH: VC_STAGE_s3tokenizer_ms=%lld\n", ms_since(t0));

    t0 = ggml_time_us();
    std::vector<float> embedding;
    if (!detail::compute_embedding_native(p.reference_audio, p.s3gen_gguf, embedding, backend.b, p.verbose)) {
        std::fprintf(stderr, "error: speaker embedding failed; no voice profile written\n");
        return 1;
    }
    std::fprintf(stderr, "BENCH: VC_STAGE_campplus_ms=%lld\n", ms_since(t0));

    t0 = ggml_time_us();
    std::vector<float> prompt_feat;
    int frames = 0;
    if (!detail::compute_prompt_feat_native(p.reference_audio, p.s3gen_gguf, prompt_feat, frames, p.verbose)) {
        std::fprintf(stderr, "error: prompt features failed; no voice profile written\n");
        return 1;
    }
    std::fprintf(stderr, "BENCH: VC_STAGE_prompt_feat_ms=%lld\n", ms_since(t0));

    // The early returns above come before this call, so a failed stage never reaches the profile
    // folder from here. speaker_emb is still empty if the VoiceEncoder was not loaded.
    install_voice_profile(p.save_voice, speaker_emb, cond_tokens, embedding, prompt_token, prompt_feat, frames);
    std::fprintf(stderr, "done: voice profile written to %s.  Reuse it with --ref-dir %s (no --reference-audio needed).\n",
                 p.save_voice.c_str(), p.save_voice.c_str());
    return 0;
}
