/*
 * Runs the GPT-2 style model on the CPU backend: eval_prompt processes the whole prompt and
 * eval_step then one token at a time. Each call checks its input, builds a graph, allocates it,
 * fills the named inputs, computes and copies out one row of logits. The calls are linked by the
 * key/value cache in the model and by n_past, the number of cached positions, so a prompt pass
 * must come before the steps and the caller advances n_past after each step.
 */
#include "t3/t3_turbo_graph.h"

#include "t3/t3_graph_inputs.h"

#include <ggml-cpu.h>

#include <cmath>
#include <cstdio>

namespace zov_uri::chatterbox {

namespace {

using namespace detail;

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * g, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), g), b);
}

ggml_cgraph * build_prompt_graph(const chatterbox_model & m, int n_text) {
    // The graph is used after ggml_free(ctx), so its storage has to outlive the context; this
    // buffer does, until the next prompt build on the same thread reuses it.
    static thread_local std::vector<uint8_t> buf;
    ggml_context * ctx = scratch_context(buf);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, graph_nodes, false);
    const auto & hp = m.hparams;
    const int L = prompt_length_turbo(hp, n_text);
    ggml_tensor * text = named_input(ctx, GGML_TYPE_I32, n_text, 0, "text_tokens");
    ggml_tensor * bos = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_token");
    ggml_tensor * pos = named_input(ctx, GGML_TYPE_I32, L, 0, "position");

    // Flattened to a single column, so the projection yields one prompt position.
    ggml_tensor * spk_in = ggml_reshape_2d(ctx, m.builtin_speaker_emb, ggml_nelements(m.builtin_speaker_emb), 1);
    ggml_tensor * x = ggml_add(ctx, ggml_mul_mat(ctx, m.cond_spkr_w, spk_in), m.cond_spkr_b);
    // L already counts cond_prompt_length, so the tensor must hold exactly that many ids or the
    // position embeddings would not match x in length.
    if (hp.cond_prompt_length > 0)
        x = ggml_concat(ctx, x, ggml_get_rows(ctx, m.speech_emb, m.builtin_cond_prompt_speech_tokens), 1);
    // Joins along dimension 1, the positions; the final order is speaker, conditioning tokens,
    // text, start token.
    x = ggml_concat(ctx, x, ggml_get_rows(ctx, m.text_emb, text), 1);
    x = ggml_concat(ctx, x, ggml_get_rows(ctx, m.speech_emb, bos), 1);
    x = ggml_add(ctx, x, ggml_get_rows(ctx, m.wpe, pos));
    ggml_build_forward_expand(g, build_transformer_core(ctx, g, m, x, 0, L));
    ggml_free(ctx);
    return g;
}

ggml_cgraph * build_step_graph(const chatterbox_model & m, int n_past) {
    static thread_local std::vector<uint8_t> buf;
    ggml_context * ctx = scratch_context(buf);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, graph_nodes, false);
    ggml_tensor * token = named_input(ctx, GGML_TYPE_I32, 1, 0, "speech_token");
    ggml_tensor * pos = named_input(ctx, GGML_TYPE_I32, 1, 0, "position");
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, m.speech_emb, token), ggml_get_rows(ctx, m.wpe, pos));
    ggml_build_forward_expand(g, build_transformer_core(ctx, g, m, x, n_past, 1));
    ggml_free(ctx);
    return g;
}

bool compute(const chatterbox_model & m, ggml_cgraph * g, int n_threads) {
    ggml_backend_cpu_set_n_threads(m.backend, n_threads);
    return ggml_backend_graph_compute(m.backend, g) == GGML_STATUS_SUCCESS;
}

// Copies `count` logits starting at element `first` of the graph's "logits".
void read_logits(ggml_cgraph * g, size_t first, size_t count, std::vector<float> & logits) {
    ggml_tensor * out = ggml_graph_get_tensor(g, "logits");
    logits.resize(count);
    ggml_backend_tensor_get(out, logits.data(), first * sizeof(float), count * sizeof(float));
}

}  // namespace

// The 2 stands for the speaker position and the start token: 20 text tokens and 100 conditioning
// tokens give 122.
int prompt_length_turbo(const chatterbox_hparams & hp, int n_text) { return n_text + hp.cond_prompt_length + 2; }

ggml_tensor * build_transformer_core(ggml_context * ctx, ggml_cgraph * graph, const chatterbox_model & m,
                                     ggml_tensor * x, int n_past, int n_tokens) {
    const auto & hp = m.hparams;
    const int64_t E = hp.n_embd, H = hp.n_head, d = E / H, T = n_tokens, n_ctx = hp.n_ctx;
    // A single token may attend to everything cached and to itself, so only longer inputs need a
    // mask.
    ggml_tensor * mask = T >= 2 ? named_input(ctx, GGML_TYPE_F16, n_past + T, T, "kq_mask") : nullptr;
    const size_t ck = ggml_element_size(m.memory_k);
    // Within a head, neighbouring positions lie d elements apart; neighbouring heads lie n_ctx * d
    // apart, which leaves room for the cache to grow without moving data.
    const size_t pos_stride = size_t(d) * ck, head_stride = size_t(n_ctx) * size_t(d) * ck;
    for (int l = 0; l < hp.n_layer; ++l) {
        const gpt2_layer & w = m.layers[size_t(l)];
        ggml_tensor * h = layer_norm(ctx, x, w.ln_1_g, w.ln_1_b, hp.norm_eps);
        ggml_tensor * qkv = ggml_add(ctx, ggml_mul_mat(ctx, w.c_attn_w, h), w.c_attn_b);
        const size_t es = ggml_element_size(qkv);
        auto part = [&](int64_t first) {
            // Each column of qkv holds Q, K and V, E values each. Stepping d values per head
            // splits the heads without a copy: with E = 1024 and d = 64, head 1 of K starts at
            // 1024 + 64 = 1088.
            return ggml_view_3d(ctx, qkv, d, T, H, qkv->nb[1], size_t(d) * es, size_t(first) * es);
        };
        ggml_tensor * q = part(0);
        ggml_tensor * k = part(E);
        ggml_tensor * v = part(2 * E);

        // Layer l's block of the cache: heads of n_ctx positions of d floats each.
        const size_t block = size_t(l) * size_t(n_ctx) * size_t(E) * ck;
        const size_t at = block + size_t(n_past) * pos_stride;
        // Attention reads the cache through separate views, so the graph has no edge from these
        // copies to it. Adding them to the graph first makes them run before the read.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_3d(ctx, m.memory_k, d, T, H, pos_stride, head_stride, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_3d(ctx, m.memory_v, d, T, H, pos_stride, head_stride, at)));
        // These views start at position 0 and so cover the earlier positions as well as the ones
        // just written.
        ggml_tensor * kall = ggml_view_3d(ctx, m.memory_k, d, n_past + T, H, pos_stride, head_stride, block);
        ggml_tensor * vall = ggml_view_3d(ctx, m.memory_v, d, n_past + T, H, pos_stride, head_stride, block);

        // The scale is one over the root of the head width, 0.125 for 64; the two zeros turn off
        // the position bias and the soft cap.
        ggml_tensor * o = ggml_flash_attn_ext(ctx, q, kall, vall, mask, 1.0f / std::sqrt(float(d)), 0.0f, 0.0f);
        // Flash attention returns head width, heads, positions in that order, so a plain reshape
        // joins the heads.
        o = ggml_reshape_2d(ctx, o, E, T);
        x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, w.c_proj_w, o), w.c_proj_b));

        ggml_tensor * h2 = layer_norm(ctx, x, w.ln_2_g, w.ln_2_b, hp.norm_eps);
        ggml_tensor * f = ggml_gelu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.fc_w, h2), w.fc_b));
        x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, f), w.proj_b));
    }
    ggml_tensor * y = layer_norm(ctx, x, m.ln_f_g, m.ln_f_b, hp.norm_eps);
    ggml_tensor * logits = ggml_add(ctx, ggml_mul_mat(ctx, m.speech_head, y), m.speech_head_bias);
    ggml_set_name(logits, "logits");
    // Keeps the allocator from reusing this memory before read_logits copies it.
    ggml_set_output(logits);
    return logits;
}

bool eval_prompt(const chatterbox_model & m, ggml_gallocr_t gallocr, int n_threads,
                 const std::vector<int32_t> & text_tokens, std::vector<float> & logits, int & n_past) {
    const auto & hp = m.hparams;
    const int n_text = int(text_tokens.size());
    const int L = prompt_length_turbo(hp, n_text);
    // A prompt that exactly fills the context passes, but leaves no room for a step.
    if (L - 1 >= hp.n_ctx) {
        std::fprintf(stderr, "%s: prompt %d exceeds context %d\n", "eval_prompt", L, hp.n_ctx);
        return false;
    }
    // Token ids and positions become row numbers in the embedding tables, so they are checked
    // before any graph is built.
    if (n_text < 1 || L > m.wpe->ne[1] || !ids_in_range(text_tokens, hp.text_vocab_size) ||
        !ids_in_range({hp.start_speech_token}, hp.speech_vocab_size) ||
        !ids_in_range(builtin_tokens(m), hp.speech_vocab_size)) {
        std::fprintf(stderr, "eval_prompt: %d text tokens do not fit the model (positions %lld, text vocabulary %d)\n",
                     n_text, (long long)m.wpe->ne[1], hp.text_vocab_size);
        return false;
    }
    ggml_cgraph * g = build_prompt_graph(m, n_text);
    // Inputs have no memory until the graph is allocated, so they can be filled only afterwards.
    if (!ggml_gallocr_alloc_graph(gallocr, g)) {
        std::fprintf(stderr, "eval_prompt: gallocr_alloc_graph failed\n");
        return false;
    }
    std::vector<int32_t> pos(size_t(L), 0);
    for (int i = 0; i < L; ++i) pos[size_t(i)] = i;
    set_i32(g, "text_tokens", text_tokens);
    set_i32(g, "speech_token", {hp.start_speech_token});
    set_i32(g, "position", pos);
    set_causal_mask(g, L);
    if (!compute(m, g, n_threads)) return false;
    const size_t V = size_t(hp.speech_vocab_size);
    // The graph yields logits for all L positions, but only the last row predicts the next token;
    // with L = 5 and V = 10 it starts at element 40.
    read_logits(g, size_t(L - 1) * V, V, logits);
    // Set only on success, so a failed call leaves the caller's count alone.
    n_past = L;
    return true;
}

bool eval_step(const chatterbox_model & m, ggml_gallocr_t gallocr, int n_threads, int n_past, int32_t token,
               std::vector<float> & logits) {
    const auto & hp = m.hparams;
    if (n_past < 0 || n_past + 1 > hp.n_ctx || n_past >= m.wpe->ne[1] || !ids_in_range({token}, hp.speech_vocab_size)) {
        std::fprintf(stderr, "eval_step: token %d at n_past=%d is outside the model\n", token, n_past);
        return false;
    }
    // Rebuilt for every step because n_past is fixed in the offsets and sizes of the cache views.
    ggml_cgraph * g = build_step_graph(m, n_past);
    if (!ggml_gallocr_alloc_graph(gallocr, g)) {
        std::fprintf(stderr, "eval_step: gallocr_alloc_graph failed (n_past=%d)\n", n_past);
        return false;
    }
    set_i32(g, "speech_token", {token});
    // Positions count from zero, so the new token's position equals the number already cached.
    set_i32(g, "position", {n_past});
    if (!compute(m, g, n_threads)) return false;
    read_logits(g, 0, size_t(hp.speech_vocab_size), logits);
    return true;
}

}  // namespace zov_uri::chatterbox
