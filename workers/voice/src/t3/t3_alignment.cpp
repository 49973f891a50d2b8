/*
 * Rebuilds the attention of three chosen heads outside the graph, from the query outputs of a
 * finished step and the keys in the cache. For each head it takes a softmax over every position up
 * to the current one, then averages the weights that fall on the text span. Settings and result
 * both live in the shared hook state. The collector must run after the step is computed and before
 * the next one overwrites the queries.
 */
#include "t3/t3_alignment.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>

namespace zov_uri::chatterbox::detail {

ov_t3_hooks ov_hooks;

std::string ov_align_query_name(int i) { return "ov_q_" + std::to_string(i); }

namespace {

// D floats of one query head of the conditional row (the first), or empty when the tensor
// is not the [D, heads, 1, rows] F32 query the step graph names.
std::vector<float> read_query(const ggml_tensor * q, int head, int d) {
    if (q->type != GGML_TYPE_F32 || q->ne[0] != d || head >= q->ne[1] || !q->buffer) return {};
    std::vector<float> out(static_cast<size_t>(d));
    // The offset skips heads only, so the read stays in the first row, the conditional one.
    ggml_backend_tensor_get(q, out.data(), size_t(head) * q->nb[1], size_t(d) * sizeof(float));
    return out;
}

// P keys of one KV head of the conditional row, as floats; empty for another cache type.
std::vector<float> read_keys(const chatterbox_model & m, int layer, int kv_head, int n_pos) {
    const auto & hp = m.hparams;
    const ggml_tensor * k = m.memory_k;
    if (!k || (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16)) return {};
    // A layer takes two rows of n_kv_head * n_ctx keys, hence the factor 2. No row offset is
    // added, which selects the conditional row. One head's positions lie back to back, so a single
    // read fetches them all.
    const int64_t start = (int64_t(layer) * 2 * hp.n_kv_head * hp.n_ctx + int64_t(kv_head) * hp.n_ctx) * hp.head_dim;
    const size_t count = size_t(n_pos) * size_t(hp.head_dim);
    std::vector<float> out(count);
    if (k->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(k, out.data(), size_t(start) * sizeof(float), count * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> half(count);
        ggml_backend_tensor_get(k, half.data(), size_t(start) * sizeof(ggml_fp16_t), count * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(half.data(), out.data(), int64_t(count));
    }
    return out;
}

}  // namespace

void ov_align_collect(const chatterbox_model & model, ggml_cgraph * graph, int n_past) {
    auto & h = ov_hooks;
    // Cleared first, so that each early return leaves the old row marked as not ready.
    h.row_ready = false;
    const auto & hp = model.hparams;
    // Beyond the published preconditions, the key reads must stay inside the cache.
    if (!(h.text_start < h.text_end) || h.text_start < 0 || h.text_end > n_past + 1) return;
    // The fixed table names layer 13 and head 15, which need at least 14 layers and 16 heads.
    if (hp.n_layer < 14 || hp.n_head < 16 || hp.n_kv_head <= 0 || hp.n_head % hp.n_kv_head != 0) return;
    if (n_past < 0 || n_past + 1 > hp.n_ctx || !graph) return;

    const int d = hp.head_dim;
    const int n_pos = n_past + 1;
    const float scale = 1.0f / std::sqrt(float(d));
    const int text_len = h.text_end - h.text_start;
    std::vector<float> acc(size_t(text_len), 0.0f);
    std::vector<float> e(static_cast<size_t>(n_pos)), w(static_cast<size_t>(n_pos));
    for (int i = 0; i < 3; ++i) {
        const ggml_tensor * qt = ggml_graph_get_tensor(graph, ov_align_query_name(i).c_str());
        if (!qt) return;
        const int head = OV_ALIGN_HEAD[i];
        const std::vector<float> q = read_query(qt, head, d);
        if (q.empty()) return;
        // Several query heads share one KV head. With 16 heads and 4 KV heads, heads 15, 11 and 2
        // use KV heads 3, 2 and 0.
        const int kv_head = head / (hp.n_head / hp.n_kv_head);
        const std::vector<float> keys = read_keys(model, OV_ALIGN_LAYER[i], kv_head, n_pos);
        if (keys.empty()) return;
        float m = -INFINITY;
        for (int p = 0; p < n_pos; ++p) {
            float dot = 0;
            for (int j = 0; j < d; ++j) dot += q[size_t(j)] * keys[size_t(p) * size_t(d) + size_t(j)];
            e[size_t(p)] = dot * scale;
            m = std::max(m, e[size_t(p)]);
        }
        double z = 0;
        for (int p = 0; p < n_pos; ++p) {
            // Subtracting the maximum makes the largest term exp(0) = 1, so the exponential cannot
            // overflow and z is at least 1.
            w[size_t(p)] = std::exp(e[size_t(p)] - m);
            z += double(w[size_t(p)]);
        }
        // z covers all positions, not just the text, so the row sums to the share of attention
        // spent on text and not to 1.
        for (int j = 0; j < text_len; ++j) acc[size_t(j)] += float(double(w[size_t(h.text_start + j)]) / z) / 3.0f;
    }
    h.row = std::move(acc);
    h.row_ready = true;
}

}  // namespace zov_uri::chatterbox::detail
