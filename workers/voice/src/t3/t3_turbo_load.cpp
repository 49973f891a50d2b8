// Reading a turbo T3 GGUF: the GPT-2 key family, every tensor into one CPU backend buffer,
// the block tables, the KV cache and the optional GPT-2 tokenizer arrays.
#include "t3/t3_gguf_read.h"
#include "t3/t3_model.h"
#include "t3/t3_names.h"
#include "t3/t3_weight_pages.h"

#include <cstdio>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

using namespace detail;

// Runs inside the loader's try block, so an exception from here ends as a printed line and a false
// return. n_ctx is stored as the file gives it; load_model_gguf_turbo may lower it afterwards,
// once the sizes have been checked.
void read_turbo_hparams(const gguf_context * g, chatterbox_hparams & hp) {
    hp.text_vocab_size = read_u32(g, t3_key::text_vocab_size);
    hp.speech_vocab_size = read_u32(g, t3_key::speech_vocab_size);
    hp.start_speech_token = read_u32(g, t3_key::start_speech_token);
    hp.stop_speech_token = read_u32(g, t3_key::stop_speech_token);
    hp.speaker_embed_size = read_u32(g, t3_key::speaker_embed_size);
    hp.cond_prompt_length = read_u32(g, t3_key::cond_prompt_length);
    hp.norm_eps = read_f32(g, t3_key::layer_norm_eps);
    hp.n_ctx = read_u32(g, t3_key::n_ctx);
    hp.n_embd = read_u32(g, t3_key::n_embd);
    hp.n_head = read_u32(g, t3_key::n_head);
    hp.n_layer = read_u32(g, t3_key::n_layer);
}

// The passes split the width into n_head heads of n_embd / n_head and index the cache by
// these sizes, so a file whose keys disagree is refused before anything is allocated.
void check_turbo_geometry(const chatterbox_hparams & hp) {
    // The order of the tests matters: n_head > 0 comes before the remainder, so a zero head count
    // is refused instead of dividing by zero. With n_embd 1024 and 16 heads each head is 64 wide
    // and the file passes; 1000 and 16 leave a remainder of 8 and are refused.
    const bool ok = hp.n_embd > 0 && hp.n_head > 0 && hp.n_embd % hp.n_head == 0 && hp.n_layer > 0 && hp.n_ctx > 0 &&
                    hp.speech_vocab_size > 0 && hp.text_vocab_size > 0 && hp.speaker_embed_size > 0;
    if (!ok) throw std::runtime_error("inconsistent model sizes in GGUF keys");
}

// Points the model's named fields at its tensors, then compares their shapes with the key values,
// so the passes can rely on both. Shapes are in ggml order, row length first: {E, V} is V rows of
// E values, and a weight matrix is {inputs, outputs}. A mismatch is meant to stop the load here,
// before the KV cache is made.
void bind_turbo_tensors(chatterbox_model & m) {
    namespace tn = t3_tensor;
    const auto & hp = m.hparams;
    const int64_t E = hp.n_embd, V = hp.speech_vocab_size;
    m.wpe = require_tensor(m, tn::wpe);
    m.ln_f_g = require_tensor(m, tn::ln_f_g);
    m.ln_f_b = require_tensor(m, tn::ln_f_b);
    m.text_emb = require_tensor(m, tn::text_emb);
    m.speech_emb = require_tensor(m, tn::speech_emb);
    m.speech_head = require_tensor(m, tn::speech_head);
    m.speech_head_bias = require_tensor(m, tn::speech_head_bias);
    m.cond_spkr_w = require_tensor(m, tn::cond_spkr_w);
    m.cond_spkr_b = require_tensor(m, tn::cond_spkr_b);
    m.builtin_speaker_emb = require_tensor(m, tn::builtin_speaker_emb);
    m.builtin_cond_prompt_speech_tokens = require_tensor(m, tn::builtin_cond_tokens);

    // Starts from value-initialised blocks, so no pointer of an earlier table survives, and gives
    // one entry per layer for the loop to index.
    m.layers.assign(size_t(hp.n_layer), gpt2_layer{});
    for (int i = 0; i < hp.n_layer; ++i) {
        auto & l = m.layers[size_t(i)];
        auto get = [&](t3_turbo_block_tensor w) { return require_tensor(m, t3_turbo_block_tensor_name(i, w).c_str()); };
        using b = t3_turbo_block_tensor;
        l.ln_1_g = get(b::ln_1_g);
        l.ln_1_b = get(b::ln_1_b);
        l.ln_2_g = get(b::ln_2_g);
        l.ln_2_b = get(b::ln_2_b);
        l.c_attn_w = get(b::c_attn_w);
        l.c_attn_b = get(b::c_attn_b);
        l.c_proj_w = get(b::attn_c_proj_w);
        l.c_proj_b = get(b::attn_c_proj_b);
        l.fc_w = get(b::fc_w);
        l.fc_b = get(b::fc_b);
        l.proj_w = get(b::mlp_c_proj_w);
        l.proj_b = get(b::mlp_c_proj_b);
        // The MLP width is the file's; its four tensors must agree on it.
        const int64_t Fm = l.fc_w->ne[1];
        for (ggml_tensor * t : {l.ln_1_g, l.ln_1_b, l.ln_2_g, l.ln_2_b, l.c_proj_b, l.proj_b}) expect_shape(t, {E});
        // The fused projection yields query, key and value in one product, hence three widths of
        // output: for E = 1024 the weight is {1024, 3072} and its bias has 3072 values.
        expect_shape(l.c_attn_w, {E, 3 * E});
        expect_shape(l.c_attn_b, {3 * E});
        expect_shape(l.c_proj_w, {E, E});
        expect_shape(l.fc_w, {E, Fm});
        expect_shape(l.fc_b, {Fm});
        expect_shape(l.proj_w, {Fm, E});
    }

    // Only the row width is passed for the position table. Its number of positions is not tied to
    // n_ctx here; eval_step tests a position against the cache and the table separately.
    expect_rows(m.wpe, E);
    expect_shape(m.ln_f_g, {E});
    expect_shape(m.ln_f_b, {E});
    expect_shape(m.text_emb, {E, hp.text_vocab_size});
    expect_shape(m.speech_emb, {E, V});
    // One row of E weights per speech token, so the product with a hidden state gives V logits, to
    // which the V bias values are added.
    expect_shape(m.speech_head, {E, V});
    expect_shape(m.speech_head_bias, {V});
    expect_shape(m.cond_spkr_w, {hp.speaker_embed_size, E});
    expect_shape(m.cond_spkr_b, {E});
    // The type matters because apply_t3_voice_override writes raw floats over this tensor after
    // comparing element counts alone; in another type the same count would have a different byte
    // size or meaning.
    if (m.builtin_speaker_emb->type != GGML_TYPE_F32)
        throw std::runtime_error(std::string(tn::builtin_speaker_emb) + " must be F32");
    expect_shape(m.builtin_speaker_emb, {hp.speaker_embed_size});
    // Same reason as for the speaker: replace_cond_tokens copies int32 ids straight into this
    // tensor when the counts agree.
    if (m.builtin_cond_prompt_speech_tokens->type != GGML_TYPE_I32)
        throw std::runtime_error(std::string(tn::builtin_cond_tokens) + " must be I32");
    // Ties the key to the data: the prompt's length is counted from cond_prompt_length, while the
    // ids come from this tensor, so the two must describe the same number of tokens.
    expect_shape(m.builtin_cond_prompt_speech_tokens, {hp.cond_prompt_length});
}

// An array of strings under the key, or nothing when the key is absent; another type is a
// malformed file (ggml's string getter would abort on it).
bool read_string_array(const gguf_context * g, const char * key, std::vector<std::string> & out) {
    const int64_t id = gguf_find_key(g, key);
    // A negative id means the key is absent. That is no error, and the output vector is left
    // untouched.
    if (id < 0) return false;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING)
        throw std::runtime_error(std::string("GGUF key ") + key + " is not an array of strings");
    out.clear();
    const size_t n = gguf_get_arr_n(g, id);
    out.reserve(n);
    // Each string is copied out of the GGUF context, so the result stays valid after the loader
    // frees that context.
    for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(g, id, i));
    return true;
}

}  // namespace

// Sizes are read and checked first, because the tensor shapes and the cache depend on them. Then
// come the backend, the tensor declarations, one weight buffer, the upload, the binding and the
// cache. A file that cannot be opened returns before the model is touched; a later exception
// releases what the model had acquired. A missing tokenizer still counts as success.
bool load_model_gguf_turbo(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers) {
    static const char * const fn = "load_model_gguf";
    ggml_context * data_raw = nullptr;
    // With no_alloc false and a context pointer given, GGUF reads the tensor data into a second
    // ggml context. That host copy lives until this function returns, so upload_file_tensors can
    // take its source from it.
    gguf_ptr g(gguf_init_from_file(path.c_str(), gguf_init_params{false, &data_raw}));
    // Takes ownership at once, so both the early return and the exception path free the file's
    // copy. The pointer began as null, which covers a failed open.
    ggml_ctx_ptr data(data_raw);
    if (!g) {
        std::fprintf(stderr, "%s: failed to open '%s'\n", fn, path.c_str());
        return false;
    }
    auto & hp = model.hparams;
    hp.variant = 0;
    bool has_tokenizer = false;
    try {
        read_turbo_hparams(g.get(), hp);
        check_turbo_geometry(hp);
        // The override can only lower the context. For a file with 8196 positions, 4096 gives
        // 4096, 10000 stays at 8196, and zero or a negative number keeps the file's value. It must
        // come before the cache is made, whose size is multiplied by n_ctx.
        if (n_ctx_override > 0) hp.n_ctx = std::min(hp.n_ctx, n_ctx_override);

        model.backend = detail::init_backend(n_gpu_layers);
        declare_file_tensors(model, g.get(), data.get(), 1, "ggml_init() failed");
        // Allocates every tensor declared in ctx_w in one go, so the declarations must be complete
        // by now and the contents are still to be written.
        model.buffer_w = ggml_backend_alloc_ctx_tensors(model.ctx_w, model.backend);
        if (!model.buffer_w)
            throw std::runtime_error("ggml_backend_alloc_ctx_tensors failed for weights buffer (backend out of memory?)");
        detail::prefer_huge_pages(model.buffer_w);
        upload_file_tensors(model, data.get());

        bind_turbo_tensors(model);

        // The cast on the first factor makes the whole product 64-bit. A width of 4096, 48 layers
        // and 16384 positions give 3221225472 elements, more than a 32-bit int holds.
        make_kv_cache(model, int64_t(hp.n_embd) * hp.n_layer * hp.n_ctx, 2, "ggml_init() failed",
                      "ggml_backend_alloc_ctx_tensors failed for KV-cache buffer (backend out of memory?)");

        if (g_log_verbose) {
            std::fprintf(stderr, "%s: ctx=%d embd=%d layers=%d heads=%d text_vocab=%d speech_vocab=%d cond_prompt=%d\n",
                         fn, hp.n_ctx, hp.n_embd, hp.n_layer, hp.n_head, hp.text_vocab_size, hp.speech_vocab_size,
                         hp.cond_prompt_length);
            // MB here means 1048576 bytes.
            std::fprintf(stderr, "%s: weights=%.2f MB  KV=%.2f MB\n", fn,
                         double(ggml_backend_buffer_get_size(model.buffer_w)) / 1048576.0,
                         double(ggml_backend_buffer_get_size(model.buffer_kv)) / 1048576.0);
        }
        // Both arrays are read into locals and moved in together, so the model never gets tokens
        // without merges. Without the token key the merges are not looked at. A key that is
        // present with the wrong type throws and fails the whole load, although the tokenizer is
        // optional.
        std::vector<std::string> tokens, merges;
        has_tokenizer = read_string_array(g.get(), t3_key::gpt2_tokens, tokens) &&
                        read_string_array(g.get(), t3_key::gpt2_merges, merges);
        if (has_tokenizer) {
            model.tok_tokens = std::move(tokens);
            model.tok_merges = std::move(merges);
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", fn, e.what());
        release_model_resources(model);
        return false;
    }
    // Told even without verbose logging, since the load succeeds and the lack would otherwise show
    // up only when text has to be tokenised.
    if (!has_tokenizer) {
        std::fprintf(stderr, "%s: no embedded tokenizer; --tokenizer-dir will be required for --text\n", fn);
    } else if (g_log_verbose) {
        std::fprintf(stderr, "%s: tokenizer embedded (%zu tokens, %zu merges)\n", fn, model.tok_tokens.size(),
                     model.tok_merges.size());
    }
    return true;
}

}  // namespace zov_uri::chatterbox
