/*
 * Turns a reference recording into the conditioning data for a voice: mel frames, a speaker
 * embedding and two speech token sequences. Each compute function loads the recording itself,
 * brings it to a fixed rate and loudness, cuts it to a maximum length and takes its filterbank or
 * network weights from the same S3Gen GGUF. They share no state, so they can be called in any
 * order, and they report failure by returning false. The duration check is separate and is not
 * repeated by the compute functions.
 */
#include "voice_features.h"

#include "campplus.h"
#include "mel_features.h"
#include "reference_audio.h"
#include "s3_tokenizer_v2.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>

namespace zov_uri::chatterbox::detail {

// Decodes the whole file just to measure it and keeps nothing. The limit is strict: 120000 samples
// at 24000 Hz are exactly 5 s and are refused, while a length between 5 and 10 s only draws a
// warning.
bool validate_reference_audio(const std::string & path) {
    std::vector<float> pcm;
    int rate = 0;
    std::string why;
    // The rate test also protects the division below.
    if (!wav_load(path, pcm, rate, &why) || rate <= 0) {
        if (why.empty())
            std::fprintf(stderr, "error: failed to load --reference-audio: %s\n", path.c_str());
        else
            std::fprintf(stderr, "error: --reference-audio %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    const double seconds = double(pcm.size()) / double(rate);
    if (seconds <= 5.0) {
        std::fprintf(stderr,
                     "error: --reference-audio is only %.2f s; Chatterbox requires strictly more than 5 s of clean "
                     "mono speech.  Shorter references produce undersized conditioning tensors and the model falls "
                     "back on the built-in voice.\n  Recommended length: 10\u201315 s.\n",
                     seconds);
        return false;
    }
    if (seconds < 10.0)
        std::fprintf(stderr,
                     "warning: --reference-audio is %.2f s; 10\u201315 s is recommended for best voice similarity.\n",
                     seconds);
    return true;
}

// Loudness is set at the recording's own rate, before resampling; audio already at 16 kHz skips
// the resampler.
void normalise_to_16k(std::vector<float> & pcm, int rate) {
    normalise_lufs(pcm, rate, kReferenceLufs);
    if (rate != 16000) pcm = resample_sinc(pcm, rate, 16000, kResampleZeroCrossings);
}

bool load_reference_16k(const std::string & path, std::vector<float> & pcm) {
    int rate = 0;
    if (!wav_load(path, pcm, rate) || rate <= 0) return false;
    normalise_to_16k(pcm, rate);
    return true;
}

// Reads a single tensor without loading the rest of the model. `count` is the total number of
// values, so the check compares sizes and not the shape. `out` changes only when the result is ok.
tensor_read read_gguf_tensor_f32(const std::string & path, const std::string & name, size_t count,
                                 std::vector<float> & out) {
    gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr});
    if (!g) return tensor_read::no_file;
    const int64_t id = gguf_find_tensor(g, name.c_str());
    tensor_read r = tensor_read::ok;
    size_t offset = 0;
    // The size is compared before the vector is allocated and read, so both always cover exactly
    // `count` floats.
    if (id < 0) r = tensor_read::missing;
    else if (gguf_get_tensor_type(g, id) != GGML_TYPE_F32 || gguf_get_tensor_size(g, id) != count * sizeof(float))
        r = tensor_read::wrong_type_or_size;
    else offset = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
    // The offset was taken above because the context cannot be queried once freed; the values then
    // come through a plain stream.
    gguf_free(g);
    if (r != tensor_read::ok) return r;
    std::ifstream f(path, std::ios::binary);
    std::vector<float> v(count);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char *>(v.data()), std::streamsize(count * sizeof(float)));
    // A file that ends before the tensor does is also reported as no_file.
    if (!f) return tensor_read::no_file;
    out = std::move(v);
    return tensor_read::ok;
}

bool compute_prompt_feat_native(const std::string & wav_path, const std::string & s3gen_path,
                                std::vector<float> & prompt_feat, int & n_frames, bool verbose) {
    if (verbose) std::fprintf(stderr, "voice: loading %s\n", wav_path.c_str());
    std::vector<float> pcm;
    int rate = 0;
    if (!wav_load(wav_path, pcm, rate)) return false;
    if (verbose) std::fprintf(stderr, "voice:   sr=%d samples=%zu (%.2f s)\n", rate, pcm.size(), double(pcm.size()) / rate);
    // Here resampling comes first and loudness second, the reverse of normalise_to_16k, so the
    // level is measured on the 24 kHz signal that the mel is made from.
    if (rate != 24000) {
        if (verbose) std::fprintf(stderr, "voice: resampling %d -> 24000\n", rate);
        pcm = resample_sinc(pcm, rate, 24000, kResampleZeroCrossings);
    }
    // Measured before the gain is applied and used only for the log line.
    const double lufs = measure_lufs(pcm, 24000);
    normalise_lufs(pcm, 24000, kReferenceLufs);
    if (verbose)
        std::fprintf(stderr, "voice:   loudness %.2f LUFS \u2192 -27 LUFS (+%.2f dB)\n", lufs, kReferenceLufs - lufs);
    // Keeps the first 10 s at 24 kHz. Cutting after normalisation means that the level reflects
    // the whole recording, not just the part kept.
    if (pcm.size() > 240000) pcm.resize(240000);

    std::vector<float> fb;
    switch (read_gguf_tensor_f32(s3gen_path, "s3gen/mel_fb/24k_80", size_t(80) * 961, fb)) {
    case tensor_read::ok: break;
    case tensor_read::no_file: std::fprintf(stderr, "voice: failed to open %s\n", s3gen_path.c_str()); return false;
    case tensor_read::missing:
        std::fprintf(stderr, "voice: s3gen/mel_fb/24k_80 missing from GGUF; re-run convert-s3gen-to-gguf\n");
        return false;
    case tensor_read::wrong_type_or_size:
        std::fprintf(stderr, "voice: s3gen/mel_fb/24k_80 in %s is not 80 x 961 F32 values\n", s3gen_path.c_str());
        return false;
    }
    prompt_feat = mel_extract_24k_80(pcm, fb);
    if (prompt_feat.empty()) return false;
    // The mel is a flat array with 80 values a frame, so 40000 values make 500 frames.
    n_frames = int(prompt_feat.size() / 80);
    if (verbose) std::fprintf(stderr, "voice: prompt_feat shape=(%d, 80)\n", n_frames);
    return true;
}

bool compute_embedding_native(const std::string & wav_path, const std::string & s3gen_path,
                              std::vector<float> & embedding, void *, bool verbose) {
    campplus_weights weights;
    if (!campplus_load(s3gen_path, weights)) {
        std::fprintf(stderr, "voice: s3gen GGUF has no CAMPPlus weights; cannot synthesise embedding natively "
                             "(re-run convert-s3gen-to-gguf)\n");
        return false;
    }
    // Weights and filterbank are fetched before the recording is decoded, so an unsuitable model
    // file fails early.
    std::vector<float> fb;
    switch (read_gguf_tensor_f32(s3gen_path, "campplus/mel_fb_kaldi_80", size_t(80) * 257, fb)) {
    case tensor_read::ok: break;
    case tensor_read::no_file: return false;
    case tensor_read::missing:
    case tensor_read::wrong_type_or_size:
        std::fprintf(stderr, "voice: campplus/mel_fb_kaldi_80 missing; rerun converter\n");
        return false;
    }
    std::vector<float> pcm;
    if (!load_reference_16k(wav_path, pcm)) return false;
    // 10 s at 16 kHz, again cut after the loudness step.
    if (pcm.size() > 160000) pcm.resize(160000);

    std::vector<float> feats = fbank_kaldi_80(pcm, fb);
    const int frames = int(feats.size() / 80);
    // Without this, a recording too short for one frame would divide by zero in the means below.
    if (frames == 0) return false;
    // Subtracts each band's mean over time, which removes constant colouring such as a
    // microphone's response. A band reading 2, 4, 6 becomes -2, 0, 2.
    for (int b = 0; b < 80; ++b) {
        float sum = 0.0f;
        for (int t = 0; t < frames; ++t) sum += feats[size_t(t) * 80 + size_t(b)];
        const float mean = sum / float(frames);
        for (int t = 0; t < frames; ++t) feats[size_t(t) * 80 + size_t(b)] -= mean;
    }
    if (!campplus_embed(feats, frames, weights, nullptr, embedding)) return false;
    if (verbose)
        std::fprintf(stderr, "voice: embedding shape=(%zu,) via CAMPPlus (%d fbank frames)\n", embedding.size(), frames);
    return true;
}

// Tokenises two prefixes of one recording: up to 10 s for `prompt_tokens` and up to 15 s for
// `cond_tokens`, with `cond_length` applying only to the second. If the second run fails,
// `prompt_tokens` has already been written, so neither output should be used after false.
bool compute_speech_tokens_native(const std::string & wav_path, const std::string & s3gen_path, int cond_length,
                                  std::vector<int32_t> & prompt_tokens, std::vector<int32_t> & cond_tokens,
                                  int threads, ggml_backend_t backend, bool verbose) {
    s3tokv2_weights weights;
    if (!s3tokv2_load(s3gen_path, weights)) {
        std::fprintf(stderr, "voice: s3gen GGUF has no S3TokenizerV2 weights; cannot synthesise speech tokens "
                             "natively (re-run converter)\n");
        return false;
    }
    std::vector<float> pcm;
    if (!load_reference_16k(wav_path, pcm)) return false;
    // Copies the first n samples, or all of them when the recording is shorter, so `pcm` stays
    // whole for the second, longer prefix.
    const auto first = [&pcm](size_t n) {
        return std::vector<float>(pcm.begin(), pcm.begin() + std::ptrdiff_t(std::min(n, pcm.size())));
    };
    if (!s3tokv2_tokenize(first(160000), weights, -1, prompt_tokens, threads, backend)) return false;
    const bool ok = s3tokv2_tokenize(first(240000), weights, cond_length, cond_tokens, threads, backend);
    if (verbose && ok)
        std::fprintf(stderr, "voice: prompt_token=(%zu,) cond_prompt_speech_tokens=(%zu,) via S3TokenizerV2\n",
                     prompt_tokens.size(), cond_tokens.size());
    return ok;
}

}  // namespace zov_uri::chatterbox::detail
