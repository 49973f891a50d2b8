/*
 * Turns a list of speech token ids and a voice into audio samples, written to a WAV file, handed
 * back through a pointer, or both. The path is strictly one way: prompt plus speech tokens go
 * through the flow encoder to mel frames, an Euler loop turns noise into a mel spectrogram under
 * those frames, and the vocoder stages turn the mel into samples. Arrays switch layout on the way:
 * the encoder and the voice data are frame-major, while the loop and the vocoder take
 * channel-major arrays. Weights come from the shared model cache and stay held until the call
 * returns. With debug on, intermediate results are also measured against dumps in the reference
 * folder.
 */
#include "chatterbox_tts/s3gen_synthesize.h"

#include "chatterbox_tts/s3gen_cfm.h"
#include "chatterbox_tts/s3gen_flow_encoder.h"
#include "chatterbox_tts/s3gen_graph.h"
#include "chatterbox_tts/s3gen_hift.h"
#include "npy.h"
#include "voice_profile.h"
#include "wav_writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace zov_uri::chatterbox {

namespace {

constexpr int kMel = 80;
constexpr int kSpeakerDim = 192;
constexpr int32_t kSilenceToken = 4299;
// Valid speech ids run from 0 to 6560.
constexpr int32_t kSpeechVocab = 6561;
// Counted in mel frames: the encoder gives two frames per token, so 6 frames are the last 3
// tokens.
constexpr int kLookaheadTrim = 6;

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Works on 4-byte elements: "<f4" values are cast to int, which drops any fraction, and other
// types are copied bit for bit as int32.
std::vector<int32_t> npy_tokens(const std::string & path) {
    const npy_array a = npy_load(path);
    std::vector<int32_t> out(a.data.size() / 4);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (out.empty()) return out;
    if (a.descr == "<f4") {
        std::vector<float> f(out.size());
        std::memcpy(f.data(), a.data.data(), f.size() * 4);
        for (size_t i = 0; i < f.size(); ++i) out[i] = int32_t(f[i]);
    } else {
        std::memcpy(out.data(), a.data.data(), out.size() * 4);
    }
    return out;
}

// Unlike npy_tokens this converts nothing: a type other than little-endian float32 throws, so
// integers are not reinterpreted as floats.
std::vector<float> npy_floats(const npy_array & a) {
    if (a.descr != "<f4") throw std::runtime_error("expected a float32 array, got " + a.descr);
    std::vector<float> out(a.data.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), a.data.data(), out.size() * 4);
    return out;
}

// One speaker's conditioning. prompt_feat must hold at least mel_len1 * 80 values, with channel c
// of frame t at t * 80 + c; the synthesis checks this before any graph is built.
struct voice {
    std::vector<int32_t> prompt_tokens;
    std::vector<float> embedding;
    std::vector<float> prompt_feat;  // frame-major
    int mel_len1 = 0;
};

// Largest difference and root mean square difference against a reference dump.
void compare(const std::string & ref_dir, const char * file, const std::vector<float> & got, const char * fmt) {
    std::vector<float> ref;
    // A dump that cannot be read is reported and skipped, so a debug run goes on with a partial
    // reference folder.
    try {
        ref = npy_floats(npy_load(ref_dir + "/" + file));
    } catch (const std::exception & e) {
        std::fprintf(stderr, "  [debug] %s: %s\n", file, e.what());
        return;
    }
    // Only the common prefix is measured, which keeps both reads in range when the lengths differ.
    const size_t n = std::min(ref.size(), got.size());
    double mx = 0, ss = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = std::fabs(double(got[i]) - double(ref[i]));
        mx = std::max(mx, d);
        ss += d * d;
    }
    // fmt is a run-time string, so the compiler cannot check it: it must hold exactly two
    // floating-point conversions, first the maximum, then the rms.
    std::fprintf(stderr, fmt, mx, n ? std::sqrt(ss / double(n)) : 0.0);
}

// Takes a row-major rows x cols array to cols x rows; v must hold rows * cols values. With 2 rows
// and 3 columns, row 1 column 0 moves from index 3 to index 1.
std::vector<float> transpose(const std::vector<float> & v, size_t rows, size_t cols) {
    std::vector<float> t(v.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) t[c * rows + r] = v[r * cols + c];
    return t;
}

// temb = W_mix [temb(t); temb(r)], as a small graph of its own.
std::vector<float> mix_time_embeddings(const model_ctx & m, const std::vector<float> & t, const std::vector<float> & r) {
    const int64_t E = int64_t(t.size());
    // ggml_mul_mat needs the weight's first dimension to equal the input length. The two
    // embeddings joined end to end have 2E values, and the product has E again, so the result can
    // stand in for a plain time embedding.
    ggml_tensor * w = find_tensor_shaped(m, "cfm/time_embed_mixer/weight", {2 * E, E});
    s3gen_arena arena;
    s3gen_graph g(arena, 4u << 20, GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor * tin = g.input("t_in", E);
    ggml_tensor * rin = g.input("r_in", E);
    g.output(ggml_mul_mat(g.ctx(), w, ggml_concat(g.ctx(), tin, rin, 0)), "out");
    // The graph must be complete before it is allocated, and the inputs are filled after that and
    // before compute.
    g.allocate(m);
    g.set("t_in", t);
    g.set("r_in", r);
    g.compute(m);
    return g.read("out");
}

// The take goes to a temporary file beside the target and replaces it only when complete.
void write_take(const std::string & path, const std::vector<float> & pcm, int sample_rate) {
    const std::string tmp = path + ".partial";
    std::error_code ec;
    // Whatever write_wav throws is replaced by one message naming the final path, so the caller
    // never sees the temporary name.
    try {
        write_wav(tmp, pcm, sample_rate);
    } catch (const std::exception &) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot open " + path);
    }
    const auto size = std::filesystem::file_size(tmp, ec);
    // Expects a 44-byte header and 2 bytes per sample: 24000 samples must give 48044 bytes. A
    // short file, for instance from a full disk, is removed and the old target stays as it was.
    if (ec || size != 44 + 2 * uint64_t(pcm.size())) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path);
    }
    // The temporary file lies in the target's own folder, so the rename stays within one directory
    // and replaces an existing file without copying data.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path);
    }
}

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
int fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns 1, the error result of the synthesis, so that a caller can print and leave in one
// statement.
int fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    return 1;
}

}  // namespace

// Returns n + 1 points from 0 to 1, and n must be at least 1 because it is the divisor. For n = 2
// the meanflow grid is 0, 0.5, 1; the other grid bends it by 1 - cos(t * pi / 2) to 0, about
// 0.293, 1, so its early steps are shorter.
std::vector<float> s3gen_time_grid(int n, bool meanflow) {
    std::vector<float> t(size_t(n) + 1);
    for (int k = 0; k <= n; ++k) {
        t[size_t(k)] = float(k) / float(n);
        if (!meanflow) t[size_t(k)] = 1.0f - std::cos(t[size_t(k)] * 0.5f * float(M_PI));
    }
    return t;
}

// Silences the first 20 ms and raises the next 20 ms along a half cosine. At 24000 Hz F is 480:
// samples 0 to 479 become 0, sample 480 is scaled by 0, sample 720 by 0.5 and sample 959 by almost
// 1. Audio shorter than 2F is left unchanged, and so is everything below 50 Hz, where F would be
// 0.
void s3gen_head_fade(std::vector<float> & pcm, int sample_rate) {
    const int F = sample_rate / 50;
    if (sample_rate < 50 || pcm.size() < size_t(2 * F)) return;
    for (int i = 0; i < F; ++i) pcm[size_t(i)] = 0.0f;
    for (int i = 0; i < F; ++i)
        pcm[size_t(F + i)] *= float(0.5 * (1.0 + std::cos(M_PI * (1.0 - double(i) / double(F)))));
}

// Returns 0 on success and 1 after printing a message for the conditions it checks itself. Other
// failures, such as a missing tensor or an output file that cannot be written, leave as
// exceptions, so a caller has to handle both.
int s3gen_synthesize_to_wav(const std::vector<int32_t> & speech_tokens, const s3gen_synthesize_opts & o) {
    // 1. threads
    g_n_threads = o.n_threads >= 1 ? o.n_threads : std::max(1, int(std::thread::hardware_concurrency()));
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1 in the
    // automatic choice.
    if (o.verbose) std::fprintf(stderr, "Using %d threads\n", g_n_threads);

    // 2. arguments
    if (o.s3gen_gguf_path.empty()) return fail("s3gen_synthesize_to_wav: s3gen_gguf_path is required\n");
    if (o.out_wav_path.empty() && !o.pcm_out)
        return fail("s3gen_synthesize_to_wav: at least one of out_wav_path or pcm_out must be set\n");
    if (o.debug && o.ref_dir.empty())
        return fail("--debug requires --ref-dir (the folder holds the reference implementation's dumped intermediate "
                    "tensors)\n");
    if (speech_tokens.empty()) return fail("s3gen_synthesize_to_wav: speech_tokens is empty\n");
    if (o.sample_rate <= 0) return fail("s3gen_synthesize_to_wav: sample_rate must be positive\n");

    // 3. voice conditioning from the overrides or the voice folder
    voice v;
    // A single override or a reference folder is enough to leave the built-in voice. Each of the
    // three parts is then chosen on its own: the override if it is not empty, else the file in the
    // folder.
    const bool from_builtin = o.ref_dir.empty() && o.prompt_feat_override.empty() && o.embedding_override.empty() &&
                              o.prompt_token_override.empty();
    if (!from_builtin) {
        if (o.verbose && !o.ref_dir.empty()) std::fprintf(stderr, "Loading ref dict from %s\n", o.ref_dir.c_str());
        if (!o.prompt_token_override.empty()) {
            v.prompt_tokens = o.prompt_token_override;
            if (o.verbose) std::fprintf(stderr, "  prompt_token override: %zu tokens\n", v.prompt_tokens.size());
        } else {
            v.prompt_tokens = npy_tokens(o.ref_dir + "/prompt_token.npy");
        }
        if (!o.embedding_override.empty()) {
            v.embedding = o.embedding_override;
            if (o.verbose) std::fprintf(stderr, "  embedding override: %zu values\n", v.embedding.size());
        } else {
            v.embedding = npy_floats(npy_load(o.ref_dir + "/embedding.npy"));
        }
        if (!o.prompt_feat_override.empty()) {
            v.prompt_feat = o.prompt_feat_override;
            // The frame count is the caller's claim here; it is checked against the array size
            // further down, together with the other sources.
            v.mel_len1 = o.prompt_feat_frames;
            if (o.verbose) std::fprintf(stderr, "  prompt_feat override: %d frames\n", v.mel_len1);
        } else {
            const npy_array a = load_prompt_feat(o.ref_dir);
            v.prompt_feat = npy_floats(a);
            v.mel_len1 = a.shape.empty() ? 0 : int(a.shape[0]);
        }
        if (o.verbose) std::fprintf(stderr, "Speech tokens: %zu\n", speech_tokens.size());
    } else if (o.verbose) {
        std::fprintf(stderr, "No --ref-dir given; loading built-in voice from GGUF.\n");
        std::fprintf(stderr, "Speech tokens: %zu\n", speech_tokens.size());
    }

    // 4. speech tokens
    std::vector<int32_t> speech;
    // Ids outside the vocabulary are dropped without a message: 6560 stays, 6561 goes.
    for (int32_t t : speech_tokens)
        if (t >= 0 && t < kSpeechVocab) speech.push_back(t);
    // Three tokens become 6 mel frames, the same length as the lookahead trim. The count taken
    // next includes them and is used later to find where the speech starts in the noise.
    if (o.pad_silence) speech.insert(speech.end(), 3, kSilenceToken);
    const size_t n_speech_padded = speech.size();

    // 5. weights and the built-in voice
    const std::shared_ptr<const model_ctx> weights = s3gen_model_cache_get(o.s3gen_gguf_path, o.n_gpu_layers, o.verbose);
    // m refers into the object held by weights, so weights must stay in scope for the rest of the
    // call.
    const model_ctx & m = *weights;
    if (s3gen_model_cache_last_load_ms() > 0 || o.verbose)
        std::fprintf(stderr, "BENCH: S3GEN_LOAD_MS=%.0f\n", s3gen_model_cache_last_load_ms());
    // Tests the arrays and not from_builtin, so a reference folder whose three arrays are all
    // empty also ends up with the built-in voice.
    if (v.prompt_tokens.empty() && v.embedding.empty() && v.prompt_feat.empty()) {
        v.embedding = tensor_f32(m, "s3gen/builtin/embedding");
        v.prompt_tokens = tensor_i32(m, "s3gen/builtin/prompt_token");
        const ggml_tensor * pf = find_tensor(m, "s3gen/builtin/prompt_feat");
        // The first ggml dimension varies fastest, so ne[0] = 80 means the data is already
        // frame-major, and ne[1] is the number of frames.
        if (pf->ne[0] != kMel)
            return fail("error: s3gen/builtin/prompt_feat has shape %s, expected 80 values per frame\n",
                        shape_text(pf).c_str());
        v.prompt_feat = tensor_f32(m, "s3gen/builtin/prompt_feat");
        v.mel_len1 = int(pf->ne[1]);
        if (o.verbose)
            std::fprintf(stderr, "  built-in voice: embedding=(%zu,) prompt_token=(%zu,) prompt_feat=(%d, %lld)\n",
                         v.embedding.size(), v.prompt_tokens.size(), v.mel_len1, (long long)kMel);
    }
    // Host arrays are checked here: the graphs below would read past a short one.
    if (v.embedding.size() < size_t(kSpeakerDim))
        return fail("error: speaker embedding has %zu values, expected %d\n", v.embedding.size(), kSpeakerDim);
    // The sign is tested first because a negative count cast to size_t would become a huge number.
    if (v.mel_len1 < 0 || v.prompt_feat.size() < size_t(v.mel_len1) * kMel)
        return fail("error: prompt_feat holds %zu values, too few for %d frames of 80\n", v.prompt_feat.size(),
                    v.mel_len1);

    // 6. token sequence
    const auto t_start = clock_type::now();
    // The prompt goes first, so its frames are the head of every later array; the condition is
    // written there and the same head is cut off after the loop.
    std::vector<int32_t> tokens = v.prompt_tokens;
    tokens.insert(tokens.end(), speech.begin(), speech.end());
    const int T = int(tokens.size());
    if (o.verbose)
        std::fprintf(stderr, "n_prompt=%d n_speech_padded=%zu n_total=%d\n", int(v.prompt_tokens.size()),
                     n_speech_padded, T);
    // Must stay ahead of the embedding, whose debug output reads tokens[0] and embedded[0].
    if (T == 0) return fail("error: no tokens left to decode (no prompt tokens, no speech tokens in range)\n");

    // 7. embedding and flow encoder
    const std::vector<float> embedded = embed_tokens(m, tokens, o.verbose);
    if (o.debug) {
        const int64_t D = flow_encoder_width(m);
        std::fprintf(stderr, "  token[0]=%d lookup: %.6f %.6f %.6f %.6f %.6f\n", tokens[0], double(embedded[0]),
                     double(embedded[1 % D]), double(embedded[2 % D]), double(embedded[3 % D]), double(embedded[4 % D]));
        compare(o.ref_dir, "input_embedded.npy", embedded, "  [input_embed] max_abs=%.4e rms=%.4e vs ref\n");
    }
    std::vector<float> mu_frames = run_flow_encoder(m, embedded, T, o.verbose);
    // Two mel frames per token: 50 prompt and 103 speech tokens give T = 153 and T_mu = 306.
    int T_mu = 2 * T;

    // 8. lookahead trim
    if (!o.finalize) {
        // Without finalize the last 6 frames are held back. Three tokens give exactly 6 frames and
        // are refused; four give 8 and leave 2.
        if (T_mu <= kLookaheadTrim)
            return fail("error: streaming chunk too short (T_mu=%d \xe2\x89\xa4 trim=%d)\n", T_mu, kLookaheadTrim);
        T_mu -= kLookaheadTrim;
        // Shortening the vector drops whole frames only because it is still frame-major, so this
        // has to come before the transpose.
        mu_frames.resize(size_t(T_mu) * kMel);
        if (o.verbose) std::fprintf(stderr, "  streaming: trimmed %d mel frames -> T_mu=%d\n", kLookaheadTrim, T_mu);
    }
    std::string stem = o.mel_dump_path;
    // Removes the extension so that side dumps share the name: "take.npy" gives "take_mu.npy". The
    // mel itself is saved under the unchanged path.
    if (stem.size() >= 5 && stem.compare(stem.size() - 4, 4, ".npy") == 0) stem.resize(stem.size() - 4);
    if (!o.mel_dump_path.empty()) npy_save_f32(stem + "_mu.npy", {T_mu, kMel}, mu_frames.data());
    if (o.debug)
        compare(o.ref_dir, "encoder_proj.npy", mu_frames,
                "  [mu_T (before transpose)] max_abs=%.4e rms=%.4e vs encoder_proj.npy\n");

    // 9. channel-major mu
    const std::vector<float> mu = transpose(mu_frames, size_t(T_mu), kMel);

    // 10. speaker vector
    if (o.verbose) std::fprintf(stderr, "Computing speaker embedding...\n");
    const std::vector<float> aff_w = tensor_f32(m, "flow/spk_embed_affine/w", int64_t(kSpeakerDim) * kMel);
    const std::vector<float> aff_b = tensor_f32(m, "flow/spk_embed_affine/b", kMel);
    float norm = 0.0f;
    for (int i = 0; i < kSpeakerDim; ++i) norm += v.embedding[size_t(i)] * v.embedding[size_t(i)];
    // The small term keeps an all-zero embedding from dividing by zero; the speaker vector is then
    // just the bias.
    norm = std::sqrt(norm + 1e-12f);
    std::vector<float> spks(kMel);
    for (int c = 0; c < kMel; ++c) {
        float s = aff_b[size_t(c)];
        // Scales the embedding to unit length and applies the affine layer; the weight holds 192
        // values in a row for each of the 80 outputs.
        for (int i = 0; i < kSpeakerDim; ++i) s += aff_w[size_t(c) * kSpeakerDim + size_t(i)] * (v.embedding[size_t(i)] / norm);
        spks[size_t(c)] = s;
    }

    // 11. prompt condition at the head
    if (T_mu < v.mel_len1) return fail("error: mel_len1=%d > T_mu=%d\n", v.mel_len1, T_mu);
    // Holds the prompt's mel in the first mel_len1 frames and zero afterwards. The check above
    // keeps the copy in range, since a long prompt with few tokens or a trimmed chunk could have
    // more prompt frames than T_mu.
    std::vector<float> cond(size_t(kMel) * size_t(T_mu), 0.0f);
    for (int t = 0; t < v.mel_len1; ++t)
        for (int c = 0; c < kMel; ++c) cond[size_t(c) * size_t(T_mu) + size_t(t)] = v.prompt_feat[size_t(t) * kMel + size_t(c)];
    if (!o.mel_dump_path.empty()) {
        npy_save_f32(stem + "_spks.npy", {kMel}, spks.data());
        npy_save_f32(stem + "_cond.npy", {kMel, T_mu}, cond.data());
        std::fprintf(stderr, "  [stream] dumped spks (%d,) cond (%d, %d) \xe2\x86\x92 %s_{spks,cond}.npy\n", kMel, kMel, T_mu,
                     stem.c_str());
    }
    if (o.debug) {
        compare(o.ref_dir, "cfm_step0_cond.npy", cond, "  [cond] max_abs=%.4e rms=%.4e vs ref\n");
        compare(o.ref_dir, "cfm_step0_spks.npy", spks, "  [spks] max_abs=%.4e rms=%.4e vs ref\n");
        compare(o.ref_dir, "cfm_step0_mu.npy", mu, "  [mu vs step0_mu] max_abs=%.4e rms=%.4e vs ref\n");
    }

    // 12. initial noise
    const size_t n_mel = size_t(kMel) * size_t(T_mu);
    // Counted back from the end. With 103 speech tokens, T_mu = 306 gives 100; after the streaming
    // trim, T_mu = 300 gives 94. A trimmed chunk without prompt tokens gives -6, which is why its
    // uses as an index are clamped to 0.
    const int prompt_len_in_mu = T_mu - 2 * int(n_speech_padded);
    std::vector<float> z(n_mel);
    if (o.verbose) {
        std::fprintf(stderr, "Initializing CFM noise (seed=%d, %s)...\n", o.seed,
                     m.meanflow ? "meanflow" : "standard CFM + CFG");
        std::fprintf(stderr, "  T_mu=%d prompt_len_in_mu=%d n_speech_part=%d\n", T_mu, prompt_len_in_mu,
                     T_mu - prompt_len_in_mu);
    }
    if (!o.cfm_z0_override.empty()) {
        // The size must match the trimmed T_mu, so a streaming caller has to leave out the 6
        // held-back frames.
        if (o.cfm_z0_override.size() != n_mel)
            return fail("error: cfm_z0_override has %zu elements but T_mu*MEL=%d\n", o.cfm_z0_override.size(),
                        int(n_mel));
        z = o.cfm_z0_override;
        std::fprintf(stderr, "  [stream] loaded %zu elems of CFM z0 from cfm_z0_override\n", z.size());
    } else {
        // A given seed repeats the same noise, but the algorithm of std::normal_distribution is
        // left to the standard library, so another library may give other values.
        std::mt19937 gen(uint32_t(o.seed));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (float & x : z) x = nd(gen);
        if (m.meanflow) {
            // For meanflow the speech frames are drawn again from a second stream. The seeds in
            // use are seed, seed + 1 for the sine source below, and seed + 2 here, so the three do
            // not share a sequence.
            std::mt19937 gen2(uint32_t(o.seed) + 2u);
            std::normal_distribution<float> nd2(0.0f, 1.0f);
            for (int c = 0; c < kMel; ++c)
                for (int t = std::max(0, prompt_len_in_mu); t < T_mu; ++t) z[size_t(c) * size_t(T_mu) + size_t(t)] = nd2(gen2);
        }
    }
    // Runs after the noise was chosen, so dumped noise replaces even an override. If the second
    // file cannot be read, the values from the first one stay in z.
    if (o.debug && m.meanflow) {
        try {
            const std::vector<float> z0 = npy_floats(npy_load(o.ref_dir + "/cfm_z0_raw.npy"));
            if (z0.size() < n_mel) return fail("error: cfm_z0_raw.npy has %zu values, expected %zu\n", z0.size(), n_mel);
            std::copy(z0.begin(), z0.begin() + std::ptrdiff_t(n_mel), z.begin());
            std::fprintf(stderr, "  [debug] loaded z from cfm_z0_raw.npy\n");
            const npy_array nm = npy_load(o.ref_dir + "/cfm_noised_mels.npy");
            const std::vector<float> noised = npy_floats(nm);
            // N is the column count of a two-dimensional dump; with any other shape it is 0 and
            // the overlay loop does not run.
            const int64_t N = nm.shape.size() == 2 ? nm.shape[1] : 0;
            const int64_t start = std::max(0, prompt_len_in_mu);
            // Clips the overlay at the end of the channel, because further columns would spill
            // into the next one.
            const int64_t cols = std::min<int64_t>(N, T_mu - start);
            for (int c = 0; c < kMel && N > 0; ++c)
                for (int64_t t = 0; t < cols; ++t)
                    z[size_t(c) * size_t(T_mu) + size_t(start + t)] = noised[size_t(c * N + t)];
            std::fprintf(stderr, "  [debug] overlay noised_mels (80, %d) at pos %d\n", int(N), prompt_len_in_mu);
        } catch (const std::runtime_error & e) {
            std::fprintf(stderr, "  [debug] %s\n", e.what());
        }
    }

    // 13. steps and time grid
    const int n_steps = o.cfm_steps >= 1 ? o.cfm_steps : m.meanflow ? 2 : m.n_timesteps;
    const std::vector<float> grid = s3gen_time_grid(n_steps, m.meanflow);

    // 14./15. guidance and Euler integration
    const float cfg = m.cfg_rate;
    // Guidance costs a second estimator pass per step. At a rate of 0 the formula would return the
    // first result unchanged, so the pass is left out.
    const bool guided = cfg != 0.0f && !m.meanflow;
    // Declared outside the loop so that all steps and both guidance passes use the same cache.
    cfm_estimator_cache cache;
    std::vector<float> x = z;
    const std::vector<float> zeros_mel(n_mel, 0.0f), zeros_spk(kMel, 0.0f);
    const auto cfm_t0 = clock_type::now();
    for (int k = 0; k < n_steps; ++k) {
        // The grid runs from 0 to 1, so the dt values add up to 1; two meanflow steps are 0.5
        // each.
        const float t = grid[size_t(k)], r = grid[size_t(k) + 1], dt = r - t;
        const auto step_t0 = clock_type::now();
        if (o.verbose) std::fprintf(stderr, "CFM step %d: t=%g r=%g dt=%g...\n", k, double(t), double(r), double(dt));
        std::vector<float> temb = compute_time_mlp(m, t);
        // Meanflow conditions on both ends of the step, the other mode only on its start.
        if (m.meanflow) temb = mix_time_embeddings(m, temb, compute_time_mlp(m, r));
        std::vector<float> vel = cfm_estimator_forward(m, cache, x, mu, temb, spks, cond, T_mu, o.cfm_f16_kv_attn);
        if (guided) {
            // The unconditional pass sees the same x and time but zeros for mu, speaker and prompt
            // condition.
            const std::vector<float> vu =
                cfm_estimator_forward(m, cache, x, zeros_mel, temb, zeros_spk, zeros_mel, T_mu, o.cfm_f16_kv_attn);
            // Pushes the result away from the unconditional one: with cfg = 0.7, 1.0 against 0.5
            // becomes 1.7 - 0.35 = 1.35.
            for (size_t i = 0; i < vel.size(); ++i) vel[i] = (1.0f + cfg) * vel[i] - cfg * vu[i];
        }
        if (o.debug) {
            const std::string s = std::to_string(k);
            const std::string l1 = "    [t_emb step" + s + "] max_abs=%.4e rms=%.4e vs ref\n";
            const std::string l2 = "    [x_in step" + s + "] max_abs=%.4e rms=%.4e vs ref\n";
            const std::string l3 = "    [dxdt step" + s + "] max_abs=%.4e rms=%.4e vs ref\n";
            compare(o.ref_dir, ("cfm_t_mix_call" + s + ".npy").c_str(), temb, l1.c_str());
            compare(o.ref_dir, ("cfm_step" + s + "_x_in.npy").c_str(), x, l2.c_str());
            compare(o.ref_dir, ("cfm_step" + s + "_dxdt.npy").c_str(), vel, l3.c_str());
        }
        if (k == 0 && !o.mel_dump_path.empty()) {
            npy_save_f32(stem + "_step0_dxdt.npy", {kMel, T_mu}, vel.data());
            std::fprintf(stderr, "  [stream] dumped step0_dxdt (%d, %d) \xe2\x86\x92 %s_step0_dxdt.npy\n", kMel, T_mu,
                         stem.c_str());
        }
        // The Euler update comes last in the step, so the comparison above still sees the x that
        // the estimator was given.
        for (size_t i = 0; i < x.size(); ++i) x[i] += dt * vel[i];
        if (o.verbose) std::fprintf(stderr, "  [cfm_step%d] %.1f ms\n", k, ms_since(step_t0));
    }
    if (o.verbose) std::fprintf(stderr, "  [cfm_total] %.1f ms\n", ms_since(cfm_t0));

    // 16. the prompt part is cut off
    const int full = T_mu - v.mel_len1;
    const int skip = std::max(0, o.skip_mel_frames);
    const int T_mel = full - skip;
    // Must come before the allocation, where a negative count would turn into a huge size. With
    // T_mu = 300, mel_len1 = 100 and skip = 20, 180 frames remain; exactly 0 is accepted.
    if (T_mel < 0) return fail("error: skip_mel_frames=%d > T_mel_full=%d\n", skip, full);
    std::vector<float> mel(size_t(kMel) * size_t(T_mel));
    for (int c = 0; c < kMel; ++c)
        for (int t = 0; t < T_mel; ++t)
            mel[size_t(c) * size_t(T_mel) + size_t(t)] = x[size_t(c) * size_t(T_mu) + size_t(v.mel_len1 + skip + t)];
    if (o.verbose)
        std::fprintf(stderr, "Mel slicing: T_mu=%d mel_len1=%d full=%d skip=%d -> T_mel=%d  (finalize=%s, pad_silence=%s)\n",
                     T_mu, v.mel_len1, full, skip, T_mel, o.finalize ? "true" : "false", o.pad_silence ? "true" : "false");
    if (!o.mel_dump_path.empty()) {
        const std::vector<float> frames = transpose(mel, kMel, size_t(T_mel));
        npy_save_f32(o.mel_dump_path, {T_mel, kMel}, frames.data());
        std::fprintf(stderr, "  dumped mel (%d, %d) \xe2\x86\x92 %s\n", T_mel, kMel, o.mel_dump_path.c_str());
    }
    if (o.debug) {
        std::vector<float> ref;
        try {
            ref = npy_floats(npy_load(o.ref_dir + "/mel_output.npy"));
        } catch (const std::exception & e) {
            std::fprintf(stderr, "  [debug] mel_output.npy: %s\n", e.what());
        }
        if (!ref.empty()) {
            const size_t n = std::min(ref.size(), mel.size());
            double mx = 0, ss = 0, mref = 0;
            for (size_t i = 0; i < n; ++i) {
                const double d = std::fabs(double(mel[i]) - double(ref[i]));
                mx = std::max(mx, d);
                ss += d * d;
                mref = std::max(mref, std::fabs(double(ref[i])));
            }
            // The relative error is the largest difference over the largest reference value; the
            // 1e-9 floor avoids dividing by zero for an all-zero dump.
            std::fprintf(stderr, "  [mel] max_abs=%.4e rms=%.4e max|ref|=%.4e rel=%.4e\n", mx,
                         n ? std::sqrt(ss / double(n)) : 0.0, mref, mx / std::max(1e-9, mref));
        }
    }

    // 17. vocoder
    std::vector<float> pcm;
    // With no frames left the vocoder is skipped, pcm stays empty and cache_source_out is not
    // touched; the call still succeeds and can write a WAV without samples.
    if (T_mel > 0) {
        const auto h0 = clock_type::now();
        auto t0 = h0;
        if (o.verbose) std::fprintf(stderr, "Running f0_predictor...\n");
        const std::vector<float> f0 = run_f0_predictor(m, mel, T_mel);
        if (o.verbose) std::fprintf(stderr, "  [f0_predictor] %.1f ms\n", ms_since(t0));
        std::vector<float> f0_track;
        f0_track.reserve(f0.size() * kHiftSamplesPerFrame);
        // Holds each pitch value for a whole frame, so the track has one value per sample.
        for (float f : f0) f0_track.insert(f0_track.end(), kHiftSamplesPerFrame, f);
        const std::vector<float> merge_w = tensor_f32(m, "hift/m_source/l_linear/weight", 9);
        const std::vector<float> merge_b = tensor_f32(m, "hift/m_source/l_linear/bias", 1);
        if (o.verbose) std::fprintf(stderr, "Running SineGen...\n");
        t0 = clock_type::now();
        std::vector<float> source = sinegen_source(f0_track, o.sample_rate, merge_w, merge_b[0], uint32_t(o.seed) + 1u);
        if (o.verbose) std::fprintf(stderr, "  [sinegen] %.1f ms\n", ms_since(t0));
        if (!o.cache_source.empty()) {
            // The overlap is limited to the shorter array. The splice has to precede the STFT,
            // since the decoder gets the source only through that spectrum.
            const size_t n = std::min(source.size(), o.cache_source.size());
            std::copy(o.cache_source.begin(), o.cache_source.begin() + std::ptrdiff_t(n), source.begin());
            if (o.verbose) std::fprintf(stderr, "  [sinegen] spliced %zu cache_source samples at head\n", n);
        }
        if (o.cache_source_out && o.cache_source_len > 0) {
            // Takes the tail after the splice, or the whole source if it is shorter than asked.
            // Passing it as cache_source of a later call puts these samples at that call's head.
            const size_t n = std::min(size_t(o.cache_source_len), source.size());
            o.cache_source_out->assign(source.end() - std::ptrdiff_t(n), source.end());
        }
        if (o.verbose) std::fprintf(stderr, "Running STFT...\n");
        t0 = clock_type::now();
        const std::vector<float> spec = run_stft(m, source);
        if (o.verbose) std::fprintf(stderr, "  [stft] %.1f ms\n", ms_since(t0));
        if (o.verbose) std::fprintf(stderr, "Running HiFT decode...\n");
        t0 = clock_type::now();
        // The spectrum has 18 values per frame, so its size divided by 18 is the frame count.
        pcm = run_hift_decode(m, mel, T_mel, spec, int(spec.size() / 18));
        if (o.verbose) {
            std::fprintf(stderr, "  [hift_decode] %.1f ms\n", ms_since(t0));
            std::fprintf(stderr, "  [hift_total] %.1f ms\n", ms_since(h0));
            std::fprintf(stderr, "  wav: %zu samples (%.3fs @ %d Hz)\n", pcm.size(),
                         double(pcm.size()) / double(o.sample_rate), o.sample_rate);
        }
    }

    // 18. head fade
    if (o.head_fade) s3gen_head_fade(pcm, o.sample_rate);

    // 19. output
    const double compute_ms = ms_since(t_start);
    const double audio_ms = double(pcm.size()) * 1000.0 / double(o.sample_rate);
    std::fprintf(stderr, "BENCH: S3GEN_INFER_MS=%.0f AUDIO_MS=%.0f\n", compute_ms, audio_ms);
    if (o.verbose) {
        const double rtf = audio_ms > 0 ? compute_ms / audio_ms : 0.0;
        const bool faster = audio_ms >= compute_ms;
        // When the run is faster than the audio, the factor is the inverse of RTF: 2000 ms for
        // 5000 ms of audio is RTF 0.40 and 2.5x. Otherwise RTF itself is printed as the factor.
        std::fprintf(stderr, "\n=== pipeline: %.1f ms for %.1f ms of audio (RTF=%.2f, %.1fx %s) ===\n", compute_ms,
                     audio_ms, rtf, faster ? (compute_ms > 0 ? audio_ms / compute_ms : 0.0) : rtf,
                     faster ? "faster than real-time" : "slower than real-time");
    }
    // The file is written before pcm is moved away. If writing throws, pcm_out has not been
    // changed.
    if (!o.out_wav_path.empty()) write_take(o.out_wav_path, pcm, o.sample_rate);
    if (o.pcm_out) *o.pcm_out = std::move(pcm);
    if (!o.out_wav_path.empty()) std::fprintf(stderr, "Wrote %s\n", o.out_wav_path.c_str());
    return 0;
}

}  // namespace zov_uri::chatterbox
