/*
 * Loads a stacked LSTM with a projection from a GGUF file and runs mel frames through it with ggml
 * to give one unit-length speaker vector. The loader checks every key and tensor shape first, so
 * the embedding code can size its graph from the weights' own fields. An embedding call turns
 * samples into mel frames, plans overlapping partials, uploads the weights to a backend, then
 * computes the partials in batches and averages their normalised results. One ve_graph carries the
 * backend, the weight tensors and the graph allocator through all batches of a call, and each exit
 * after the upload releases it through ve_graph_free.
 */
#include "voice_encoder.h"

#include "mel_features.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// The reader and its tensor descriptions, freed together. Only the VoiceEncoder's own
// tensors are read from the file, never the whole T3 model's data.
struct gguf_file {
    // With no_alloc set and `data` passed in, gguf_init_from_file creates tensor descriptions
    // whose data pointers stay null, so values have to come from `file`.
    gguf_context * g = nullptr;
    ggml_context * data = nullptr;
    mutable std::ifstream file;
    explicit gguf_file(const std::string & path) {
        g = gguf_init_from_file(path.c_str(), gguf_init_params{true, &data});
        // An open that fails here is not reported at once; the stream stays in a failed state and
        // the first copy_tensor reports it as an unreadable tensor.
        if (g) file.open(path, std::ios::binary);
    }
    ~gguf_file() {
        if (g) gguf_free(g);
        if (data) ggml_free(data);
    }
    // Both contexts are raw owning pointers, so a copy would free them twice.
    gguf_file(const gguf_file &) = delete;
    gguf_file & operator=(const gguf_file &) = delete;
};

// A key of the expected type, or its default when absent; false for another type.
bool read_u32(const gguf_file & f, const char * key, int32_t & out) {
    const int64_t id = gguf_find_key(f.g, key);
    // An absent key leaves `out` alone, so whatever the caller stored there beforehand is the
    // default.
    if (id < 0) return true;
    if (gguf_get_kv_type(f.g, id) != GGUF_TYPE_UINT32 || gguf_get_val_u32(f.g, id) > 1u << 24) {
        std::fprintf(stderr, "voice_encoder_load: key %s must be a UINT32 below 2^24\n", key);
        return false;
    }
    out = int32_t(gguf_get_val_u32(f.g, id));
    return true;
}

bool read_f32(const gguf_file & f, const char * key, float & out) {
    const int64_t id = gguf_find_key(f.g, key);
    if (id < 0) return true;
    if (gguf_get_kv_type(f.g, id) != GGUF_TYPE_FLOAT32) {
        std::fprintf(stderr, "voice_encoder_load: key %s must be a FLOAT32\n", key);
        return false;
    }
    out = gguf_get_val_f32(f.g, id);
    return true;
}

// An F32 tensor of ne0 x ne1 values copied out; a missing, mistyped or misshapen tensor
// prints its line and fails.
bool copy_tensor(const gguf_file & f, const std::string & path, const std::string & name, int64_t ne0, int64_t ne1,
                 std::vector<float> & out) {
    const ggml_tensor * t = ggml_get_tensor(f.data, name.c_str());
    if (!t) {
        std::fprintf(stderr, "voice_encoder_load: missing expected tensor '%s' in %s\n", name.c_str(), path.c_str());
        return false;
    }
    // ggml puts the row length in ne[0], so a matrix of R rows by C columns is asked for as ne0 =
    // C, ne1 = R. One-dimensional tensors pass ne1 = 1, because ggml fills unused dimensions with
    // 1.
    if (t->type != GGML_TYPE_F32 || t->ne[0] != ne0 || t->ne[1] != ne1 || t->ne[2] != 1 || t->ne[3] != 1) {
        std::fprintf(stderr, "voice_encoder_load: tensor '%s' in %s must be F32 [%lld, %lld]\n", name.c_str(),
                     path.c_str(), (long long)ne0, (long long)ne1);
        return false;
    }
    out.resize(size_t(ggml_nelements(t)));
    // A stream with a failure flag set ignores seekg, so the flags are reset before each tensor.
    f.file.clear();
    // Tensor offsets in a GGUF count from the start of the data section, so the section's own
    // offset is added to get a file position.
    f.file.seekg(std::streamoff(gguf_get_data_offset(f.g) + gguf_get_tensor_offset(f.g, gguf_find_tensor(f.g, name.c_str()))));
    f.file.read(reinterpret_cast<char *>(out.data()), std::streamsize(ggml_nbytes(t)));
    if (!f.file) {
        std::fprintf(stderr, "voice_encoder_load: cannot read tensor '%s' from %s\n", name.c_str(), path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Fills `w` as it goes, so after a false return it can hold a mix of old and new values and must
// not be used. Keys missing from the file keep the values `w` had on entry, apart from
// embedding_size.
bool voice_encoder_load(const std::string & path, voice_encoder_weights & w) {
    gguf_file f(path);
    if (!f.g) {
        std::fprintf(stderr, "voice_encoder_load: failed to open %s\n", path.c_str());
        return false;
    }
    // This key marks whether the file has a VoiceEncoder at all; its absence is an ordinary
    // outcome, hence no message.
    if (gguf_find_key(f.g, "voice_encoder.hidden_size") < 0) return false;
    bool ok = read_u32(f, "voice_encoder.hidden_size", w.hidden_size);
    // The embedding size falls back to the hidden size just read, so this must stand between the
    // two reads.
    w.embedding_size = w.hidden_size;
    // The read stands before `&& ok` so that it still runs after an earlier failure, and one load
    // reports every bad key.
    ok = read_u32(f, "voice_encoder.num_layers", w.num_layers) && ok;
    ok = read_u32(f, "voice_encoder.n_mels", w.n_mels) && ok;
    ok = read_u32(f, "voice_encoder.embedding_size", w.embedding_size) && ok;
    ok = read_u32(f, "voice_encoder.partial_frames", w.partial_frames) && ok;
    ok = read_f32(f, "voice_encoder.overlap", w.overlap) && ok;
    ok = read_f32(f, "voice_encoder.rate", w.rate) && ok;
    ok = read_f32(f, "voice_encoder.min_coverage", w.min_coverage) && ok;
    if (!ok) return false;
    // The mel front end always gives 40 bands; sizes of 0 would make an empty graph.
    if (w.n_mels != 40 || w.hidden_size < 1 || w.embedding_size < 1 || w.num_layers < 1 || w.partial_frames < 1 ||
        !std::isfinite(w.rate) || !std::isfinite(w.overlap) || !std::isfinite(w.min_coverage)) {
        std::fprintf(stderr, "voice_encoder_load: unsupported sizes in %s\n", path.c_str());
        return false;
    }
    // Each layer stores its four gates stacked, so its weight matrices have 4H rows and its biases
    // 4H values.
    const int64_t H = w.hidden_size, G = 4 * H;
    // Clearing first drops tensors left over from an earlier load into the same object.
    w.layers.clear();
    w.layers.resize(size_t(w.num_layers));
    for (int l = 0; l < w.num_layers; ++l) {
        voice_encoder_lstm_layer & L = w.layers[size_t(l)];
        L.hidden_size = w.hidden_size;
        // The first layer reads mel bands; each later one reads the hidden state of the layer
        // under it.
        L.input_size = l == 0 ? w.n_mels : w.hidden_size;
        const std::string p = "voice_encoder/lstm/";
        const std::string s = "_l" + std::to_string(l);
        if (!copy_tensor(f, path, p + "weight_ih" + s, L.input_size, G, L.weight_ih) ||
            !copy_tensor(f, path, p + "weight_hh" + s, H, G, L.weight_hh) ||
            !copy_tensor(f, path, p + "bias_ih" + s, G, 1, L.bias_ih) ||
            !copy_tensor(f, path, p + "bias_hh" + s, G, 1, L.bias_hh))
            return false;
    }
    return copy_tensor(f, path, "voice_encoder/proj/weight", H, w.embedding_size, w.proj_weight) &&
           copy_tensor(f, path, "voice_encoder/proj/bias", w.embedding_size, 1, w.proj_bias) &&
           copy_tensor(f, path, "voice_encoder/mel_fb", 201, 40, w.mel_fb);
}

voice_encoder_partials voice_encoder_plan(int64_t n_frames, const voice_encoder_weights & w) {
    const int64_t P = w.partial_frames;
    double s = w.rate > 0.0f ? std::round(double(P) / double(w.rate) / double(P))
                             : std::round((1.0 - double(w.overlap)) * double(P));
    if (!(s >= 2.0)) s = 1.0;  // also catches NaN
    // A step longer than a partial would leave frames between partials that no partial covers.
    s = std::min(s, double(P));
    voice_encoder_partials r;
    r.step = int32_t(s);
    // The clamp handles a mel shorter than one partial; n is then 0 and is raised to 1 below, so
    // even a very short sample yields one zero-padded partial.
    const int64_t v = std::max<int64_t>(n_frames - P + r.step, 0);
    int64_t n = v / r.step;
    const int64_t rem = v - n * r.step;
    if (n == 0 || double(rem + P - r.step) / double(P) >= double(w.min_coverage)) ++n;
    r.count = int32_t(n);
    r.frames = P + int64_t(r.step) * (n - 1);
    return r;
}

namespace {

// What one embedding call owns on the ggml side. The four vectors are indexed by layer, and
// `own_backend` records whether the backend was made here or belongs to the caller.
struct ve_graph {
    ggml_backend_t backend = nullptr;
    bool own_backend = false;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_gallocr_t galloc = nullptr;
    std::vector<ggml_tensor *> w_ih, w_hh, b_ih, b_hh;
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_b = nullptr;
};

// Works on a partly built graph, since each member is tested first. Buffers go before the backend
// that allocated them, and the final reset leaves nothing to free twice.
void ve_graph_free(ve_graph & g) {
    if (g.galloc) ggml_gallocr_free(g.galloc);
    if (g.wbuf) ggml_backend_buffer_free(g.wbuf);
    if (g.wctx) ggml_free(g.wctx);
    if (g.own_backend && g.backend) ggml_backend_free(g.backend);
    g = ve_graph{};
}

// Compares byte sizes before copying, so a vector that does not match the declared layer sizes
// fails here and is not read past its end.
bool upload(ggml_tensor * t, const std::vector<float> & v) {
    if (ggml_nbytes(t) != v.size() * sizeof(float)) {
        std::fprintf(stderr, "voice_encoder: size mismatch for %s: expected %zu, got %zu\n", ggml_get_name(t),
                     ggml_nbytes(t), v.size() * sizeof(float));
        return false;
    }
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    return true;
}

bool upload_weights(const voice_encoder_weights & w, ve_graph & g) {
    const int64_t H = w.hidden_size, E = w.embedding_size;
    // The context holds descriptions only: four tensors a layer and two for the projection, with
    // some slots to spare.
    ggml_init_params p = {ggml_tensor_overhead() * size_t(4 * w.num_layers + 10), nullptr, true};
    g.wctx = ggml_init(p);
    if (!g.wctx) {
        std::fprintf(stderr, "voice_encoder: ggml_init for weights failed\n");
        return false;
    }
    auto named = [](ggml_tensor * t, const std::string & n) {
        ggml_set_name(t, n.c_str());
        return t;
    };
    for (int l = 0; l < w.num_layers; ++l) {
        const std::string pre = "ve/l" + std::to_string(l) + "/";
        const int64_t in = w.layers[size_t(l)].input_size;
        g.w_ih.push_back(named(ggml_new_tensor_2d(g.wctx, GGML_TYPE_F32, in, 4 * H), pre + "w_ih"));
        g.w_hh.push_back(named(ggml_new_tensor_2d(g.wctx, GGML_TYPE_F32, H, 4 * H), pre + "w_hh"));
        g.b_ih.push_back(named(ggml_new_tensor_1d(g.wctx, GGML_TYPE_F32, 4 * H), pre + "b_ih"));
        g.b_hh.push_back(named(ggml_new_tensor_1d(g.wctx, GGML_TYPE_F32, 4 * H), pre + "b_hh"));
    }
    g.proj_w = named(ggml_new_tensor_2d(g.wctx, GGML_TYPE_F32, H, E), "ve/proj_w");
    g.proj_b = named(ggml_new_tensor_1d(g.wctx, GGML_TYPE_F32, E), "ve/proj_b");
    // Allocates one backend buffer for every tensor created so far in the context, so it has to
    // follow the last ggml_new_tensor call and precede the first upload.
    g.wbuf = ggml_backend_alloc_ctx_tensors(g.wctx, g.backend);
    if (!g.wbuf) {
        std::fprintf(stderr, "voice_encoder: backend weight alloc failed\n");
        return false;
    }
    for (int l = 0; l < w.num_layers; ++l) {
        const voice_encoder_lstm_layer & L = w.layers[size_t(l)];
        if (!upload(g.w_ih[size_t(l)], L.weight_ih) || !upload(g.w_hh[size_t(l)], L.weight_hh) ||
            !upload(g.b_ih[size_t(l)], L.bias_ih) || !upload(g.b_hh[size_t(l)], L.bias_hh))
            return false;
    }
    return upload(g.proj_w, w.proj_weight) && upload(g.proj_b, w.proj_bias);
}

// One batch of n partials (n_mels x partial_frames x n values) through the LSTM and the
// projection: E x n rectified values.
bool run_batch(const voice_encoder_weights & w, ve_graph & g, const std::vector<float> & x, int64_t n,
               std::vector<float> & emb) {
    // Holds tensor and graph descriptions, not values, and keeps its capacity from batch to batch.
    static std::vector<uint8_t> buf;
    const int64_t H = w.hidden_size, E = w.embedding_size, P = w.partial_frames;
    // An upper bound on graph size. One time step of one layer creates at most 16 tensors, so 32
    // leaves a twofold margin; 160 frames and 3 layers give 160 x 3 x 32 + 256 = 15616.
    const size_t D = size_t(P) * size_t(w.num_layers) * 32 + 256;
    buf.resize(ggml_tensor_overhead() * D + ggml_graph_overhead_custom(D, false));
    ggml_context * ctx = ggml_init({buf.size(), buf.data(), true});
    if (!ctx) return false;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, D, false);

    ggml_tensor * in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, w.n_mels, P, n);
    ggml_set_name(in, "x");
    ggml_set_input(in);
    ggml_tensor * h0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n);
    ggml_set_name(h0, "h0");
    ggml_set_input(h0);
    ggml_tensor * c0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n);
    ggml_set_name(c0, "c0");
    ggml_set_input(c0);

    // Layer 0 projects its whole input at once; the layers above take the hidden state of
    // the layer below step by step, which is the same product without a stored sequence.
    ggml_tensor * X0 = ggml_add(ctx, ggml_mul_mat(ctx, g.w_ih[0], in), g.b_ih[0]);  // 4H x P x n
    // While layer l runs, entry t still holds the state of layer l - 1 until step t has used it;
    // only then is it overwritten with this layer's state for the layer above.
    std::vector<ggml_tensor *> below(size_t(P), nullptr);
    ggml_tensor * h = nullptr;
    for (int l = 0; l < w.num_layers; ++l) {
        // Every layer starts from the same zero inputs, so no state passes from one batch or
        // partial to another.
        h = h0;
        ggml_tensor * c = c0;
        for (int64_t t = 0; t < P; ++t) {
            // For layer 0 the view takes column t of every partial: the offset skips t columns and
            // the stride nb[2] jumps from one partial to the next, giving 4H x n without a copy.
            ggml_tensor * xt =
                l == 0 ? ggml_view_2d(ctx, X0, 4 * H, n, X0->nb[2], size_t(t) * X0->nb[1])
                       : ggml_add(ctx, ggml_mul_mat(ctx, g.w_ih[size_t(l)], below[size_t(t)]), g.b_ih[size_t(l)]);
            ggml_tensor * G =
                ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, g.w_hh[size_t(l)], h), g.b_hh[size_t(l)]), xt);
            ggml_tensor * sg = ggml_sigmoid(ctx, G);
            ggml_tensor * th = ggml_tanh(ctx, G);
            // Cuts gate k out of the stack as H x n, keeping the 4H column stride. With H = 256, k
            // = 2 starts 512 floats, or 2048 bytes, into each column.
            auto rows = [&](ggml_tensor * a, int64_t k) { return ggml_view_2d(ctx, a, H, n, a->nb[1], size_t(k * H) * sizeof(float)); };
            // The LSTM update: the forget gate (1) scales the old cell state and the input gate
            // (0) scales the tanh of the candidate (2). The output gate (3) then scales the tanh
            // of the new cell state to give h.
            c = ggml_add(ctx, ggml_mul(ctx, rows(sg, 1), c), ggml_mul(ctx, rows(sg, 0), rows(th, 2)));
            h = ggml_mul(ctx, rows(sg, 3), ggml_tanh(ctx, c));
            below[size_t(t)] = h;
        }
    }
    // After the loops `h` is the top layer's state at the last frame, which is all the projection
    // uses.
    ggml_tensor * out = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, g.proj_w, h), g.proj_b));
    ggml_set_name(out, "emb");
    // Marks the result so that the allocator does not hand its memory to another tensor before it
    // is read back.
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);

    if (!g.galloc) g.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(g.backend));
    if (!ggml_gallocr_reserve(g.galloc, gf) || !ggml_gallocr_alloc_graph(g.galloc, gf)) {
        std::fprintf(stderr, "voice_encoder_embed: gallocr_reserve failed\n");
        ggml_free(ctx);
        return false;
    }
    // Inputs can be filled only now, because the tensors have no memory until the graph is
    // allocated.
    ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in));
    const std::vector<float> zeros(size_t(H * n), 0.0f);
    ggml_backend_tensor_set(h0, zeros.data(), 0, ggml_nbytes(h0));
    ggml_backend_tensor_set(c0, zeros.data(), 0, ggml_nbytes(c0));
    const bool ok = ggml_backend_graph_compute(g.backend, gf) == GGML_STATUS_SUCCESS;
    if (ok) {
        emb.resize(size_t(E * n));
        ggml_backend_tensor_get(out, emb.data(), 0, ggml_nbytes(out));
    }
    ggml_free(ctx);
    return ok;
}

// Scales to unit length unless the norm is (nearly) zero.
void normalise(float * v, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += double(v[i]) * double(v[i]);
    const double norm = std::sqrt(s);
    // A silent or fully rectified vector has norm 0; leaving it as zeros avoids a division that
    // would spread NaN or infinity.
    if (norm > 1e-12) {
        const float k = float(1.0 / norm);
        for (int64_t i = 0; i < n; ++i) v[i] *= k;
    }
}

// Catches weights that were never loaded or only partly. The layer count is checked before
// layers[0] is touched; the lengths of the weight vectors are left to upload.
bool weights_complete(const voice_encoder_weights & w) {
    return !w.mel_fb.empty() && w.layers.size() == size_t(w.num_layers) && w.num_layers > 0 && w.n_mels > 0 &&
           w.hidden_size > 0 && w.embedding_size > 0 && w.partial_frames > 0 &&
           w.layers[0].input_size == w.n_mels;
}

}  // namespace

bool voice_encoder_embed_mel(const std::vector<float> & mel, const voice_encoder_weights & w, ggml_backend_t backend,
                             std::vector<float> & out) {
    if (!weights_complete(w)) {
        std::fprintf(stderr, "voice_encoder_embed: weights are incomplete\n");
        return false;
    }
    if (mel.empty() || mel.size() % size_t(w.n_mels) != 0) {
        std::fprintf(stderr, "voice_encoder_embed: mel extraction failed\n");
        return false;
    }
    const int64_t n_frames = int64_t(mel.size()) / w.n_mels;
    const voice_encoder_partials plan = voice_encoder_plan(n_frames, w);
    const int64_t P = w.partial_frames, M = w.n_mels, E = w.embedding_size;

    ve_graph g;
    g.backend = backend;
    if (!g.backend) {
        g.backend = ggml_backend_cpu_init();
        if (!g.backend) {
            std::fprintf(stderr, "voice_encoder_embed: ggml_backend_cpu_init failed\n");
            return false;
        }
        g.own_backend = true;
        // The graph is thousands of small steps: more threads than the batch's work needs
        // only add synchronisation.
        const int64_t work = int64_t(w.hidden_size) * std::min<int64_t>(plan.count, kVoiceEncoderBatch) / 4096;
        const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
        // With 256 hidden units, a full batch of 64 gives 256 x 64 / 4096 = 4 threads and 10
        // partials give 0, raised to 1. hardware_concurrency may return 0, hence the floor on
        // `hw`, without which the clamp's bounds could cross.
        ggml_backend_cpu_set_n_threads(g.backend, int(std::clamp<int64_t>(work, 1, hw)));
    }
    if (!upload_weights(w, g)) {
        ve_graph_free(g);
        return false;
    }

    std::vector<float> sum(size_t(E), 0.0f), x, emb;
    // 150 partials run as batches of 64, 64 and 22; only the last can be smaller.
    for (int64_t first = 0; first < plan.count; first += kVoiceEncoderBatch) {
        const int64_t n = std::min<int64_t>(kVoiceEncoderBatch, plan.count - first);
        x.assign(size_t(M * P * n), 0.0f);  // frames past the mel's end stay zero
        for (int64_t k = 0; k < n; ++k)
            for (int64_t t = 0; t < P; ++t) {
                // Partial k of this batch starts at (first + k) x step, so neighbours share frames
                // when the step is shorter than a partial.
                const int64_t f = (first + k) * plan.step + t;
                if (f >= n_frames) break;
                std::copy_n(mel.begin() + f * M, M, x.begin() + (k * P + t) * M);
            }
        // A batch reshapes the graph; a fresh allocator sizes its buffer for it.
        if (g.galloc && n != kVoiceEncoderBatch) {
            ggml_gallocr_free(g.galloc);
            g.galloc = nullptr;
        }
        if (!run_batch(w, g, x, n, emb)) {
            ve_graph_free(g);
            return false;
        }
        for (int64_t k = 0; k < n; ++k) {
            float * e = emb.data() + k * E;
            // Each partial is scaled before it is summed, so a partial with large activations
            // counts no more than another.
            normalise(e, E);
            for (int64_t i = 0; i < E; ++i) sum[size_t(i)] += e[i];
        }
    }
    // The plan gives at least one partial, so this never divides by zero.
    const float inv = 1.0f / float(plan.count);
    for (float & v : sum) v *= inv;
    normalise(sum.data(), E);
    // Assigned only after every batch has succeeded, which keeps the caller's vector intact on
    // failure.
    out = std::move(sum);
    ve_graph_free(g);
    return true;
}

bool voice_encoder_embed(const std::vector<float> & pcm, const voice_encoder_weights & w, ggml_backend_t backend,
                         std::vector<float> & out) {
    if (!weights_complete(w)) {
        std::fprintf(stderr, "voice_encoder_embed: weights are incomplete\n");
        return false;
    }
    const size_t n = std::min(pcm.size(), kVoiceEncoderMaxSamples);
    const std::vector<float> mel =
        n == 0 ? std::vector<float>{}
               : mel_extract_16k_40(n == pcm.size() ? pcm : std::vector<float>(pcm.begin(), pcm.begin() + long(n)),
                                    w.mel_fb);
    // Covers both an empty recording and one from which the extractor returned no frames.
    if (mel.empty()) {
        std::fprintf(stderr, "voice_encoder_embed: mel extraction failed\n");
        return false;
    }
    return voice_encoder_embed_mel(mel, w, backend, out);
}
