/*
 * Turns speech samples into discrete tokens in three stages: a log-mel spectrogram, a transformer
 * encoder run as a ggml graph, and a finite scalar quantiser that makes one integer of each
 * encoder position. s3tokv2_load must fill the weights first; it checks sizes and tensor shapes,
 * and the later stages check again what they depend on. s3tokv2_tokenize chains the stages, each
 * handing plain float vectors to the next. Two convolutions of stride 2 mean that four mel frames
 * become about one token.
 */
#include "s3_tokenizer_v2.h"

#include "chatterbox_tts/s3gen_graph.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace {

// The GGUF's descriptions without its data; tensors are read one by one from the file, so
// loading the tokenizer never pulls the whole decoder into memory.
struct tensor_reader {
    gguf_context * g = nullptr;
    ggml_context * meta = nullptr;
    std::ifstream file;
    // Cleared by any failed read and never set again, so the loader can try all tensors, report
    // each fault and test once at the end.
    bool ok = true;

    explicit tensor_reader(const std::string & path) {
        // The true is no_alloc: meta receives names, types and shapes but no tensor data. When
        // this fails g stays null, and the caller must stop before calling read().
        g = gguf_init_from_file(path.c_str(), gguf_init_params{true, &meta});
        if (g) file.open(path, std::ios::binary);
    }
    ~tensor_reader() {
        if (g) gguf_free(g);
        if (meta) ggml_free(meta);
    }
    tensor_reader(const tensor_reader &) = delete;
    tensor_reader & operator=(const tensor_reader &) = delete;

    // An F32 tensor of exactly the shape ne (ggml order, missing dimensions 1).
    void read(const std::string & name, std::vector<int64_t> ne, std::vector<float> & out) {
        const ggml_tensor * t = ggml_get_tensor(meta, name.c_str());
        if (!t) {
            std::fprintf(stderr, "s3tokv2_load: missing tensor %s\n", name.c_str());
            ok = false;
            return;
        }
        // Missing dimensions are filled with 1, so {S} is compared as [S, 1, 1, 1].
        ne.resize(4, 1);
        if (t->type != GGML_TYPE_F32 || t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2] ||
            t->ne[3] != ne[3]) {
            std::fprintf(stderr, "s3tokv2_load: tensor %s must be F32 [%lld, %lld, %lld]\n", name.c_str(),
                         (long long)ne[0], (long long)ne[1], (long long)ne[2]);
            ok = false;
            return;
        }
        // The data goes into a local vector first, so out is left as it was when the read fails.
        std::vector<float> v(size_t(ggml_nelements(t)));
        // A failed read leaves the stream's error flags set, and without this the tensors after it
        // would fail too.
        file.clear();
        // Tensor offsets in GGUF count from the start of the data section, hence the sum of two
        // offsets.
        file.seekg(std::streamoff(gguf_get_data_offset(g) + gguf_get_tensor_offset(g, gguf_find_tensor(g, name.c_str()))));
        file.read(reinterpret_cast<char *>(v.data()), std::streamsize(ggml_nbytes(t)));
        if (!file) {
            std::fprintf(stderr, "s3tokv2_load: cannot read tensor %s\n", name.c_str());
            ok = false;
            return;
        }
        out = std::move(v);
    }
};

bool read_u32(gguf_context * g, const char * key, int32_t & out) {
    const int64_t id = gguf_find_key(g, key);
    // An absent key is no error: the field keeps the value it had, so defaults in the weights
    // struct survive.
    if (id < 0) return true;
    // The type is tested first because the gguf getter aborts on a mismatch. The limit keeps the
    // value well inside int32_t.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32 || gguf_get_val_u32(g, id) > 1u << 24) {
        std::fprintf(stderr, "s3tokv2_load: key %s must be a UINT32 below 2^24\n", key);
        return false;
    }
    out = int32_t(gguf_get_val_u32(g, id));
    return true;
}

bool read_f32(gguf_context * g, const char * key, float & out) {
    const int64_t id = gguf_find_key(g, key);
    // As with the integer keys, absence keeps the current value. Whether the number is finite and
    // positive is checked later in sizes_usable.
    if (id < 0) return true;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) {
        std::fprintf(stderr, "s3tokv2_load: key %s must be a FLOAT32\n", key);
        return false;
    }
    out = gguf_get_val_f32(g, id);
    return true;
}

// The sizes the graph and the quantiser rely on.
bool sizes_usable(const s3tokv2_weights & w) {
    // Some of these are more than range checks. Rotary positions turn pairs of values, so head_dim
    // must be even; an odd fsmn_kernel lets equal padding on both sides keep the length; and the
    // position count in s3tokv2_encode assumes two strides of exactly 2.
    if (w.n_mels < 1 || w.n_audio_state < 1 || w.n_audio_head < 1 || w.n_audio_layer < 1 || w.head_dim < 2 ||
        w.head_dim % 2 != 0 || w.mlp_ratio < 1 || w.fsmn_kernel < 1 || w.fsmn_kernel % 2 == 0 || w.fsq_levels < 1 ||
        w.fsq_dim < 1 || w.conv_stride != 2 || w.n_fft < 2 || w.hop < 1 || w.rope_max_pos < 1 ||
        !std::isfinite(w.rope_theta) || w.rope_theta <= 0.0f)
        return false;
    // The heads must divide the state exactly, or the reshapes in the attention would not fit.
    if (int64_t(w.n_audio_head) * w.head_dim != w.n_audio_state) return false;
    // The number of tokens is fsq_levels to the power fsq_dim; 3 levels in 8 dimensions would give
    // 6561. Stopping above 2^31 keeps the product from overflowing however large fsq_dim is.
    int64_t codes = 1;
    for (int i = 0; i < w.fsq_dim; ++i) {
        codes *= w.fsq_levels;
        if (codes > int64_t(1) << 31) return false;
    }
    return codes == w.codebook_size;
}

}  // namespace

// Fills w in place, so after a false return it may hold a mixture of old and new values and should
// not be used.
bool s3tokv2_load(const std::string & path, s3tokv2_weights & w) {
    tensor_reader r(path);
    if (!r.g) {
        std::fprintf(stderr, "s3tokv2_load: cannot open %s\n", path.c_str());
        return false;
    }
    // A file without this key simply has no tokenizer, so the refusal is silent, unlike the faults
    // below.
    if (gguf_find_key(r.g, "s3tokv2.n_audio_state") < 0) return false;
    const struct {
        const char * key;
        int32_t * field;
    } keys[] = {
        {"s3tokv2.n_mels", &w.n_mels},
        {"s3tokv2.n_audio_state", &w.n_audio_state},
        {"s3tokv2.n_audio_head", &w.n_audio_head},
        {"s3tokv2.n_audio_layer", &w.n_audio_layer},
        {"s3tokv2.head_dim", &w.head_dim},
        {"s3tokv2.mlp_ratio", &w.mlp_ratio},
        {"s3tokv2.fsmn_kernel", &w.fsmn_kernel},
        {"s3tokv2.fsq_levels", &w.fsq_levels},
        {"s3tokv2.fsq_dim", &w.fsq_dim},
        {"s3tokv2.codebook_size", &w.codebook_size},
        {"s3tokv2.conv_stride", &w.conv_stride},
        {"s3tokv2.n_fft", &w.n_fft},
        {"s3tokv2.hop", &w.hop},
        {"s3tokv2.sample_rate", &w.sample_rate},
        {"s3tokv2.rope_max_pos", &w.rope_max_pos},
    };
    bool ok = true;
    // The read stands before the && so that it still runs after an earlier failure and each bad
    // key is reported.
    for (const auto & k : keys) ok = read_u32(r.g, k.key, *k.field) && ok;
    ok = read_f32(r.g, "s3tokv2.rope_theta", w.rope_theta) && ok;
    if (!ok) return false;
    // This has to come before the sizes are used, since they set the expected shapes and the
    // number of blocks.
    if (!sizes_usable(w)) {
        std::fprintf(stderr, "s3tokv2_load: unsupported sizes in %s\n", path.c_str());
        return false;
    }

    const int64_t S = w.n_audio_state, M = S * w.mlp_ratio, K = w.fsmn_kernel;
    const std::string e = "s3tokv2/encoder/";
    // Shapes are in ggml order, fastest dimension first: the bins of one mel band lie together, as
    // s3tokv2_log_mel indexes them.
    r.read("s3tokv2/mel_fb", {w.n_fft / 2 + 1, w.n_mels}, w.mel_fb);
    r.read(e + "conv1/weight", {3, w.n_mels, S}, w.conv1_w);
    r.read(e + "conv1/bias", {S}, w.conv1_b);
    r.read(e + "conv2/weight", {3, S, S}, w.conv2_w);
    r.read(e + "conv2/bias", {S}, w.conv2_b);
    // Clearing first drops the blocks of an earlier load, so a tensor that fails now leaves an
    // empty vector rather than an old one.
    w.blocks.clear();
    w.blocks.resize(size_t(w.n_audio_layer));
    for (int i = 0; i < w.n_audio_layer; ++i) {
        s3tokv2_block & b = w.blocks[size_t(i)];
        const std::string p = e + "blocks/" + std::to_string(i);
        r.read(p + "/attn_ln/weight", {S}, b.attn_ln_w);
        r.read(p + "/attn_ln/bias", {S}, b.attn_ln_b);
        r.read(p + "/attn/query/weight", {S, S}, b.query_w);
        r.read(p + "/attn/query/bias", {S}, b.query_b);
        r.read(p + "/attn/key/weight", {S, S}, b.key_w);
        r.read(p + "/attn/value/weight", {S, S}, b.value_w);
        r.read(p + "/attn/value/bias", {S}, b.value_b);
        r.read(p + "/attn/out/weight", {S, S}, b.out_w);
        r.read(p + "/attn/out/bias", {S}, b.out_b);
        // One kernel of K taps per channel. The encoder declares the same values as K x S, which
        // has the same memory layout.
        r.read(p + "/attn/fsmn_block/weight", {K, 1, S}, b.fsmn_w);
        r.read(p + "/mlp_ln/weight", {S}, b.mlp_ln_w);
        r.read(p + "/mlp_ln/bias", {S}, b.mlp_ln_b);
        r.read(p + "/mlp/0/weight", {S, M}, b.mlp0_w);
        r.read(p + "/mlp/0/bias", {M}, b.mlp0_b);
        r.read(p + "/mlp/2/weight", {M, S}, b.mlp2_w);
        r.read(p + "/mlp/2/bias", {S}, b.mlp2_b);
    }
    r.read("s3tokv2/quantizer/_codebook/project_down/weight", {S, w.fsq_dim}, w.proj_w);
    r.read("s3tokv2/quantizer/_codebook/project_down/bias", {w.fsq_dim}, w.proj_b);
    return r.ok;
}

// The result is stored band by band, n_mels rows of F values, which is the layout the encoder's
// input tensor takes. n_frames is written only on success.
std::vector<float> s3tokv2_log_mel(const std::vector<float> & x, const s3tokv2_weights & w, int & n_frames) {
    const int n_fft = w.n_fft, half = n_fft / 2, bins = half + 1, n_mels = w.n_mels;
    const size_t want = size_t(bins) * size_t(std::max(n_mels, 0));
    if (w.mel_fb.size() != want) {
        std::fprintf(stderr, "s3tokv2_log_mel: mel_fb size mismatch (%zu vs %d)\n", w.mel_fb.size(), int(want));
        return {};
    }
    // At least n_fft samples are needed so that the reflection below stays inside x; its furthest
    // reads are x[half] and x[N - 1 - half].
    if (n_fft < 2 || w.hop < 1 || x.size() < size_t(n_fft)) return {};
    const int64_t N = int64_t(x.size());
    std::vector<float> pad(size_t(N + 2 * half));
    // Mirrors both ends without repeating the edge sample: {1, 2, 3, 4} with half = 2 becomes 3 2
    // 1 2 3 4 3 2.
    for (int i = 0; i < half; ++i) pad[size_t(i)] = x[size_t(half - i)];
    std::copy(x.begin(), x.end(), pad.begin() + half);
    for (int i = 0; i < half; ++i) pad[size_t(N + half + i)] = x[size_t(N - 2 - i)];
    // The final frame of a centred STFT is dropped.
    const int64_t F = (N + 2 * half - n_fft) / w.hop;
    if (F < 1) return {};

    std::vector<float> window(static_cast<size_t>(n_fft));
    for (int i = 0; i < n_fft; ++i)
        window[size_t(i)] = (1.0f - std::cos(6.2831855f * float(i) / float(n_fft))) * 0.5f;
    // Tables by sample, then bin, so the inner loop runs over bins without a reduction.
    std::vector<float> cos_t(static_cast<size_t>(n_fft) * static_cast<size_t>(bins)), sin_t(cos_t.size());
    for (int j = 0; j < n_fft; ++j)
        for (int k = 0; k < bins; ++k) {
            // Taking the product modulo n_fft keeps the angle within one turn, which preserves
            // accuracy, and the 64-bit product cannot overflow.
            const double a = 2.0 * M_PI * double((int64_t(k) * j) % n_fft) / double(n_fft);
            cos_t[size_t(j) * size_t(bins) + size_t(k)] = float(std::cos(a));
            sin_t[size_t(j) * size_t(bins) + size_t(k)] = float(std::sin(a));
        }

    std::vector<float> out(size_t(n_mels) * size_t(F));
    const size_t nb = static_cast<size_t>(bins);
    std::vector<double> re(nb), im(nb), power(nb);
    for (int64_t t = 0; t < F; ++t) {
        // The sums are kept in double and must restart at zero for each frame, since the vectors
        // are reused.
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        const float * frame = pad.data() + t * w.hop;
        for (int j = 0; j < n_fft; ++j) {
            const double s = double(frame[j] * window[size_t(j)]);
            const float * c = cos_t.data() + size_t(j) * size_t(bins);
            const float * sn = sin_t.data() + size_t(j) * size_t(bins);
            for (int k = 0; k < bins; ++k) {
                re[size_t(k)] += s * double(c[k]);
                im[size_t(k)] += s * double(sn[k]);
            }
        }
        // The sine sum has the opposite sign to the usual DFT, but squaring removes the
        // difference.
        for (int k = 0; k < bins; ++k) power[size_t(k)] = re[size_t(k)] * re[size_t(k)] + im[size_t(k)] * im[size_t(k)];
        for (int m = 0; m < n_mels; ++m) {
            const float * fb = w.mel_fb.data() + size_t(m) * size_t(bins);
            double mel = 0.0;
            for (int k = 0; k < bins; ++k) mel += double(fb[k]) * power[size_t(k)];
            // The constant turns the natural log into log10, so the floor of 1e-10 reads as -10.
            out[size_t(m) * size_t(F) + size_t(t)] = std::log(std::max(float(mel), 1e-10f)) * 0.43429446f;
        }
    }
    // The peak is taken over the whole recording, so the same sound can get other values in
    // another clip. Values more than 8 below it are raised to that limit and then rescaled: with a
    // peak of 0 the range -8 to 0 becomes -1 to 1.
    const float g = *std::max_element(out.begin(), out.end());
    for (float & v : out) v = (std::max(v, g - 8.0f) + 4.0f) * 0.25f;
    n_frames = int(F);
    return out;
}

namespace {

// Everything one encoder run allocates, freed together.
struct encoder_run {
    ggml_backend_t backend = nullptr;
    // True only for a backend created by s3tokv2_encode; one passed in by the caller is left open.
    bool own_backend = false;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_context * ictx = nullptr;
    ggml_backend_buffer_t ibuf = nullptr;
    ggml_context * gctx = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ~encoder_run() {
        // Buffers and allocator go before the backend they were allocated from, so the backend
        // must stay last.
        if (galloc) ggml_gallocr_free(galloc);
        if (gctx) ggml_free(gctx);
        if (ibuf) ggml_backend_buffer_free(ibuf);
        if (ictx) ggml_free(ictx);
        if (wbuf) ggml_backend_buffer_free(wbuf);
        if (wctx) ggml_free(wctx);
        if (own_backend && backend) ggml_backend_free(backend);
    }
};

struct block_tensors {
    // s3tokv2_encode fills this by position in a braced list, so the order of the members must
    // match that list.
    ggml_tensor *attn_ln_w, *attn_ln_b, *query_w, *query_b, *key_w, *value_w, *value_b, *out_w, *out_b, *fsmn_w,
        *mlp_ln_w, *mlp_ln_b, *mlp0_w, *mlp0_b, *mlp2_w, *mlp2_b;
};

// The tanh form of GELU from exact ops: ggml's own GELU reads a 16-bit table.
ggml_tensor * gelu_tanh(ggml_context * c, ggml_tensor * x) {
    // Computes 0.5 x (1 + tanh(0.79788 (x + 0.044715 x^3))). For x = 1 the tanh is about 0.682 and
    // the result about 0.841.
    ggml_tensor * cube = ggml_mul(c, ggml_sqr(c, x), x);
    ggml_tensor * inner = ggml_scale(c, ggml_add(c, x, ggml_scale(c, cube, 0.044715f)), 0.7978846f);
    return ggml_mul(c, ggml_scale(c, x, 0.5f), ggml_scale_bias(c, ggml_tanh(c, inner), 1.0f, 1.0f));
}

ggml_tensor * layer_norm(ggml_context * c, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    // ggml_norm works along the first dimension, so x must have its channels there; w and b are
    // then repeated over the positions.
    return ggml_add(c, ggml_mul(c, ggml_norm(c, x, 1e-5f), w), b);
}

}  // namespace

bool s3tokv2_encode(const std::vector<float> & samples, const s3tokv2_weights & w, int threads,
                    ggml_backend_t backend, std::vector<float> & encoded, int & n_positions) {
    int F = 0;
    const std::vector<float> mel = s3tokv2_log_mel(samples, w, F);
    if (mel.empty()) return false;
    if (!sizes_usable(w) || w.blocks.size() != size_t(w.n_audio_layer)) {
        std::fprintf(stderr, "s3tokv2: weights are incomplete\n");
        return false;
    }
    const int64_t S = w.n_audio_state, M = S * w.mlp_ratio, K = w.fsmn_kernel, HD = w.head_dim,
                  H = w.n_audio_head;
    // Each convolution with kernel 3, stride 2 and padding 1 turns n into (n - 1) / 2 + 1. For 100
    // frames that is 50 and then 25, the same as (100 - 1) / 4 + 1.
    const int64_t L = (F - 1) / 4 + 1;

    // Owns everything allocated from here on, so each early return below frees what exists so far.
    encoder_run run;
    run.backend = backend;
    if (!run.backend) {
        run.backend = ggml_backend_cpu_init();
        if (!run.backend) {
            std::fprintf(stderr, "s3tokv2: ggml_backend_cpu_init failed\n");
            return false;
        }
        run.own_backend = true;
    }

    run.wctx = ggml_init({ggml_tensor_overhead() * size_t(16 * w.n_audio_layer + 12), nullptr, true});
    if (!run.wctx) {
        std::fprintf(stderr, "s3tokv2: ggml_init failed\n");
        return false;
    }
    // Tensors have no storage until the whole context is allocated, so the source vectors are only
    // noted here and copied afterwards. They belong to w, which has to outlive the upload.
    std::vector<std::pair<ggml_tensor *, const std::vector<float> *>> uploads;
    auto weight = [&](const std::string & name, const std::vector<float> & v, int64_t ne0, int64_t ne1 = 1,
                      int64_t ne2 = 1) {
        ggml_tensor * t = ggml_new_tensor_3d(run.wctx, GGML_TYPE_F32, ne0, ne1, ne2);
        ggml_set_name(t, name.c_str());
        uploads.emplace_back(t, &v);
        return t;
    };
    ggml_tensor * conv1_w = weight("conv1_w", w.conv1_w, 3, w.n_mels, S);
    ggml_tensor * conv1_b = weight("conv1_b", w.conv1_b, S);
    ggml_tensor * conv2_w = weight("conv2_w", w.conv2_w, 3, S, S);
    ggml_tensor * conv2_b = weight("conv2_b", w.conv2_b, S);
    std::vector<block_tensors> bt(w.blocks.size());
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const s3tokv2_block & b = w.blocks[i];
        const std::string p = "blk" + std::to_string(i) + ".";
        bt[i] = {weight(p + "attn_ln_w", b.attn_ln_w, S), weight(p + "attn_ln_b", b.attn_ln_b, S),
                 weight(p + "query_w", b.query_w, S, S),   weight(p + "query_b", b.query_b, S),
                 weight(p + "key_w", b.key_w, S, S),       weight(p + "value_w", b.value_w, S, S),
                 weight(p + "value_b", b.value_b, S),      weight(p + "out_w", b.out_w, S, S),
                 weight(p + "out_b", b.out_b, S),          weight(p + "fsmn_w", b.fsmn_w, K, S),
                 weight(p + "mlp_ln_w", b.mlp_ln_w, S),    weight(p + "mlp_ln_b", b.mlp_ln_b, S),
                 weight(p + "mlp0_w", b.mlp0_w, S, M),     weight(p + "mlp0_b", b.mlp0_b, M),
                 weight(p + "mlp2_w", b.mlp2_w, M, S),     weight(p + "mlp2_b", b.mlp2_b, S)};
    }
    run.wbuf = ggml_backend_alloc_ctx_tensors(run.wctx, run.backend);
    if (!run.wbuf) {
        std::fprintf(stderr, "s3tokv2: alloc weights buffer failed\n");
        return false;
    }
    for (const auto & [t, v] : uploads) {
        // The copy takes its length from the tensor, so a vector that is too short would be read
        // past its end.
        if (ggml_nbytes(t) != v->size() * sizeof(float)) {
            std::fprintf(stderr, "s3tokv2: size mismatch for %s: expected %zu bytes, got %zu\n", ggml_get_name(t),
                         ggml_nbytes(t), v->size() * sizeof(float));
            return false;
        }
        ggml_backend_tensor_set(t, v->data(), 0, ggml_nbytes(t));
    }

    // Inputs get a context and buffer of their own. The graph allocator leaves tensors alone that
    // already have storage, so they can be filled before the graph is built.
    run.ictx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    if (!run.ictx) {
        std::fprintf(stderr, "s3tokv2: ggml_init failed\n");
        return false;
    }
    ggml_tensor * mel_in = ggml_new_tensor_2d(run.ictx, GGML_TYPE_F32, F, w.n_mels);
    ggml_set_name(mel_in, "mel_in");
    ggml_tensor * pos = ggml_new_tensor_1d(run.ictx, GGML_TYPE_I32, L);
    ggml_set_name(pos, "pos");
    run.ibuf = ggml_backend_alloc_ctx_tensors(run.ictx, run.backend);
    if (!run.ibuf) {
        std::fprintf(stderr, "s3tokv2: alloc input buffer failed\n");
        return false;
    }
    ggml_backend_tensor_set(mel_in, mel.data(), 0, ggml_nbytes(mel_in));
    std::vector<int32_t> positions(static_cast<size_t>(L));
    for (int64_t i = 0; i < L; ++i) positions[size_t(i)] = int32_t(i);
    ggml_backend_tensor_set(pos, positions.data(), 0, ggml_nbytes(pos));

    // The FSMN adds two nodes per tap; everything else is a fixed count per block.
    const size_t nodes = std::max<size_t>(4096, size_t(w.n_audio_layer) * size_t(2 * K + 96) + 64);
    run.gctx = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
    if (!run.gctx) {
        std::fprintf(stderr, "s3tokv2: ggml_init(run_ctx) failed\n");
        return false;
    }
    ggml_context * c = run.gctx;
    using zov_uri::chatterbox::s3gen_conv1d;
    ggml_tensor * x = gelu_tanh(c, s3gen_conv1d(c, mel_in, conv1_w, conv1_b, w.conv_stride, 1, 1));
    x = gelu_tanh(c, s3gen_conv1d(c, x, conv2_w, conv2_b, w.conv_stride, 1, 1));
    // The convolutions work with time first, while the blocks need channels first for
    // normalisation and matrix products. ggml_cont makes the transposed data contiguous.
    x = ggml_cont(c, ggml_transpose(c, x));  // (S, L)
    const float scale = 1.0f / std::sqrt(float(HD));
    const int pad = int((K - 1) / 2);
    for (const block_tensors & b : bt) {
        ggml_tensor * h = layer_norm(c, x, b.attn_ln_w, b.attn_ln_b);
        ggml_tensor * q = ggml_add(c, ggml_mul_mat(c, b.query_w, h), b.query_b);
        ggml_tensor * k = ggml_mul_mat(c, b.key_w, h);
        ggml_tensor * v = ggml_add(c, ggml_mul_mat(c, b.value_w, h), b.value_b);  // (S, L)
        // Rotary positions go on queries and keys but not on values. ggml takes the position from
        // the third dimension, so this happens while the shape is (HD, H, L), before the permute
        // to (HD, L, H).
        q = ggml_rope_ext(c, ggml_reshape_3d(c, q, HD, H, L), pos, nullptr, int(HD), GGML_ROPE_TYPE_NEOX,
                          w.rope_max_pos, w.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        k = ggml_rope_ext(c, ggml_reshape_3d(c, k, HD, H, L), pos, nullptr, int(HD), GGML_ROPE_TYPE_NEOX,
                          w.rope_max_pos, w.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);

        // FSMN memory: a depthwise convolution over time, taps laid out channel by tap.
        ggml_tensor * taps = ggml_cont(c, ggml_transpose(c, b.fsmn_w));  // (S, K)
        // Zeros on both ends stand for the time before and after the signal, and they keep the
        // output at L positions.
        ggml_tensor * vp = ggml_pad_ext(c, v, 0, 0, pad, pad, 0, 0, 0, 0);  // (S, L + K - 1)
        // Starting the sum from v itself adds a direct path beside the convolution.
        ggml_tensor * m = v;
        for (int64_t j = 0; j < K; ++j) {
            ggml_tensor * tap = ggml_view_2d(c, taps, S, 1, taps->nb[1], size_t(j) * taps->nb[1]);
            // A window of L columns that starts at column j of the padded values. With K = 3 and
            // pad = 1, position t sees v[t - 1], v[t] and v[t + 1] for j = 0, 1 and 2, each
            // multiplied by its own tap per channel.
            ggml_tensor * shifted = ggml_view_2d(c, vp, S, L, vp->nb[1], size_t(j) * vp->nb[1]);
            m = ggml_add(c, m, ggml_mul(c, shifted, tap));
        }

        ggml_tensor * qh = ggml_permute(c, q, 0, 2, 1, 3);  // (HD, L, H)
        ggml_tensor * kh = ggml_permute(c, k, 0, 2, 1, 3);
        // The null mask lets each position attend to all others, earlier and later. The softmax
        // runs over the keys, the first dimension, and applies the 1 / sqrt(HD) scale itself.
        ggml_tensor * kq = ggml_soft_max_ext(c, ggml_mul_mat(c, kh, qh), nullptr, scale, 0.0f);  // (Lk, Lq, H)
        // Values are turned time first so that the next product sums over the key positions.
        ggml_tensor * vt = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, v, HD, H, L), 1, 2, 0, 3));  // (L, HD, H)
        ggml_tensor * att = ggml_mul_mat(c, vt, kq);                                                     // (HD, Lq, H)
        // Puts the heads of one position next to each other again, so the reshape can join them
        // into S channels.
        att = ggml_cont(c, ggml_permute(c, att, 0, 2, 1, 3));                                           // (HD, H, L)
        ggml_tensor * a = ggml_add(c, ggml_mul_mat(c, b.out_w, ggml_reshape_2d(c, att, S, L)), b.out_b);
        // The FSMN memory joins after the output projection, so it is not passed through out_w.
        x = ggml_add(c, x, ggml_add(c, a, m));

        ggml_tensor * f = layer_norm(c, x, b.mlp_ln_w, b.mlp_ln_b);
        f = gelu_tanh(c, ggml_add(c, ggml_mul_mat(c, b.mlp0_w, f), b.mlp0_b));
        x = ggml_add(c, x, ggml_add(c, ggml_mul_mat(c, b.mlp2_w, f), b.mlp2_b));
    }
    ggml_set_name(x, "encoded");
    // Marked as output so that the allocator does not reuse its memory before the result is read.
    ggml_set_output(x);
    ggml_cgraph * gf = ggml_new_graph_custom(c, nodes, false);
    ggml_build_forward_expand(gf, x);

    run.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(run.backend));
    if (!run.galloc || !ggml_gallocr_alloc_graph(run.galloc, gf)) {
        std::fprintf(stderr, "s3tokv2: gallocr_alloc_graph failed\n");
        return false;
    }
    if (ggml_backend_is_cpu(run.backend)) {
        // With threads below 1 the hardware count is used, and at least 1 because
        // hardware_concurrency may return 0. The setting also applies to a CPU backend passed in
        // by the caller.
        const int n = threads >= 1 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
        ggml_backend_cpu_set_n_threads(run.backend, n);
    }
    if (ggml_backend_graph_compute(run.backend, gf) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "s3tokv2: graph_compute failed\n");
        return false;
    }
    std::vector<float> out(static_cast<size_t>(S * L));
    ggml_backend_tensor_get(x, out.data(), 0, ggml_nbytes(x));
    // The outputs are assigned only here, so a failed run leaves the caller's values untouched.
    // The S values of one position lie together, as s3tokv2_quantise expects.
    encoded = std::move(out);
    n_positions = int(L);
    return true;
}

std::vector<int32_t> s3tokv2_quantise(const std::vector<float> & encoded, int n_positions, const s3tokv2_weights & w) {
    const size_t S = size_t(w.n_audio_state), D = size_t(w.fsq_dim);
    std::vector<int32_t> tokens;
    // Sizes that do not fit give an empty result without a message; s3tokv2_tokenize notices it by
    // comparing the count with the number of positions.
    if (w.proj_w.size() != S * D || w.proj_b.size() != D || encoded.size() < S * size_t(std::max(n_positions, 0)))
        return tokens;
    tokens.reserve(size_t(n_positions));
    for (size_t t = 0; t < size_t(n_positions); ++t) {
        const float * x = encoded.data() + t * S;
        int64_t token = 0, place = 1;
        for (size_t j = 0; j < D; ++j) {
            double z = double(w.proj_b[j]);
            for (size_t ch = 0; ch < S; ++ch) z += double(w.proj_w[j * S + ch]) * double(x[ch]);
            // The factor keeps the value strictly within -1 and 1, so it rounds to -1, 0 or 1. For
            // z = 0.5 it is about 0.46 and gives 0; for z = 1 it is about 0.76 and gives 1.
            const double r = std::round(std::tanh(z) * 0.999);  // halves away from zero
            // Shifts -1, 0, 1 to the digits 0, 1, 2 and caps them at the highest level, so a digit
            // can never spill into the next place.
            const int64_t digit = std::min<int64_t>(std::max<int64_t>(int64_t(r), -1) + 1, w.fsq_levels - 1);
            // The digits form a number in base fsq_levels, lowest place first. With 3 levels the
            // digits 2, 0, 1 give 2 + 0 * 3 + 1 * 9 = 11.
            token += digit * place;
            place *= w.fsq_levels;
        }
        tokens.push_back(int32_t(token));
    }
    return tokens;
}

bool s3tokv2_tokenize(const std::vector<float> & samples, const s3tokv2_weights & w, int cap,
                      std::vector<int32_t> & tokens, int threads, ggml_backend_t backend) {
    std::vector<float> encoded;
    int L = 0;
    if (!s3tokv2_encode(samples, w, threads, backend, encoded, L)) return false;
    std::vector<int32_t> out = s3tokv2_quantise(encoded, L, w);
    // Zero-length results cannot pass here, since a successful encode yields at least one
    // position.
    if (out.size() != size_t(L)) {
        std::fprintf(stderr, "s3tokv2: projection weights are incomplete\n");
        return false;
    }
    // The cap trims only the finished list: the whole recording is still encoded, and later audio
    // influences the tokens kept. A cap of 0 or less means no limit.
    if (cap > 0 && size_t(cap) < out.size()) out.resize(size_t(cap));
    tokens = std::move(out);
    return true;
}
