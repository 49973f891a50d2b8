/*
 * Replaces the loaded T3 model's speaker embedding and conditioning tokens with ones read from a
 * profile folder or computed from a recording. Each of the two is looked for on its own: the
 * folder's file first, then the recording, else the built-in value stays. All sources are gathered
 * before the model is written. Speaker values overwrite the existing tensor, while tokens do so
 * only when their count matches and otherwise get a tensor of their own.
 */
#include "voice_override.h"

#include "chatterbox_tts/reference_audio.h"
#include "chatterbox_tts/voice_encoder.h"
#include "chatterbox_tts/voice_features.h"
#include "npy.h"
#include "t3/t3_names.h"
#include "voice_profile.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

using zov_uri::chatterbox::chatterbox_model;

void use_cond_token_override(chatterbox_model & m, const std::vector<int32_t> & tokens) {
    // The context holds metadata only (no_alloc is true), with room for two tensor headers
    // although one is made; the ids themselves go into the backend buffer allocated below.
    m.ctx_override = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
    if (!m.ctx_override) throw std::runtime_error("ggml_init(ctx_override) failed");
    ggml_tensor * t = ggml_new_tensor_1d(m.ctx_override, GGML_TYPE_I32, int64_t(tokens.size()));
    ggml_set_name(t, zov_uri::chatterbox::t3_tensor::builtin_cond_tokens_override);
    // Allocated on the model's own backend, so the new tensor can take the built-in one's place in
    // its graphs.
    m.buffer_override = ggml_backend_alloc_ctx_tensors(m.ctx_override, m.backend);
    if (!m.buffer_override) throw std::runtime_error("alloc override buffer failed");
    ggml_backend_tensor_set(t, tokens.data(), 0, ggml_nbytes(t));
    // The former tensor stays in the weight buffer and is merely no longer pointed to. The pointer
    // and the length change together, after the steps that can throw, because the prompt's
    // positions are counted from the length.
    m.builtin_cond_prompt_speech_tokens = t;
    m.hparams.cond_prompt_length = int32_t(tokens.size());
}

namespace {

// False for a missing path as well as for a folder, so an incomplete profile folder is not an
// error: the caller moves on to the next source.
bool is_regular_file(const std::string & path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The array's data read as 4-byte values, whatever its element type says.
template <typename T>
std::vector<T> npy_as(const std::string & path) {
    const npy_array a = npy_load(path);
    // The element count is the product of the dimensions: a (1, 250) array gives 250 values, or
    // 1000 bytes. An empty shape, which NumPy uses for a scalar, gives one.
    int64_t n = 1;
    for (int64_t d : a.shape) n *= d;
    std::vector<T> v(static_cast<size_t>(n));
    // The header's shape and the data actually present are separate facts; without this test the
    // copy below could read past the end of the data.
    if (v.size() * sizeof(T) > a.data.size()) throw std::runtime_error("npy_load: " + path + " is too short");
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

// With equal counts the ids are written over the built-in ones in place, and neither the tensor
// pointer nor cond_prompt_length changes. With 375 built-in ids and 250 new ones the shape no
// longer fits, so a new tensor is made.
void replace_cond_tokens(chatterbox_model & m, const std::vector<int32_t> & tokens) {
    ggml_tensor * builtin = m.builtin_cond_prompt_speech_tokens;
    if (int64_t(tokens.size()) == ggml_nelements(builtin)) ggml_backend_tensor_set(builtin, tokens.data(), 0, ggml_nbytes(builtin));
    else use_cond_token_override(m, tokens);
}

}  // namespace

// The sources can mix: a folder holding just speaker_emb.npy supplies the speaker, while the
// tokens are still computed from the recording if one is given.
bool apply_t3_voice_override(const cli_params & p, chatterbox_model & m, std::vector<int32_t> & prompt_tokens) {
    std::vector<float> speaker;
    std::vector<int32_t> cond;
    const char * speaker_from = "built-in";
    const char * tokens_from = "built-in";
    bool have_speaker = false, have_tokens = false;
    if (!p.ref_dir.empty()) {
        const std::string se = p.ref_dir + "/speaker_emb.npy", ct = p.ref_dir + "/cond_prompt_speech_tokens.npy";
        if (is_regular_file(se)) {
            speaker = npy_as<float>(se);
            have_speaker = true;
            speaker_from = "ref_dir";
        }
        if (is_regular_file(ct)) {
            cond = npy_as<int32_t>(ct);
            have_tokens = true;
            tokens_from = "ref_dir";
        }
        // The decoder reads the prompt mel only after the speech tokens are made: a malformed
        // one is told now, before any of that work.
        if (is_regular_file(p.ref_dir + "/prompt_feat.npy")) load_prompt_feat(p.ref_dir);
    }
    // The recording is used for the speaker only when the folder gave none, which also spares
    // loading the encoder's weights.
    if (!have_speaker && !p.reference_audio.empty()) {
        voice_encoder_weights ve;
        // Missing encoder weights are reported and the built-in speaker is kept, whereas an
        // unreadable recording or a failed forward pass throws.
        if (!voice_encoder_load(p.model, ve)) {
            std::fprintf(stderr, "voice_encoder: T3 GGUF has no VE weights; cannot synthesise speaker_emb natively "
                                 "(re-run scripts/convert-t3-turbo-to-gguf)\n");
        } else {
            if (p.verbose) std::fprintf(stderr, "voice_encoder: computing speaker_emb from %s\n", p.reference_audio.c_str());
            std::vector<float> pcm;
            if (!zov_uri::chatterbox::detail::load_reference_16k(p.reference_audio, pcm))
                throw std::runtime_error("failed to load --reference-audio for VoiceEncoder");
            // Its own small CPU backend: the graph's thousands of tiny steps gain nothing from
            // the model's threads.
            if (!voice_encoder_embed(pcm, ve, nullptr, speaker)) throw std::runtime_error("VoiceEncoder forward failed");
            have_speaker = true;
            speaker_from = "VoiceEncoder(reference-audio)";
        }
    }
    // Needs the S3Gen file besides the recording. The call gets the model's present conditioning
    // length, so it has to run before replace_cond_tokens can change that. When it returns false,
    // the built-in tokens and the caller's prompt_tokens stay as they are.
    if (!have_tokens && !p.reference_audio.empty() && !p.s3gen_gguf.empty()) {
        std::vector<int32_t> prompt;
        if (zov_uri::chatterbox::detail::compute_speech_tokens_native(p.reference_audio, p.s3gen_gguf,
                                                                      m.hparams.cond_prompt_length, prompt, cond,
                                                                      p.threads, m.backend, p.verbose)) {
            have_tokens = true;
            tokens_from = "S3TokenizerV2(reference-audio)";
            prompt_tokens = std::move(prompt);
        }
    }
    if (have_speaker) {
        // Compared before either part of the voice is written, so a mismatch returns with the
        // model's voice unchanged. The write below takes its byte count from the tensor, and a
        // shorter vector would be read past its end.
        const int64_t want = ggml_nelements(m.builtin_speaker_emb);
        if (int64_t(speaker.size()) != want) {
            std::fprintf(stderr, "error: speaker_emb has %zu elements but builtin_speaker_emb expects %lld\n",
                         speaker.size(), (long long)want);
            return false;
        }
        ggml_backend_tensor_set(m.builtin_speaker_emb, speaker.data(), 0, ggml_nbytes(m.builtin_speaker_emb));
    }
    // An empty array would leave the model without any conditioning tokens.
    if (have_tokens && cond.empty()) {
        // Falls back to the built-in tokens and resets the label too, so the verbose line names
        // the source really in use.
        have_tokens = false;
        tokens_from = "built-in";
    }
    if (have_tokens) replace_cond_tokens(m, cond);
    if (have_speaker || have_tokens) {
        if (p.verbose)
            std::fprintf(stderr, "%s: T3 voice override \u2014 speaker_emb=%s, cond_prompt_tokens=%s\n",
                         "zov_uri_cli_main", speaker_from, tokens_from);
    } else {
        std::fprintf(stderr, "%s: no T3 override; keeping built-in T3 voice\n", "zov_uri_cli_main");
    }
    return true;
}
