/*
 * Builds and runs the graphs that turn text and speech tokens into logits for a conditional and an
 * unconditional guidance row. The prompt is evaluated once per row, each pass filling its own half
 * of every layer's KV cache. After that, each step feeds one token to both rows in a single graph.
 * Calls depend on order: the prompt passes come first and report n_past, and each step writes at
 * the n_past it is given, which must follow the last filled position. The step graph is kept in
 * the model and rebuilt only when its shape or the alignment setting changes.
 */
#include "t3/t3_graph.h"

#include "t3/t3_alignment.h"
#include "t3/t3_graph_inputs.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace zov_uri::chatterbox {

namespace detail {

// The kept step graph: its metadata, allocator and the inputs set before every step.
struct step_graph_cache {
    // Backing memory of the graph and its tensor headers. The graph and the input pointers below
    // point into it, so it must not be resized while they are in use.
    std::vector<uint8_t> meta;
    // Owned here and kept when the graph is dropped, so that a rebuild can use its buffer again.
    ggml_gallocr_t alloc = nullptr;
    ggml_cgraph * graph = nullptr;
    // The cache length and alignment setting the graph was built for; a step compares them to
    // decide whether it can be used again.
    int n_kv = 0;
    bool align = false;
    ggml_tensor *token = nullptr, *speech_pos = nullptr, *pos = nullptr, *slot = nullptr, *mask = nullptr,
                *logits = nullptr;
    // Kept between steps only to save an allocation per token.
    std::vector<ggml_fp16_t> mask_values;

    step_graph_cache() = default;
    // A copy would free the same allocator twice.
    step_graph_cache(const step_graph_cache &) = delete;
    step_graph_cache & operator=(const step_graph_cache &) = delete;
    ~step_graph_cache() {
        if (alloc) ggml_gallocr_free(alloc);
    }
};

// Rounds n_past + 1, the positions a step needs, up to a whole bucket. If the bucket were 64,
// n_past 63 would give 64 and n_past 64 would give 128. The cap at n_ctx still leaves room for the
// step's own position, since callers check that n_past + 1 fits.
int step_kv_length(const chatterbox_hparams & hp, int n_past) {
    const int rounded = (n_past + step_kv_bucket) / step_kv_bucket * step_kv_bucket;
    return std::min(rounded, hp.n_ctx);
}

void drop_step_graph(const chatterbox_model & model) {
    // Only the graph pointer is cleared. The next step sees it null and builds again in the same
    // memory.
    if (model.step_graphs) model.step_graphs->graph = nullptr;
}

}  // namespace detail

namespace {

using namespace detail;

// Counted in elements, not bytes. The factor 2 stands for the conditional and unconditional rows,
// which lie one after the other within a layer.
int64_t layer_block_start(const chatterbox_hparams & hp, int layer) {
    return int64_t(layer) * 2 * hp.n_kv_head * hp.n_ctx * hp.head_dim;
}

// Logits of `count` columns of x from `first` on, one column of logits each.
ggml_tensor * head_logits(ggml_context * ctx, const chatterbox_model & m, ggml_tensor * x, int first, int count = 1) {
    ggml_tensor * y = ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hparams.norm_eps), m.norm_g);
    ggml_tensor * cols = ggml_view_2d(ctx, y, y->ne[0], count, y->nb[1], size_t(first) * y->nb[1]);
    // Only the chosen columns reach the output matrix: the last one for a prompt, both rows for a
    // step. This avoids logits over the whole vocabulary for positions nobody samples from.
    ggml_tensor * logits = ggml_mul_mat(ctx, m.speech_head, cols);
    ggml_set_name(logits, "logits");
    // Marked as output so that the allocator does not hand its memory to another node before it is
    // read.
    ggml_set_output(logits);
    return logits;
}

std::vector<int32_t> iota_i32(int n, int first = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = first + i;
    return v;
}

// The graph must be allocated and its inputs set beforehand. The result is copied out, so the
// graph's memory may be used again afterwards. When the computation fails, logits keeps its old
// content.
bool compute(const chatterbox_model & m, ggml_cgraph * g, int n_threads, std::vector<float> & logits) {
    ggml_backend_cpu_set_n_threads(m.backend, n_threads);
    if (ggml_backend_graph_compute(m.backend, g) != GGML_STATUS_SUCCESS) return false;
    ggml_tensor * out = ggml_graph_get_tensor(g, "logits");
    logits.resize(size_t(ggml_nelements(out)));
    ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
    return true;
}

ggml_cgraph * build_prompt_graph_mtl(const chatterbox_model & m, int n_text, bool is_uncond) {
    // The graph is returned after its context has been freed, so its metadata has to outlive the
    // context. Building the next prompt graph on this thread may overwrite it, which is why a pass
    // finishes with one graph before the next is built.
    static thread_local std::vector<uint8_t> buf;
    ggml_context * ctx = scratch_context(buf);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, graph_nodes, false);
    const auto & hp = m.hparams;
    const int L = prompt_length_mtl(hp, n_text);

    ggml_tensor * text_tokens = named_input(ctx, GGML_TYPE_I32, n_text, 0, "text_tokens");
    ggml_tensor * speech_bos = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_bos");
    ggml_tensor * pos_ids = named_input(ctx, GGML_TYPE_I32, L, 0, "pos_ids");
    ggml_tensor * text_pos_ids = named_input(ctx, GGML_TYPE_I32, n_text, 0, "text_pos_ids");
    ggml_tensor * speech_pos0 = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_pos0");
    ggml_tensor * exaggeration = named_input(ctx, GGML_TYPE_F32, 1, 1, "exaggeration");
    ggml_tensor * mask = named_input(ctx, GGML_TYPE_F16, L, L, "kq_mask");

    ggml_tensor * cond = build_cond_emb(ctx, m, exaggeration);
    ggml_tensor * t = ggml_get_rows(ctx, m.text_pos_emb, text_pos_ids);
    // The unconditional row keeps the text positions but not the text itself. Its length therefore
    // equals that of the conditional row, and both share one n_past.
    if (!is_uncond) t = ggml_add(ctx, t, ggml_get_rows(ctx, m.text_emb, text_tokens));
    ggml_tensor * s = ggml_add(ctx, ggml_get_rows(ctx, m.speech_emb, speech_bos), ggml_get_rows(ctx, m.speech_pos_emb, speech_pos0));
    // Order along the sequence: conditioning, text, then the start token twice, both times at
    // speech position 0. prompt_length_mtl must count the same columns.
    ggml_tensor * x = ggml_concat(ctx, ggml_concat(ctx, ggml_concat(ctx, cond, t, 1), s, 1), s, 1);

    // Skips one full row of the layer, so this pass leaves the keys and values of the conditional
    // pass untouched.
    const int64_t row_offset = is_uncond ? int64_t(hp.n_kv_head) * hp.n_ctx * hp.head_dim : 0;
    for (int l = 0; l < hp.n_layer; ++l)
        x = build_llama_block(ctx, g, m, l, x, 0, L, 1, row_offset, m.memory_k, m.memory_v, pos_ids, mask);
    // The last column predicts the first speech token. Expanding it also pulls in the remaining
    // nodes of the graph.
    ggml_build_forward_expand(g, head_logits(ctx, m, x, L - 1));
    ggml_free(ctx);
    return g;
}

// Both guidance rows in one graph: the same token enters as two columns, each attending
// over its own row of the cache; logits column 0 is the conditional row. The graph reads
// n_kv cache positions under a mask and writes its keys and values at the position in
// "kv_slot", so one graph serves every step whose position falls in its bucket.
bool build_step_graph_mtl(const chatterbox_model & m, step_graph_cache & c, int n_kv, bool align) {
    // Cleared before anything else, so a failure on the way leaves no half-built graph that a
    // later step would take as ready.
    c.graph = nullptr;
    // Sized once from constants, so later builds reuse the same memory without moving it.
    if (c.meta.empty())
        c.meta.resize(ggml_graph_overhead_custom(graph_nodes, false) + graph_nodes * ggml_tensor_overhead());
    ggml_context * ctx = ggml_init({c.meta.size(), c.meta.data(), true});
    if (!ctx) return false;
    ggml_cgraph * g = ggml_new_graph_custom(ctx, graph_nodes, false);
    const auto & hp = m.hparams;
    c.token = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_token");
    c.speech_pos = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_pos");
    c.pos = named_input(ctx, GGML_TYPE_I32, 1, 0, "pos_ids");
    c.slot = named_input(ctx, GGML_TYPE_I64, 1, 0, "kv_slot");
    // One mask row serves both guidance rows, since they have always filled the same positions.
    c.mask = named_input(ctx, GGML_TYPE_F16, n_kv, 1, "kq_mask");
    ggml_tensor * x =
        ggml_add(ctx, ggml_get_rows(ctx, m.speech_emb, c.token), ggml_get_rows(ctx, m.speech_pos_emb, c.speech_pos));
    // Both columns start out equal. They diverge in the blocks, where each attends to its own
    // cache row.
    x = ggml_concat(ctx, x, x, 1);
    for (int l = 0; l < hp.n_layer; ++l)
        x = build_block(ctx, g, m, l, x, 1, 2, 0, m.memory_k, m.memory_v, c.pos, c.mask, {0, c.slot, n_kv});
    c.logits = head_logits(ctx, m, x, 0, 2);
    ggml_build_forward_expand(g, c.logits);
    // The context does not own c.meta, so freeing it leaves the graph and the input pointers
    // valid.
    ggml_free(ctx);
    if (!c.alloc) c.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
    // A graph of the same nodes may keep other tensors alive (the alignment hook's queries):
    // the allocator plans every new graph afresh rather than reuse the last graph's plan.
    if (!c.alloc || !ggml_gallocr_reserve(c.alloc, g) || !ggml_gallocr_alloc_graph(c.alloc, g)) return false;
    // Set last, once the graph has memory; a non-null pointer means it is ready to run.
    c.graph = g;
    c.n_kv = n_kv;
    c.align = align;
    return true;
}

}  // namespace

namespace detail {

// Adds one transformer layer to the graph and returns x in its old shape, with T * R columns.
// Besides the result it expands the cache writes into the graph, since no result node depends on
// them and they would otherwise be left out. kv_offset is counted in elements from the start of
// the layer.
ggml_tensor * build_block(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & m, int layer,
                          ggml_tensor * x, int n_tokens, int n_rows, int64_t kv_offset, ggml_tensor * k_cache,
                          ggml_tensor * v_cache, ggml_tensor * positions, ggml_tensor * mask, const kv_slot & slot) {
    const auto & hp = m.hparams;
    const auto & w = m.layers_mtl[size_t(layer)];
    const int64_t D = hp.head_dim, H = hp.n_head, K = hp.n_kv_head, T = n_tokens, R = n_rows;
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.norm_eps), w.ln_attn_g);
    // Rotation expects the token index in dimension 2, so it comes before the permutes. All rows
    // share the same T positions.
    auto rope = [&](ggml_tensor * t) {
        return ggml_rope_ext(ctx, t, positions, m.rope_freq_factors, int(D), GGML_ROPE_TYPE_NEOX,
                             hp.rope_original_max_position, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // q [D, H, T, R] and k, v [D, K, T, R]; `named_q` is the tensor whose first H heads are
    // the rotated queries, which the alignment hook reads.
    ggml_tensor *q, *k, *v, *named_q;
    if (w.wqkv) {
        // One product for the three; the rotation runs once over the query and key heads.
        ggml_tensor * qkv = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, w.wqkv, h), D, H + 2 * K, T, R);
        // The heads of the joint product are ordered queries, keys, values. With H = 16 and K = 4
        // the queries are heads 0 to 15, the keys 16 to 19 and the values 20 to 23. Queries and
        // keys are neighbours, so one view covers both, while the values stay unrotated.
        ggml_tensor * qk = rope(ggml_view_4d(ctx, qkv, D, H + K, T, R, qkv->nb[1], qkv->nb[2], qkv->nb[3], 0));
        q = ggml_view_4d(ctx, qk, D, H, T, R, qk->nb[1], qk->nb[2], qk->nb[3], 0);
        k = ggml_view_4d(ctx, qk, D, K, T, R, qk->nb[1], qk->nb[2], qk->nb[3], size_t(H) * qk->nb[1]);
        v = ggml_view_4d(ctx, qkv, D, K, T, R, qkv->nb[1], qkv->nb[2], qkv->nb[3], size_t(H + K) * qkv->nb[1]);
        named_q = qk;
    } else {
        q = rope(ggml_reshape_4d(ctx, ggml_mul_mat(ctx, w.wq, h), D, H, T, R));
        k = rope(ggml_reshape_4d(ctx, ggml_mul_mat(ctx, w.wk, h), D, K, T, R));
        v = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, w.wv, h), D, K, T, R);
        named_q = q;
    }
    // T is 1 only in step graphs, as a prompt has at least four columns. The flag is read while
    // building, so changing it takes effect only through a new graph.
    if (T == 1 && ov_hooks.align) {
        for (int i = 0; i < 3; ++i) {
            if (OV_ALIGN_LAYER[i] != layer) continue;
            ggml_set_name(named_q, ov_align_query_name(i).c_str());
            // Without this the allocator could reuse the query's memory before the collector reads
            // it.
            ggml_set_output(named_q);
        }
    }
    // Permuted views: the cache writes and the attention read them in place.
    q = ggml_permute(ctx, q, 0, 2, 1, 3);
    // [D, K, T, R] becomes [D, T, K, R], which matches the cache layout, where positions come
    // before heads.
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);

    // The cache holds, per layer, the rows one after another, each [D, n_ctx, K].
    const size_t es = ggml_element_size(k_cache);
    // Byte strides to the next position, head and guidance row. A view with R = 2 and offset 0
    // spans both rows; a prompt pass uses R = 1 and picks its row with kv_offset.
    const size_t nb1 = size_t(D) * es, nb2 = size_t(hp.n_ctx) * nb1, nb3 = size_t(K) * nb2;
    const int64_t block = layer_block_start(hp, layer) + kv_offset;
    // With an index the position is read when the graph runs, which lets one graph serve many
    // steps. Without it, n_past is fixed in the view offset and the graph fits that one position.
    if (slot.index) {
        // Every row and head writes its token at the position the index holds.
        for (ggml_tensor * c : {k_cache, v_cache}) {
            ggml_tensor * dst = ggml_view_4d(ctx, c, D, hp.n_ctx, K, R, nb1, nb2, nb3, size_t(block) * es);
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, c == k_cache ? k : v, slot.index));
        }
    } else {
        const size_t at = size_t(block + int64_t(slot.n_past) * D) * es;
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_4d(ctx, k_cache, D, T, K, R, nb1, nb2, nb3, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_4d(ctx, v_cache, D, T, K, R, nb1, nb2, nb3, at)));
    }
    // These views have no edge to the writes above. The writes run first only because they were
    // expanded into the graph earlier, so that order must stay. The tokens of this pass then find
    // their own keys in the cache.
    ggml_tensor * kall = ggml_view_4d(ctx, k_cache, D, slot.n_kv, K, R, nb1, nb2, nb3, size_t(block) * es);
    ggml_tensor * vall = ggml_view_4d(ctx, v_cache, D, slot.n_kv, K, R, nb1, nb2, nb3, size_t(block) * es);

    ggml_tensor * o = ggml_flash_attn_ext(ctx, q, kall, vall, mask, 1.0f / std::sqrt(float(D)), 0.0f, 0.0f);
    // The attention result is [D, H, T, R], so joining the heads needs no permute. It requires D *
    // H to equal n_embd.
    o = ggml_reshape_2d(ctx, o, hp.n_embd, T * R);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, w.wo, o));

    ggml_tensor * h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.norm_eps), w.ln_mlp_g);
    // The joint matrix yields gate and up halves in one tensor, which ggml_swiglu splits along its
    // first dimension. Models without it multiply by the two matrices separately.
    ggml_tensor * mlp = w.w_gate_up
                            ? ggml_swiglu(ctx, ggml_mul_mat(ctx, w.w_gate_up, h2))
                            : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, w.w_gate, h2), ggml_mul_mat(ctx, w.w_up, h2));
    return ggml_add(ctx, x, ggml_mul_mat(ctx, w.w_down, mlp));
}

}  // namespace detail

int prompt_length_mtl(const chatterbox_hparams & hp, int n_text) {
    // The 3 covers the speaker column and the two start tokens. For 20 text tokens, 32 query
    // tokens and an emotion column the length is 20 + 32 + 1 + 3 = 56.
    return n_text + hp.perceiver_query_tokens + (hp.emotion_adv ? 1 : 0) + 3;
}

// The columns of x1 ask and those of x2 answer. The output has as many columns as x1, to which it
// is added as a residual, so x2 may have any length.
ggml_tensor * build_perceiver_attn(ggml_context * ctx, const perceiver_weights & p, const chatterbox_hparams & hp,
                                   ggml_tensor * x1, ggml_tensor * x2) {
    // heads must divide E, or the reshapes below do not fit.
    const int64_t E = hp.n_embd, heads = hp.perceiver_num_heads, d = E / heads;
    auto norm = [&](ggml_tensor * x) { return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), p.norm_g), p.norm_b); };
    ggml_tensor * a = norm(x1);
    ggml_tensor * b = norm(x2);
    const int64_t mq = x1->ne[1], mk = x2->ne[1];
    ggml_tensor * q = ggml_add(ctx, ggml_mul_mat(ctx, p.to_q_w, a), p.to_q_b);
    ggml_tensor * k = ggml_add(ctx, ggml_mul_mat(ctx, p.to_k_w, b), p.to_k_b);
    ggml_tensor * v = ggml_add(ctx, ggml_mul_mat(ctx, p.to_v_w, b), p.to_v_b);
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, d, heads, mq), 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, k, d, heads, mk), 0, 2, 1, 3));
    v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, d, heads, mk), 0, 2, 1, 3));
    // No mask: each query column sees the whole of x2.
    ggml_tensor * o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(float(d)), 0.0f, 0.0f);
    o = ggml_reshape_2d(ctx, o, E, mq);
    return ggml_add(ctx, x1, ggml_add(ctx, ggml_mul_mat(ctx, p.proj_out_w, o), p.proj_out_b));
}

// Gives the columns that open a prompt: one for the speaker, then the perceiver outputs, then one
// for emotion if the model has it. The speech prompt of cond_prompt_length tokens is thereby
// reduced to perceiver_query_tokens columns.
ggml_tensor * build_cond_emb(ggml_context * ctx, const chatterbox_model & m, ggml_tensor * exaggeration) {
    const auto & hp = m.hparams;
    const int64_t E = hp.n_embd;
    ggml_tensor * spk_in = ggml_reshape_2d(ctx, m.builtin_speaker_emb, ggml_nelements(m.builtin_speaker_emb), 1);
    ggml_tensor * spk = ggml_add(ctx, ggml_mul_mat(ctx, m.cond_spkr_w, spk_in), ggml_reshape_2d(ctx, m.cond_spkr_b, E, 1));
    ggml_tensor * cond_pos = named_input(ctx, GGML_TYPE_I32, hp.cond_prompt_length, 0, "cond_prompt_pos_ids");
    ggml_tensor * ctok = ggml_add(ctx, ggml_get_rows(ctx, m.speech_emb, m.builtin_cond_prompt_speech_tokens),
                                  ggml_get_rows(ctx, m.speech_pos_emb, cond_pos));
    ggml_tensor * q0 = ggml_reshape_2d(ctx, m.perceiver.pre_attention_query, E, hp.perceiver_query_tokens);
    ggml_tensor * p1 = build_perceiver_attn(ctx, m.perceiver, hp, q0, ctok);
    // The same weights run twice: first the learned queries read the speech prompt, then the
    // result attends to itself.
    ggml_tensor * p2 = build_perceiver_attn(ctx, m.perceiver, hp, p1, p1);
    ggml_tensor * out = ggml_concat(ctx, spk, p2, 1);
    // Without emotion_adv the exaggeration input is not connected to the graph, and the prompt
    // pass has to cope with not finding it.
    if (hp.emotion_adv) out = ggml_concat(ctx, out, ggml_mul_mat(ctx, m.emotion_adv_fc_w, exaggeration), 1);
    return out;
}

// Block for a fixed position: the null index selects plain copies at n_past, and attention reads
// everything up to the end of the new tokens.
ggml_tensor * build_llama_block(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & m, int layer,
                                ggml_tensor * x, int n_past, int n_tokens, int n_rows, int64_t kv_offset,
                                ggml_tensor * k_cache, ggml_tensor * v_cache, ggml_tensor * positions,
                                ggml_tensor * mask) {
    return detail::build_block(ctx, graph, m, layer, x, n_tokens, n_rows, kv_offset, k_cache, v_cache, positions, mask,
                               {n_past, nullptr, n_past + n_tokens});
}

bool run_prompt_pass(const chatterbox_model & m, ggml_gallocr_t gallocr, int n_threads,
                     const std::vector<int32_t> & text_tokens, float exaggeration, bool is_uncond,
                     std::vector<float> & logits, int & n_past) {
    const auto & hp = m.hparams;
    const int n_text = int(text_tokens.size());
    const int L = prompt_length_mtl(hp, n_text);
    // Set before the checks, so the caller sees the prompt length even when the pass fails.
    n_past = L;
    // Token ids and positions become row indices into embedding tables and the cache. They are
    // checked here because a bad one would read or write outside those tensors.
    if (n_text < 1 || L > hp.n_ctx || n_text > m.text_pos_emb->ne[1] || !ids_in_range(text_tokens, hp.text_vocab_size) ||
        !ids_in_range({hp.start_speech_token}, hp.speech_vocab_size) || hp.cond_prompt_length > m.speech_pos_emb->ne[1] ||
        !ids_in_range(builtin_tokens(m), hp.speech_vocab_size)) {
        std::fprintf(stderr, "run_prompt_pass: %d text tokens do not fit the model (context %d, text positions %lld)\n",
                     n_text, hp.n_ctx, (long long)m.text_pos_emb->ne[1]);
        return false;
    }
    ggml_cgraph * g = build_prompt_graph_mtl(m, n_text, is_uncond);
    // Inputs have no memory until this succeeds, so setting values has to come after it.
    if (!ggml_gallocr_alloc_graph(gallocr, g)) {
        std::fprintf(stderr, "run_prompt_pass: gallocr_alloc_graph failed (graph topology exceeded reserved budget?)\n");
        return false;
    }
    set_i32(g, "text_tokens", text_tokens);
    set_i32(g, "speech_bos", {hp.start_speech_token});
    set_i32(g, "pos_ids", iota_i32(L));
    set_i32(g, "text_pos_ids", iota_i32(n_text));
    set_i32(g, "speech_pos0", {0});
    set_i32(g, "cond_prompt_pos_ids", iota_i32(hp.cond_prompt_length));
    // The lookup gives null for a model without the emotion column, and the value is then not
    // needed.
    if (ggml_tensor * t = ggml_graph_get_tensor(g, "exaggeration")) ggml_backend_tensor_set(t, &exaggeration, 0, sizeof(float));
    set_causal_mask(g, L);
    return compute(m, g, n_threads, logits);
}

// Evaluates one token for both guidance rows and writes its keys and values at n_past. The
// allocator argument is left unnamed because the step graph has its own.
bool run_step_pass(const chatterbox_model & m, ggml_gallocr_t, int n_threads, int n_past, int32_t token,
                   std::vector<float> & logits_cond, std::vector<float> & logits_uncond) {
    const int o = detail::ov_hooks.speech_pos_offset;
    // The offset turns a cache position into a speech position. With an offset of 55, n_past 56
    // gives speech position 1, following the start token at 0. When it is negative or not below
    // n_past, n_past itself is used.
    const int speech_pos = n_past - (o >= 0 && o < n_past ? o : 0);
    if (n_past < 0 || n_past + 1 > m.hparams.n_ctx || speech_pos >= m.speech_pos_emb->ne[1] ||
        !ids_in_range({token}, m.hparams.speech_vocab_size)) {
        std::fprintf(stderr, "run_step_pass: token %d at n_past=%d is outside the model\n", token, n_past);
        return false;
    }
    if (!m.step_graphs) m.step_graphs = std::make_shared<step_graph_cache>();
    step_graph_cache & c = *m.step_graphs;
    const int n_kv = step_kv_length(m.hparams, n_past);
    const bool align = detail::ov_hooks.align;
    // Most steps within a bucket skip the build. Crossing into the next bucket, switching
    // alignment or starting a new prompt makes a new graph.
    if ((!c.graph || c.n_kv != n_kv || c.align != align) && !build_step_graph_mtl(m, c, n_kv, align)) {
        std::fprintf(stderr, "run_step_pass: gallocr_alloc_graph failed (n_past=%d)\n", n_past);
        return false;
    }
    // The index tensor is 64-bit, unlike the position ids, so n_past needs a wider copy for the
    // byte sizes to match.
    const int64_t slot = n_past;
    ggml_backend_tensor_set(c.token, &token, 0, sizeof token);
    ggml_backend_tensor_set(c.speech_pos, &speech_pos, 0, sizeof speech_pos);
    ggml_backend_tensor_set(c.pos, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(c.slot, &slot, 0, sizeof slot);
    // Positions after this step's own are masked out: they hold nothing of this take.
    c.mask_values.assign(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    // Opens positions 0 to n_past, the current token included. For n_past 70 and n_kv 128 that is
    // 71 zeros, and the remaining 57 entries stay at minus infinity.
    std::fill_n(c.mask_values.begin(), n_past + 1, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(c.mask, c.mask_values.data(), 0, c.mask_values.size() * sizeof(ggml_fp16_t));

    ggml_backend_cpu_set_n_threads(m.backend, n_threads);
    if (ggml_backend_graph_compute(m.backend, c.graph) != GGML_STATUS_SUCCESS) return false;
    // Has to follow the computation: only now do the queries hold this step's values and the cache
    // the key at n_past.
    if (detail::ov_hooks.align) detail::ov_align_collect(m, c.graph, n_past);
    const size_t vocab = size_t(c.logits->ne[0]);
    logits_cond.resize(vocab);
    logits_uncond.resize(vocab);
    ggml_backend_tensor_get(c.logits, logits_cond.data(), 0, vocab * sizeof(float));
    // nb[1] is the size of one logits column, so this reads the second one, the unconditional row.
    ggml_backend_tensor_get(c.logits, logits_uncond.data(), c.logits->nb[1], vocab * sizeof(float));
    return true;
}

bool eval_prompt_mtl(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads,
                     const std::vector<int32_t> & text_tokens, float exaggeration, std::vector<float> & logits_cond,
                     std::vector<float> & logits_uncond, int & n_past) {
    // A prompt starts a take: its steps build their graph anew.
    detail::drop_step_graph(model);
    // Both passes may share the allocator because the first one's logits are copied out before the
    // second graph is allocated. If the first fails the second does not run, and logits_uncond
    // stays as it was. Steps need both, as they read both cache rows.
    return run_prompt_pass(model, gallocr, n_threads, text_tokens, exaggeration, false, logits_cond, n_past) &&
           run_prompt_pass(model, gallocr, n_threads, text_tokens, exaggeration, true, logits_uncond, n_past);
}

bool eval_step_mtl(const chatterbox_model & model, ggml_gallocr_t gallocr, int n_threads, int n_past, int32_t token,
                   std::vector<float> & logits_cond, std::vector<float> & logits_uncond) {
    const int limit = model.hparams.max_speech_tokens;
    // n_past counts the prompt as well: after a prompt of 56 and with a limit of 1000, steps run
    // for n_past 56 to 999. A limit below 1 turns this check off, leaving the range checks of
    // run_step_pass.
    if (limit >= 1 && n_past >= limit) {
        std::fprintf(stderr,
                     "eval_step_mtl: n_past=%d exceeds max_speech_tokens=%d; stopping generation to avoid "
                     "out-of-range speech_pos_emb lookup\n",
                     n_past, limit);
        return false;
    }
    return run_step_pass(model, gallocr, n_threads, n_past, token, logits_cond, logits_uncond);
}

}  // namespace zov_uri::chatterbox
