/*
 * Turns speech token ids into mel-band frames, two frames per token. embed_tokens looks the ids up
 * in a table, and run_flow_encoder takes that flat result through an input layer, a short
 * lookahead, six attention blocks, a doubling in time, four more blocks and a projection to 80
 * bands. compute_pos_emb supplies the relative-position tables for both frame rates. The width D
 * comes from the embedding table through flow_encoder_width, and the other weights are checked
 * against it. The graph is built anew for each call.
 */
#include "chatterbox_tts/s3gen_flow_encoder.h"

#include "chatterbox_tts/s3gen_graph.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

constexpr int kMel = 80;
const char * const kEmbedding = "flow/input_embedding";

// eps is a parameter because the conformer blocks use 1e-12, while the norms outside them use
// 1e-5.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// b may be null, as for the position projection, which has no bias.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// (D, n) -> (head size, n, heads), contiguous.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t hd, int n) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, kConformerHeads, n), 0, 2, 1, 3));
}

// Convolution over time of a channel-first activation (D, T); the result is time-major (T, D).
ggml_tensor * conv_over_time(ggml_context * ctx, ggml_tensor * h, ggml_tensor * w, ggml_tensor * b, int front, int back) {
    // s3gen_conv1d works on time-major data, hence the transpose. To keep the frame count, front +
    // back must equal the kernel size minus one.
    ggml_tensor * y = ggml_cont(ctx, ggml_transpose(ctx, h));
    y = s3gen_conv1d(ctx, zero_pad_dim0(ctx, y, front, back), w, b, 1, 0, 1);
    return y;
}

}  // namespace

int64_t flow_encoder_width(const model_ctx & model) {
    const ggml_tensor * e = find_tensor(model, kEmbedding);
    const int64_t D = e->ne[0];
    // D must split evenly over the attention heads, so 512 gives 64 values per head. The type and
    // rank checks matter because this width is then imposed on all other encoder weights.
    if (e->type != GGML_TYPE_F32 || ggml_n_dims(e) > 2 || D <= 0 || D % kConformerHeads != 0)
        throw std::runtime_error(std::string("tensor ") + kEmbedding + " has shape " + shape_text(e) + " and type " +
                                 ggml_type_name(e->type) + ", expected float rows of a width divisible by 8");
    return D;
}

conformer_w load_conformer(const model_ctx & m, const std::string & p) {
    const int64_t D = flow_encoder_width(m);
    // The feed-forward width H is the one size taken from the block itself; the attention matrices
    // must be D x D.
    const int64_t H = find_tensor(m, p + "/ff/w1/w")->ne[1];
    conformer_w w{};
    w.norm_mha_w = find_tensor_shaped(m, p + "/norm_mha/w", {D});
    w.norm_mha_b = find_tensor_shaped(m, p + "/norm_mha/b", {D});
    w.norm_ff_w = find_tensor_shaped(m, p + "/norm_ff/w", {D});
    w.norm_ff_b = find_tensor_shaped(m, p + "/norm_ff/b", {D});
    w.q_w = find_tensor_shaped(m, p + "/attn/q/w", {D, D});
    w.q_b = find_tensor_shaped(m, p + "/attn/q/b", {D});
    w.k_w = find_tensor_shaped(m, p + "/attn/k/w", {D, D});
    w.k_b = find_tensor_shaped(m, p + "/attn/k/b", {D});
    w.v_w = find_tensor_shaped(m, p + "/attn/v/w", {D, D});
    w.v_b = find_tensor_shaped(m, p + "/attn/v/b", {D});
    w.o_w = find_tensor_shaped(m, p + "/attn/o/w", {D, D});
    w.o_b = find_tensor_shaped(m, p + "/attn/o/b", {D});
    w.pos_w = find_tensor_shaped(m, p + "/attn/pos/w", {D, D});
    w.pos_bias_u = find_tensor_shaped(m, p + "/attn/pos_bias_u", {D});
    w.pos_bias_v = find_tensor_shaped(m, p + "/attn/pos_bias_v", {D});
    w.ff_w1 = find_tensor_shaped(m, p + "/ff/w1/w", {D, H});
    w.ff_b1 = find_tensor_shaped(m, p + "/ff/w1/b", {H});
    w.ff_w2 = find_tensor_shaped(m, p + "/ff/w2/w", {H, D});
    w.ff_b2 = find_tensor_shaped(m, p + "/ff/w2/b", {D});
    return w;
}

// Relative-position self-attention followed by a feed-forward step, both pre-norm with a residual
// add. x is (D, n), and pos must hold the 2n - 1 rows that compute_pos_emb writes for the same n.
ggml_tensor * conformer_block(ggml_context * ctx, const conformer_w & w, ggml_tensor * x, ggml_tensor * pos, int n) {
    const int64_t D = x->ne[0], hd = D / kConformerHeads;
    ggml_tensor * y = layer_norm(ctx, x, w.norm_mha_w, w.norm_mha_b, 1e-12f);
    ggml_tensor * q = linear(ctx, y, w.q_w, w.q_b);
    ggml_tensor * k = linear(ctx, y, w.k_w, w.k_b);
    ggml_tensor * v = linear(ctx, y, w.v_w, w.v_b);
    ggml_tensor * p = linear(ctx, pos, w.pos_w, nullptr);  // (D, 2n - 1)

    // The query is used twice: with bias u it is matched against the keys (content), with bias v
    // against the positions (distance). The biases are added before the split, so each head gets
    // its own slice of them.
    ggml_tensor * qu = split_heads(ctx, ggml_add(ctx, q, w.pos_bias_u), hd, n);
    ggml_tensor * qv = split_heads(ctx, ggml_add(ctx, q, w.pos_bias_v), hd, n);
    ggml_tensor * kh = split_heads(ctx, k, hd, n);
    ggml_tensor * ph = split_heads(ctx, p, hd, 2 * n - 1);

    ggml_tensor * ac = ggml_mul_mat(ctx, kh, qu);   // (n keys, n queries, heads)
    ggml_tensor * raw = ggml_mul_mat(ctx, ph, qv);  // (2n - 1 positions, n queries, heads)
    // Relative shift: bd[j, i] = raw[n - 1 + j - i, i], read out of raw with one zero
    // column in front.
    ggml_tensor * padded = zero_pad_dim0(ctx, raw, 1, 0);  // (2n, n, heads)
    // The view starts n floats in and steps 2n - 1 floats per query, one less than the padded row
    // of 2n, so each query reads one place further left. For n = 3, query 2 and key 0 fall on
    // float 3 + 2 * 5 = 13, which is column 1 of row 2, or raw[0, 2]. Row 0 of the position table
    // is distance 2, which is i - j.
    ggml_tensor * bd = ggml_view_3d(ctx, padded, n, n, kConformerHeads, size_t(2 * n - 1) * sizeof(float),
                                    padded->nb[2], size_t(n) * sizeof(float));
    // The strided view is not contiguous, so it is copied before it joins the content scores.
    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, ac, ggml_cont(ctx, bd)), 1.0f / std::sqrt(float(hd)));
    // Normalises over dimension 0, the keys. There is no mask, so each frame draws on earlier and
    // later frames alike.
    scores = ggml_soft_max(ctx, scores);

    // v as (n keys, head size, heads), so the product sums over the keys.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, kConformerHeads, n), 1, 2, 0, 3));
    ggml_tensor * o = ggml_mul_mat(ctx, vt, scores);  // (head size, n, heads)
    // The permute puts the heads of each frame side by side again, so the reshape restores D
    // values per frame.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), D, n);
    x = ggml_add(ctx, x, linear(ctx, o, w.o_w, w.o_b));

    y = layer_norm(ctx, x, w.norm_ff_w, w.norm_ff_b, 1e-12f);
    y = linear(ctx, ggml_silu(ctx, linear(ctx, y, w.ff_w1, w.ff_b1)), w.ff_w2, w.ff_b2);
    return ggml_add(ctx, x, y);
}

// Writes one row per distance, from n - 1 down to -(n - 1). For n = 3 the rows are 2, 1, 0, -1,
// -2. conformer_block's shifted view depends on this descending order.
void compute_pos_emb(std::vector<float> & out, int n, int width) {
    const int half = width / 2;
    out.assign(size_t(2 * n - 1) * size_t(width), 0.0f);
    std::vector<float> f(static_cast<size_t>(half));
    // The frequency falls from 1 towards 1 / 10000; with width 4 the two values are 1 and 0.01.
    for (int k = 0; k < half; ++k) f[size_t(k)] = std::exp((float(2 * k) * 9.2103405f) * (-1.0f / float(width)));
    const auto row = [&](int r, int pos) {
        float * dst = out.data() + size_t(r) * size_t(width);
        for (int k = 0; k < half; ++k) {
            const float a = float(pos) * f[size_t(k)];
            // Sine and cosine alternate within a row here, whereas cfm_time_features puts all the
            // sines first.
            dst[2 * k] = std::sin(a);
            dst[2 * k + 1] = std::cos(a);
        }
    };
    for (int r = 0; r < n; ++r) row(r, n - 1 - r);
    // Starts at 1 because distance 0 was already written, as row n - 1, by the loop above.
    for (int j = 1; j < n; ++j) row(n - 1 + j, -j);
}

std::vector<float> embed_tokens(const model_ctx & model, const std::vector<int32_t> & tokens, bool verbose) {
    const int64_t D = flow_encoder_width(model);
    const std::vector<float> table = tensor_f32(model, kEmbedding);
    const int64_t V = int64_t(table.size()) / D;
    if (verbose) {
        std::fprintf(stderr, "Running input_embedding...\n");
        std::fprintf(stderr, "  emb_w ne=[%lld, %lld]\n", (long long)D, (long long)V);
    }
    // Must come before the lookup: with no rows, the clamp below would produce index -1.
    if (V <= 0) throw std::runtime_error(std::string("tensor ") + kEmbedding + " has no rows");
    std::vector<float> x;
    x.reserve(tokens.size() * size_t(D));
    for (int32_t t : tokens) {
        // Zero and negative ids read row 0 without a message, while ids past the end warn and read
        // the last row. With V = 6561, -1 becomes 0 and 7000 becomes 6560.
        int64_t index = t <= 0 ? 0 : t;
        if (index >= V) {
            std::fprintf(stderr, "warning: token %d out of range (vocab=%d), clamping\n", int(index), int(V));
            index = V - 1;
        }
        x.insert(x.end(), table.begin() + index * D, table.begin() + (index + 1) * D);
    }
    return x;
}

std::vector<float> run_flow_encoder(const model_ctx & m, const std::vector<float> & embedded, int T, bool verbose) {
    if (T < 1) throw std::runtime_error("flow encoder: no tokens");
    const int64_t D = flow_encoder_width(m);
    const auto t0 = std::chrono::steady_clock::now();
    if (verbose) std::fprintf(stderr, "Running encoder (T=%d)...\n", T);
    ggml_tensor * embed_w = find_tensor_shaped(m, "flow/encoder/embed/linear/w", {D, D});
    ggml_tensor * embed_b = find_tensor_shaped(m, "flow/encoder/embed/linear/b", {D});
    ggml_tensor * embed_nw = find_tensor_shaped(m, "flow/encoder/embed/norm/w", {D});
    ggml_tensor * embed_nb = find_tensor_shaped(m, "flow/encoder/embed/norm/b", {D});
    // The kernel sizes 4, 3 and 5 are demanded exactly because the zero padding in the graph below
    // is written for them.
    ggml_tensor * la1_w = find_tensor_shaped(m, "flow/encoder/pre_lookahead/conv1/w", {4, D, D});
    ggml_tensor * la1_b = find_tensor_shaped(m, "flow/encoder/pre_lookahead/conv1/b", {D});
    ggml_tensor * la2_w = find_tensor_shaped(m, "flow/encoder/pre_lookahead/conv2/w", {3, D, D});
    ggml_tensor * la2_b = find_tensor_shaped(m, "flow/encoder/pre_lookahead/conv2/b", {D});
    ggml_tensor * up_w = find_tensor_shaped(m, "flow/encoder/up_layer/conv/w", {5, D, D});
    ggml_tensor * up_b = find_tensor_shaped(m, "flow/encoder/up_layer/conv/b", {D});
    ggml_tensor * up_embed_w = find_tensor_shaped(m, "flow/encoder/up_embed/linear/w", {D, D});
    ggml_tensor * up_embed_b = find_tensor_shaped(m, "flow/encoder/up_embed/linear/b", {D});
    ggml_tensor * up_embed_nw = find_tensor_shaped(m, "flow/encoder/up_embed/norm/w", {D});
    ggml_tensor * up_embed_nb = find_tensor_shaped(m, "flow/encoder/up_embed/norm/b", {D});
    ggml_tensor * after_w = find_tensor_shaped(m, "flow/encoder/after_norm/w", {D});
    ggml_tensor * after_b = find_tensor_shaped(m, "flow/encoder/after_norm/b", {D});
    ggml_tensor * proj_w = find_tensor_shaped(m, "flow/encoder_proj/w", {D, kMel});
    ggml_tensor * proj_b = find_tensor_shaped(m, "flow/encoder_proj/b", {kMel});
    std::vector<conformer_w> blocks, up_blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(load_conformer(m, "flow/encoder/block" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) up_blocks.push_back(load_conformer(m, "flow/encoder/up_block" + std::to_string(i)));

    s3gen_arena arena;
    s3gen_graph g(arena, 64u << 20, 32768);
    ggml_context * ctx = g.ctx();
    const float scale = std::sqrt(float(D));
    ggml_tensor * x = g.input("x_in", D, T);
    ggml_tensor * pos1 = g.input("pos1", D, 2 * T - 1);
    // The second stage runs on 2T frames, so it needs 2 * (2T) - 1 distances.
    ggml_tensor * pos2 = g.input("pos2", D, 4 * T - 1);

    ggml_tensor * h = ggml_scale(ctx, layer_norm(ctx, linear(ctx, x, embed_w, embed_b), embed_nw, embed_nb, 1e-5f), scale);
    // Three zeros behind and none in front let frame t see t to t + 3, while T + 3 inputs under a
    // kernel of 4 still give T outputs.
    ggml_tensor * y1 = ggml_leaky_relu(ctx, conv_over_time(ctx, h, la1_w, la1_b, 0, 3), 0.01f, false);
    // y1 is already time-major, so it is padded directly. Both zeros go in front, so this step
    // adds no further lookahead.
    ggml_tensor * y2 = s3gen_conv1d(ctx, zero_pad_dim0(ctx, y1, 2, 0), la2_w, la2_b, 1, 0, 1);
    h = ggml_add(ctx, h, ggml_cont(ctx, ggml_transpose(ctx, y2)));
    for (const conformer_w & b : blocks) h = conformer_block(ctx, b, h, pos1, T);

    // Nearest-neighbour x2 along time: each frame twice, then the causal kernel-5 convolution.
    ggml_tensor * u = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), 1, T, D);
    // Joining u to itself along the leading dimension of size 1 puts the two copies of each frame
    // next to each other, so a, b becomes a, a, b, b. Joining along time would give a, b, a, b.
    ggml_tensor * u2 = ggml_reshape_2d(ctx, ggml_concat(ctx, u, u, 0), 2 * T, D);
    ggml_tensor * u3 = s3gen_conv1d(ctx, zero_pad_dim0(ctx, u2, 4, 0), up_w, up_b, 1, 0, 1);
    h = ggml_cont(ctx, ggml_transpose(ctx, u3));
    h = ggml_scale(ctx, layer_norm(ctx, linear(ctx, h, up_embed_w, up_embed_b), up_embed_nw, up_embed_nb, 1e-5f), scale);
    for (const conformer_w & b : up_blocks) h = conformer_block(ctx, b, h, pos2, 2 * T);
    h = layer_norm(ctx, h, after_w, after_b, 1e-5f);
    // The result is (80, 2T), with the 80 values of a frame together. cfm_estimator_run takes mu
    // the other way round, as 80 runs of T values.
    g.output(linear(ctx, h, proj_w, proj_b), "mu");

    g.allocate(m);
    g.set("x_in", embedded);
    std::vector<float> pe;
    compute_pos_emb(pe, T, int(D));
    g.set("pos1", pe);
    // The buffer is refilled for the doubled frame count; compute_pos_emb resizes it and
    // overwrites every row.
    compute_pos_emb(pe, 2 * T, int(D));
    g.set("pos2", pe);
    g.compute(m);
    std::vector<float> mu = g.read("mu");
    if (verbose) {
        std::fprintf(stderr, "  [encoder] %.1f ms\n",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::fprintf(stderr, "  encoder output: (%d, 80) = %zu floats\n", 2 * T, mu.size());
    }
    return mu;
}

}  // namespace zov_uri::chatterbox
