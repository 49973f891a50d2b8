/*
 * Predicts the velocity of a mel state by building ggml graphs and running them. compute_time_mlp
 * turns a scalar time into an embedding, which cfm_estimator_run takes together with the mel
 * state, encoder output, speaker vector and condition. The load functions gather weight pointers
 * and check their shapes, while the functions that take a ggml_context only add nodes to a graph.
 * Activations travel as (time, channels, rows) and are swapped to channel-first wherever a norm,
 * linear layer or attention needs channels in dimension 0. Both graphs are cached, so each run
 * allocates, sets the inputs, computes and reads, in that order.
 */
#include "chatterbox_tts/s3gen_cfm.h"

#include <cmath>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

constexpr int kMel = 80;
constexpr int kTimeFeatures = 320;
// Not recorded in any tensor shape, so load_tfm_stack can only check that the inner width divides
// by it.
constexpr int kAttnHeads = 8;
constexpr int kMidBlocks = 12;

std::string idx(int i) { return std::to_string(i); }

// Width of the estimator (256 in the real model).
int64_t cfm_width(const model_ctx & m) { return find_tensor(m, "cfm/down_blocks/0/0/block1/block/0/weight")->ne[2]; }

// (time, channels, rows) <-> (channels, time, rows)
ggml_tensor * swap01(ggml_context * ctx, ggml_tensor * x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

ggml_tensor * mish(ggml_context * ctx, ggml_tensor * x) { return ggml_mul(ctx, x, ggml_tanh(ctx, ggml_softplus(ctx, x))); }

// Convolution of every row; one row multiplies the unfolded input by the weight, two rows
// the weight by the unfolded input and transpose back.
ggml_tensor * conv_rows(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    const int64_t rows = x->ne[2];
    if (rows == 1) return s3gen_conv1d(ctx, x, w, b, 1, 0, 1);
    ggml_tensor * cols = ggml_im2col(ctx, w, x, 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // (K c_in, T, rows)
    // The kernel is flattened to one column of K * c_in values per output channel, so each result
    // is the dot product of a filter with an unfolded window. ggml_mul_mat repeats the 2-D weight
    // over the rows, and its result is channel-first, hence the swap afterwards.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]), cols);  // (c, T, rows)
    return add_channel_bias(ctx, swap01(ctx, y), b);
}

// ggml_norm works along dimension 0, so x must be channel-first here; a time-major input would be
// normalised over time instead.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// A built graph refers to the weights of one model, so model_id decides whether it can be reused;
// 0 together with a null graph means nothing is built.
struct time_mlp_cache {
    uint64_t model_id = 0;
    std::unique_ptr<s3gen_graph> graph;
    s3gen_arena arena;
};

}  // namespace

int64_t cfm_time_embed_width(const model_ctx & m) { return find_tensor(m, "cfm/time_mlp/linear_2/weight")->ne[1]; }

std::vector<float> cfm_time_features(float t) {
    std::vector<float> f(kTimeFeatures);
    for (int i = 0; i < kTimeFeatures / 2; ++i) {
        // The factor falls geometrically from 1 at i = 0 to about 0.0001 at i = 159. With t = 0.5
        // the angles therefore run from 500 down to about 0.05.
        const float a = (1000.0f * t) * std::exp(float(i) * -0.0579266697f);
        f[size_t(i)] = std::sin(a);
        f[size_t(kTimeFeatures / 2 + i)] = std::cos(a);
    }
    return f;
}

std::vector<float> compute_time_mlp(const model_ctx & m, float t) {
    // One cache per thread, so concurrent callers do not share a graph or its arena and no lock is
    // taken here.
    thread_local time_mlp_cache cache;
    if (!cache.graph || cache.model_id != m.id) {
        // The old graph goes first because the new one is built in the same arena. Clearing the id
        // as well means that a shape error thrown below leaves an empty cache, and the next call
        // builds again.
        cache.graph.reset();
        cache.model_id = 0;
        ggml_tensor * w1 = find_tensor(m, "cfm/time_mlp/linear_1/weight");
        const int64_t H = w1->ne[1], E = cfm_time_embed_width(m);
        // The returned pointer is dropped on purpose: w1 was fetched unchecked to learn H, and
        // this call verifies that it takes kTimeFeatures inputs.
        find_tensor_shaped(m, "cfm/time_mlp/linear_1/weight", {kTimeFeatures, H});
        ggml_tensor * b1 = find_tensor_shaped(m, "cfm/time_mlp/linear_1/bias", {H});
        ggml_tensor * w2 = find_tensor_shaped(m, "cfm/time_mlp/linear_2/weight", {H, E});
        ggml_tensor * b2 = find_tensor_shaped(m, "cfm/time_mlp/linear_2/bias", {E});
        auto g = std::make_unique<s3gen_graph>(cache.arena, 4u << 20, GGML_DEFAULT_GRAPH_SIZE);
        ggml_context * ctx = g->ctx();
        ggml_tensor * x = g->input("x", kTimeFeatures);
        ggml_tensor * h = ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w1, x), b1));
        g->output(ggml_add(ctx, ggml_mul_mat(ctx, w2, h), b2), "out");
        cache.graph = std::move(g);
        cache.model_id = m.id;  // stored only once the build succeeded
    }
    cache.graph->allocate(m);
    cache.graph->set("x", cfm_time_features(t));
    cache.graph->compute(m);
    return cache.graph->read("out");
}

// Only c_in differs between the callers: 4 * 80 for the down block, C for the mid blocks and 2 * C
// for the up block. Everything after the first convolution is C wide.
cfm_resnet_w load_cfm_resnet(const model_ctx & m, const std::string & R, int64_t c_in) {
    const int64_t C = cfm_width(m), E = cfm_time_embed_width(m);
    cfm_resnet_w w{};
    w.b1_conv_w = find_tensor_shaped(m, R + "/block1/block/0/weight", {3, c_in, C});
    w.b1_conv_b = find_tensor_shaped(m, R + "/block1/block/0/bias", {C});
    w.b1_norm_w = find_tensor_shaped(m, R + "/block1/block/2/weight", {C});
    w.b1_norm_b = find_tensor_shaped(m, R + "/block1/block/2/bias", {C});
    w.b2_conv_w = find_tensor_shaped(m, R + "/block2/block/0/weight", {3, C, C});
    w.b2_conv_b = find_tensor_shaped(m, R + "/block2/block/0/bias", {C});
    w.b2_norm_w = find_tensor_shaped(m, R + "/block2/block/2/weight", {C});
    w.b2_norm_b = find_tensor_shaped(m, R + "/block2/block/2/bias", {C});
    w.time_w = find_tensor_shaped(m, R + "/mlp/1/weight", {E, C});
    w.time_b = find_tensor_shaped(m, R + "/mlp/1/bias", {C});
    // A kernel-1 convolution that brings the c_in input channels to C, so the shortcut can be
    // added to the main path.
    w.res_w = find_tensor_shaped(m, R + "/res_conv/weight", {1, c_in, C});
    w.res_b = find_tensor_shaped(m, R + "/res_conv/bias", {C});
    return w;
}

cfm_tfm_stack load_tfm_stack(const model_ctx & m, const std::string & S) {
    const int64_t C = cfm_width(m);
    cfm_tfm_stack stack;
    for (int j = 0; j < 4; ++j) {
        const std::string p = S + "/" + idx(j);
        const int64_t I = find_tensor(m, p + "/attn1/to_q/weight")->ne[1];
        const int64_t F = find_tensor(m, p + "/ff/net/0/proj/weight")->ne[1];
        // Each head gets I / 8 values: 512 gives 64, while 516 leaves a remainder of 4 and is
        // refused. Without this the reshape into heads in apply_tfm_stack could not hold all the
        // values.
        if (I <= 0 || I % kAttnHeads != 0)
            throw std::runtime_error("tensor " + p + "/attn1/to_q/weight has an inner width not divisible by 8");
        basic_tfm_w w{};
        w.norm1_w = find_tensor_shaped(m, p + "/norm1/weight", {C});
        w.norm1_b = find_tensor_shaped(m, p + "/norm1/bias", {C});
        w.q_w = find_tensor_shaped(m, p + "/attn1/to_q/weight", {C, I});
        w.k_w = find_tensor_shaped(m, p + "/attn1/to_k/weight", {C, I});
        w.v_w = find_tensor_shaped(m, p + "/attn1/to_v/weight", {C, I});
        w.out_w = find_tensor_shaped(m, p + "/attn1/to_out/0/weight", {I, C});
        w.out_b = find_tensor_shaped(m, p + "/attn1/to_out/0/bias", {C});
        w.norm3_w = find_tensor_shaped(m, p + "/norm3/weight", {C});
        w.norm3_b = find_tensor_shaped(m, p + "/norm3/bias", {C});
        w.ff1_w = find_tensor_shaped(m, p + "/ff/net/0/proj/weight", {C, F});
        w.ff1_b = find_tensor_shaped(m, p + "/ff/net/0/proj/bias", {F});
        w.ff2_w = find_tensor_shaped(m, p + "/ff/net/2/weight", {F, C});
        w.ff2_b = find_tensor_shaped(m, p + "/ff/net/2/bias", {C});
        stack.push_back(w);
    }
    return stack;
}

ggml_tensor * cfm_causal_k3(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    // Two zeros in front and none behind: T + 2 inputs under a kernel of 3 give T outputs, and
    // output t depends on inputs t - 2 to t only.
    return conv_rows(ctx, zero_pad_dim0(ctx, x, 2, 0), w, b);
}

ggml_tensor * cfm_causal_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b,
                               ggml_tensor * norm_w, ggml_tensor * norm_b) {
    // Swapped to channel-first for the norm, then back to time-major on the next line so blocks
    // can be chained.
    ggml_tensor * y = swap01(ctx, cfm_causal_k3(ctx, x, w, b));
    y = swap01(ctx, layer_norm(ctx, y, norm_w, norm_b));
    return mish(ctx, y);
}

ggml_tensor * cfm_resnet(ggml_context * ctx, const cfm_resnet_w & w, ggml_tensor * x, ggml_tensor * temb) {
    ggml_tensor * h = cfm_causal_block(ctx, x, w.b1_conv_w, w.b1_conv_b, w.b1_norm_w, w.b1_norm_b);
    ggml_tensor * p = ggml_add(ctx, ggml_mul_mat(ctx, w.time_w, mish(ctx, temb)), w.time_b);  // (C, rows)
    // Shaped as (1, C, rows), the projected embedding is broadcast over time: each channel gets
    // one offset for all frames, and each row its own set.
    h = ggml_add(ctx, h, ggml_reshape_3d(ctx, p, 1, p->ne[0], p->ne[1]));
    h = cfm_causal_block(ctx, h, w.b2_conv_w, w.b2_conv_b, w.b2_norm_w, w.b2_norm_b);
    return ggml_add(ctx, h, conv_rows(ctx, x, w.res_w, w.res_b));
}

// Runs pre-norm attention and feed-forward blocks, each with a residual add. The input is swapped
// to channel-first once for the whole stack and swapped back at the end.
ggml_tensor * apply_tfm_stack(ggml_context * ctx, const cfm_tfm_stack & s, ggml_tensor * x, bool f16_kv) {
    const int64_t T = x->ne[0], rows = x->ne[2];
    x = swap01(ctx, x);  // (C, T, rows)
    for (const basic_tfm_w & w : s) {
        const int64_t I = w.q_w->ne[1], hd = I / kAttnHeads;
        ggml_tensor * n = layer_norm(ctx, x, w.norm1_w, w.norm1_b);
        // Captures n by reference, so the query, key and value calls must come before n is
        // reassigned to the feed-forward norm.
        const auto heads = [&](ggml_tensor * proj) {
            ggml_tensor * t = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, proj, n), hd, kAttnHeads, T, rows);
            return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // (hd, T, heads, rows)
        };
        ggml_tensor * q = heads(w.q_w);
        ggml_tensor * k = heads(w.k_w);
        ggml_tensor * v = heads(w.v_w);
        // Only keys and values are converted to half precision; the queries stay as the matrix
        // product left them.
        if (f16_kv) {
            k = ggml_cast(ctx, k, GGML_TYPE_F16);
            v = ggml_cast(ctx, v, GGML_TYPE_F16);
        }
        // No mask is given, so each frame attends to the whole sequence, unlike the causal
        // convolutions around it. Rows lie in the outermost dimension and are attended separately.
        // A head size of 64 gives a scale of 1 / 8.
        ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(float(hd)), 0.0f, 0.0f);
        // ggml_flash_attn_ext returns (hd, heads, T, rows), so the heads of a frame are already
        // adjacent and can be merged without another permute.
        a = ggml_reshape_3d(ctx, a, I, T, rows);
        x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, w.out_w, a), w.out_b));
        n = layer_norm(ctx, x, w.norm3_w, w.norm3_b);
        ggml_tensor * f = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.ff1_w, n), w.ff1_b));
        x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, w.ff2_w, f), w.ff2_b));
    }
    return swap01(ctx, x);
}

namespace {

// Fetches and checks all weights before adding any node, then wires the network: down block,
// twelve mid blocks, up block, final block and projection to 80 bands. T, rows and f16_kv become
// fixed parts of the graph.
void build_estimator(const model_ctx & m, s3gen_graph & g, int rows, int T, bool f16_kv) {
    ggml_context * ctx = g.ctx();
    const int64_t C = cfm_width(m), E = cfm_time_embed_width(m);
    const cfm_resnet_w down = load_cfm_resnet(m, "cfm/down_blocks/0/0", 4 * kMel);
    const cfm_tfm_stack down_tfm = load_tfm_stack(m, "cfm/down_blocks/0/1");
    ggml_tensor * down_w = find_tensor_shaped(m, "cfm/down_blocks/0/2/weight", {3, C, C});
    ggml_tensor * down_b = find_tensor_shaped(m, "cfm/down_blocks/0/2/bias", {C});
    std::vector<cfm_resnet_w> mid;
    std::vector<cfm_tfm_stack> mid_tfm;
    for (int i = 0; i < kMidBlocks; ++i) {
        mid.push_back(load_cfm_resnet(m, "cfm/mid_blocks/" + idx(i) + "/0", C));
        mid_tfm.push_back(load_tfm_stack(m, "cfm/mid_blocks/" + idx(i) + "/1"));
    }
    const cfm_resnet_w up = load_cfm_resnet(m, "cfm/up_blocks/0/0", 2 * C);
    const cfm_tfm_stack up_tfm = load_tfm_stack(m, "cfm/up_blocks/0/1");
    ggml_tensor * up_w = find_tensor_shaped(m, "cfm/up_blocks/0/2/weight", {3, C, C});
    ggml_tensor * up_b = find_tensor_shaped(m, "cfm/up_blocks/0/2/bias", {C});
    ggml_tensor * fin_w = find_tensor_shaped(m, "cfm/final_block/block/0/weight", {3, C, C});
    ggml_tensor * fin_b = find_tensor_shaped(m, "cfm/final_block/block/0/bias", {C});
    ggml_tensor * fin_nw = find_tensor_shaped(m, "cfm/final_block/block/2/weight", {C});
    ggml_tensor * fin_nb = find_tensor_shaped(m, "cfm/final_block/block/2/bias", {C});
    ggml_tensor * proj_w = find_tensor_shaped(m, "cfm/final_proj/weight", {1, C, kMel});
    ggml_tensor * proj_b = find_tensor_shaped(m, "cfm/final_proj/bias", {kMel});

    ggml_tensor * x = g.input("x_in", T, kMel, rows);
    ggml_tensor * mu = g.input("mu_in", T, kMel, rows);
    ggml_tensor * cond = g.input("cond_in", T, kMel, rows);
    ggml_tensor * spks = g.input("spks_in", kMel, rows);
    ggml_tensor * temb = g.input("t_emb", E, rows);
    // The speaker vector has no time axis, so it is repeated to the shape of mu before the
    // channels are joined.
    ggml_tensor * spks_t = ggml_repeat(ctx, ggml_reshape_3d(ctx, spks, 1, kMel, rows), mu);
    // Joins the four 80-band inputs into 320 channels. The order x, mu, speaker, cond is part of
    // what the down block's weights expect; swapping two would still pass every shape check.
    ggml_tensor * h = ggml_concat(ctx, ggml_concat(ctx, ggml_concat(ctx, x, mu, 1), spks_t, 1), cond, 1);

    h = cfm_resnet(ctx, down, h, temb);
    h = apply_tfm_stack(ctx, down_tfm, h, f16_kv);
    // Taken before the next convolution. That convolution keeps the frame count, so the skip can
    // later be joined without resampling.
    ggml_tensor * skip = h;
    h = cfm_causal_k3(ctx, h, down_w, down_b);
    for (int i = 0; i < kMidBlocks; ++i) {
        h = cfm_resnet(ctx, mid[size_t(i)], h, temb);
        h = apply_tfm_stack(ctx, mid_tfm[size_t(i)], h, f16_kv);
    }
    // C + C channels, the 2 * C that the up block was loaded with; a width of 256 gives 512.
    h = ggml_concat(ctx, h, skip, 1);
    h = cfm_resnet(ctx, up, h, temb);
    h = apply_tfm_stack(ctx, up_tfm, h, f16_kv);
    h = cfm_causal_k3(ctx, h, up_w, up_b);
    h = cfm_causal_block(ctx, h, fin_w, fin_b, fin_nw, fin_nb);
    g.output(conv_rows(ctx, h, proj_w, proj_b), "out");
    // Allocating here leaves a new graph ready for its inputs, which is why cfm_estimator_run
    // calls allocate itself only when it reuses one.
    g.allocate(m);
}

}  // namespace

std::vector<float> cfm_estimator_run(const model_ctx & m, cfm_estimator_cache & cache, int rows,
                                     const std::vector<float> & x, const std::vector<float> & mu,
                                     const std::vector<float> & t_emb, const std::vector<float> & spks,
                                     const std::vector<float> & cond, int T, bool f16_kv) {
    if (T < 2) throw std::runtime_error("cfm estimator: needs at least 2 frames, got " + std::to_string(T));
    if (rows != 1 && rows != 2) throw std::runtime_error("cfm estimator: 1 or 2 rows");
    const bool batched = rows == 2;
    // Tensor dimensions are fixed at build time, so a change from 2 rows to 1 at the same T also
    // rebuilds. The model and f16_kv are built in too, so a cache belongs to one model and one
    // f16_kv setting.
    if (!cache.graph || cache.t_mu != T || cache.batched != batched) {
        // Same order as in compute_time_mlp: the arena is freed of the old graph, and t_mu and
        // batched describe the new one only after build_estimator has returned.
        cache.graph.reset();
        cache.t_mu = -1;
        auto g = std::make_unique<s3gen_graph>(cache.arena, 64u << 20, 65536);
        build_estimator(m, *g, rows, T, f16_kv);
        cache.graph = std::move(g);
        cache.t_mu = T;
        cache.batched = batched;
    } else {
        cache.graph->allocate(m);
    }
    s3gen_graph & g = *cache.graph;
    g.set("x_in", x);
    g.set("mu_in", mu);
    g.set("cond_in", cond);
    g.set("spks_in", spks);
    g.set("t_emb", t_emb);
    g.compute(m);
    return g.read("out");
}

std::vector<float> cfm_estimator_forward(const model_ctx & m, cfm_estimator_cache & cache, const std::vector<float> & x,
                                         const std::vector<float> & mu, const std::vector<float> & t_emb,
                                         const std::vector<float> & spks, const std::vector<float> & cond, int T,
                                         bool f16_kv) {
    return cfm_estimator_run(m, cache, 1, x, mu, t_emb, spks, cond, T, f16_kv);
}

}  // namespace zov_uri::chatterbox
