#pragma once
// Small pieces that both T3 forward passes share: the per-thread graph scratch, named
// graph inputs, and the id checks that stand before every row lookup.
#include "t3/t3_model.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace zov_uri::chatterbox::detail {

inline constexpr int graph_nodes = 8192;

inline ggml_tensor * named_input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1, const char * name) {
    ggml_tensor * t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A no-allocation context over a builder's per-thread scratch; the graph outlives the
// context object because both live in the scratch bytes.
inline ggml_context * scratch_context(std::vector<uint8_t> & buf) {
    if (buf.empty())
        buf.resize(ggml_graph_overhead_custom(graph_nodes, false) + graph_nodes * ggml_tensor_overhead());
    return ggml_init({buf.size(), buf.data(), true});
}

inline void set_i32(ggml_cgraph * g, const char * name, const std::vector<int32_t> & v) {
    if (ggml_tensor * t = ggml_graph_get_tensor(g, name)) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// ggml stops the whole process on a row lookup or cache view outside its tensor, so a
// request that would need one is refused before the graph is built.
inline bool ids_in_range(const std::vector<int32_t> & ids, int64_t rows) {
    for (int32_t id : ids)
        if (id < 0 || id >= rows) return false;
    return true;
}

// Fills the graph's "kq_mask" input, if it has one, as a causal mask over L positions:
// 0 where the key is at or before the query, minus infinity after it.
inline void set_causal_mask(ggml_cgraph * g, int L) {
    ggml_tensor * t = ggml_graph_get_tensor(g, "kq_mask");
    if (!t) return;
    std::vector<ggml_fp16_t> mask(size_t(L) * size_t(L));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j) mask[size_t(i) * size_t(L) + size_t(j)] = j <= i ? zero : ninf;
    ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

inline std::vector<int32_t> builtin_tokens(const chatterbox_model & m) {
    std::vector<int32_t> v(size_t(ggml_nelements(m.builtin_cond_prompt_speech_tokens)));
    ggml_backend_tensor_get(m.builtin_cond_prompt_speech_tokens, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

}  // namespace zov_uri::chatterbox::detail
