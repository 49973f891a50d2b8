// Reading a T3 GGUF: the variant dispatch, the multilingual key family, every tensor into
// one CPU backend buffer, the llama3 RoPE factors, the KV cache and the tokenizer text.
#include "t3/t3_gguf_read.h"
#include "t3/t3_model.h"
#include "t3/t3_names.h"
#include "t3/t3_stack_registry.h"
#include "t3/t3_weight_pages.h"

#include <ggml-cpu.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zov_uri::chatterbox {

// Non-zero lets ggml messages of any level through chatterbox_log_cb and turns on this loader's
// own progress lines and size summary.
int g_log_verbose = 0;

// The comparison is strict, so a warning is dropped like an info line unless g_log_verbose is set.
void chatterbox_log_cb(ggml_log_level level, const char * text, void *) {
    if (level > GGML_LOG_LEVEL_WARN || g_log_verbose) std::fputs(text, stderr);
}

namespace detail {

// The unnamed argument is the caller's GPU layer count, which has no effect here because the
// backend is the CPU one in every case. The caller owns the result; release_model_resources frees
// it.
ggml_backend_t init_backend(int) {
    ggml_backend_t b = ggml_backend_cpu_init();
    if (!b) throw std::runtime_error("ggml_backend_cpu_init() failed");
    if (g_log_verbose) std::fprintf(stderr, "%s: using CPU backend\n", "init_backend");
    return b;
}

// Returns one divisor per rotated pair, not a frequency: RoPE divides its base frequency by it.
// Short waves get 1, long waves get the scaling factor, and those between get a blend. With
// scaling 8, factors 1 and 4 and an original length of 8192, the limits are 8192 and 2048; a
// wavelength of 4096 gives smooth = (2 - 1) / 3 = 1/3, scaled = (1/3 + 2/3 / 8) * freq = 0.4167 *
// freq, and a divisor of 2.4.
std::vector<float> compute_llama3_freq_factors(const chatterbox_hparams & hp) {
    const int half = hp.head_dim / 2;
    std::vector<float> out(size_t(half > 0 ? half : 0));
    const float orig = float(hp.rope_original_max_position);
    const float low_wavelen = orig / hp.rope_low_freq_factor;
    const float high_wavelen = orig / hp.rope_high_freq_factor;
    for (int i = 0; i < half; ++i) {
        const float freq = 1.0f / std::pow(hp.rope_theta, float(2 * i) / float(hp.head_dim));
        const float wavelen = 6.2831855f / freq;
        float scaled;
        // For positive factors the limits cannot cross, since check_rope has already required the
        // high factor to exceed the low one.
        if (wavelen > low_wavelen) {
            scaled = freq / hp.rope_scaling_factor;
        } else if (wavelen < high_wavelen) {
            scaled = freq;
        } else {
            // The weight is 0 at low_wavelen and 1 at high_wavelen, so the blend meets both
            // neighbouring branches without a jump.
            const float smooth = (orig / wavelen - hp.rope_low_freq_factor) /
                                 (hp.rope_high_freq_factor - hp.rope_low_freq_factor);
            scaled = smooth * freq + (1.0f - smooth) * (freq / hp.rope_scaling_factor);
        }
        out[size_t(i)] = freq / scaled;
    }
    return out;
}

}  // namespace detail

namespace {

using namespace detail;

// Values are stored just as read. check_rope and check_mtl_geometry have to run next, before a
// tensor is sized or a division made from them.
void read_mtl_hparams(const gguf_context * g, chatterbox_hparams & hp) {
    hp.text_vocab_size = read_u32(g, t3_key::text_vocab_size);
    hp.speech_vocab_size = read_u32(g, t3_key::speech_vocab_size);
    hp.start_speech_token = read_u32(g, t3_key::start_speech_token);
    hp.stop_speech_token = read_u32(g, t3_key::stop_speech_token);
    hp.start_text_token = read_u32(g, t3_key::start_text_token);
    hp.stop_text_token = read_u32(g, t3_key::stop_text_token);
    hp.speaker_embed_size = read_u32(g, t3_key::speaker_embed_size);
    hp.cond_prompt_length = read_u32(g, t3_key::cond_prompt_length);
    hp.n_ctx = read_u32(g, t3_key::n_ctx);
    hp.n_embd = read_u32(g, t3_key::n_embd);
    hp.n_head = read_u32(g, t3_key::n_head);
    hp.n_kv_head = read_u32(g, t3_key::n_kv_head);
    hp.head_dim = read_u32(g, t3_key::head_dim);
    hp.intermediate_size = read_u32(g, t3_key::intermediate_size);
    hp.n_layer = read_u32(g, t3_key::n_layer);
    hp.max_text_tokens = read_u32(g, t3_key::max_text_tokens);
    hp.max_speech_tokens = read_u32(g, t3_key::max_speech_tokens);
    hp.speech_cond_prompt_len = read_u32(g, t3_key::speech_cond_prompt_len);
    hp.perceiver_query_tokens = read_u32(g, t3_key::perceiver_query_tokens);
    hp.perceiver_num_heads = read_u32(g, t3_key::perceiver_num_heads);
    hp.emotion_adv = read_bool(g, t3_key::emotion_adv);
    hp.norm_eps = read_f32(g, t3_key::rms_norm_eps);
    hp.rope_theta = read_f32(g, t3_key::rope_theta);
    hp.rope_scaling_factor = read_f32(g, t3_key::rope_scaling_factor);
    hp.rope_low_freq_factor = read_f32(g, t3_key::rope_low_freq_factor);
    hp.rope_high_freq_factor = read_f32(g, t3_key::rope_high_freq_factor);
    hp.rope_original_max_position = read_u32(g, t3_key::rope_original_max_position);
}

void check_rope(const chatterbox_hparams & hp) {
    // Equal factors are refused as well, because their difference is the divisor of the blend
    // weight.
    if (hp.rope_low_freq_factor >= hp.rope_high_freq_factor)
        throw std::runtime_error("invalid llama3 rope freq config: high_freq_factor (" +
                                 std::to_string(hp.rope_high_freq_factor) + ") must be > low_freq_factor (" +
                                 std::to_string(hp.rope_low_freq_factor) +
                                 ") to avoid div-by-zero in compute_llama3_freq_factors");
    // Both the long-wave branch and the blend divide by this factor.
    if (hp.rope_scaling_factor == 0.0f) throw std::runtime_error("invalid llama3 rope_scaling_factor: must be non-zero");
    // A length of 0 would put both wavelength limits at 0, and every frequency would then be
    // treated as long-wave.
    if (hp.rope_original_max_position <= 0) throw std::runtime_error("invalid rope.original_max_position: must be > 0");
}

// The positivity tests come first so that short-circuiting keeps both remainder operations from
// dividing by zero. The head product is taken in 64 bits so that large file values cannot overflow
// before the comparison. For example, 16 heads of 64 need an embedding of exactly 1024, and 4
// key/value heads divide 16 evenly.
void check_mtl_geometry(const chatterbox_hparams & hp) {
    const bool ok = hp.n_embd > 0 && hp.n_head > 0 && hp.n_kv_head > 0 && hp.head_dim > 0 && hp.n_layer > 0 &&
                    hp.n_ctx > 0 && hp.speech_vocab_size > 0 && hp.text_vocab_size > 0 &&
                    hp.intermediate_size > 0 && hp.perceiver_num_heads > 0 && hp.perceiver_query_tokens > 0 &&
                    hp.n_head % hp.n_kv_head == 0 && int64_t(hp.n_head) * hp.head_dim == hp.n_embd &&
                    hp.n_embd % hp.perceiver_num_heads == 0;
    if (!ok) throw std::runtime_error("inconsistent model sizes in GGUF keys");
}

// Looks up every handle first and then compares shapes with the hyperparameters, so a file whose
// keys and tensors disagree is caught at load time and not inside a graph. It needs the tensors
// declared beforehand, and stack_block_weights relies on the layer handles set here.
void bind_mtl_tensors(chatterbox_model & m) {
    namespace tn = t3_tensor;
    const auto & hp = m.hparams;
    // Shapes are in ggml order, input width first. After the geometry check HD equals E, while KD
    // shrinks with the key/value heads: 4 heads of 64 give 256 beside a query width of 1024.
    const int64_t E = hp.n_embd, HD = int64_t(hp.n_head) * hp.head_dim, KD = int64_t(hp.n_kv_head) * hp.head_dim;
    const int64_t F = hp.intermediate_size;
    m.text_emb = require_tensor(m, tn::text_emb);
    m.speech_emb = require_tensor(m, tn::speech_emb);
    m.text_pos_emb = require_tensor(m, tn::text_pos_emb);
    m.speech_pos_emb = require_tensor(m, tn::speech_pos_emb);
    m.text_head = require_tensor(m, tn::text_head);
    m.speech_head = require_tensor(m, tn::speech_head);
    m.norm_g = require_tensor(m, tn::norm_g);
    m.cond_spkr_w = require_tensor(m, tn::cond_spkr_w);
    m.cond_spkr_b = require_tensor(m, tn::cond_spkr_b);
    // Looked up whatever hp.emotion_adv says.
    m.emotion_adv_fc_w = require_tensor(m, tn::emotion_adv_fc_w);
    auto & p = m.perceiver;
    p.pre_attention_query = require_tensor(m, tn::perceiver_query);
    p.norm_g = require_tensor(m, tn::perceiver_norm_g);
    p.norm_b = require_tensor(m, tn::perceiver_norm_b);
    p.to_q_w = require_tensor(m, tn::perceiver_to_q_w);
    p.to_q_b = require_tensor(m, tn::perceiver_to_q_b);
    p.to_k_w = require_tensor(m, tn::perceiver_to_k_w);
    p.to_k_b = require_tensor(m, tn::perceiver_to_k_b);
    p.to_v_w = require_tensor(m, tn::perceiver_to_v_w);
    p.to_v_b = require_tensor(m, tn::perceiver_to_v_b);
    p.proj_out_w = require_tensor(m, tn::perceiver_proj_out_w);
    p.proj_out_b = require_tensor(m, tn::perceiver_proj_out_b);
    m.builtin_speaker_emb = require_tensor(m, tn::builtin_speaker_emb);
    m.builtin_cond_prompt_speech_tokens = require_tensor(m, tn::builtin_cond_tokens);

    // assign replaces old entries too, so no layer handle from an earlier load stays behind.
    m.layers_mtl.assign(size_t(hp.n_layer), llama_layer{});
    for (int i = 0; i < hp.n_layer; ++i) {
        auto & l = m.layers_mtl[size_t(i)];
        auto get = [&](t3_block_tensor w) { return require_tensor(m, t3_block_tensor_name(i, w).c_str()); };
        l.ln_attn_g = get(t3_block_tensor::ln_attn_g);
        l.ln_mlp_g = get(t3_block_tensor::ln_mlp_g);
        l.wq = get(t3_block_tensor::attn_q);
        l.wk = get(t3_block_tensor::attn_k);
        l.wv = get(t3_block_tensor::attn_v);
        l.wo = get(t3_block_tensor::attn_o);
        l.w_gate = get(t3_block_tensor::mlp_gate);
        l.w_up = get(t3_block_tensor::mlp_up);
        l.w_down = get(t3_block_tensor::mlp_down);
        expect_shape(l.ln_attn_g, {E});
        expect_shape(l.ln_mlp_g, {E});
        expect_shape(l.wq, {E, HD});
        expect_shape(l.wk, {E, KD});
        expect_shape(l.wv, {E, KD});
        expect_shape(l.wo, {HD, E});
        expect_shape(l.w_gate, {E, F});
        expect_shape(l.w_up, {E, F});
        expect_shape(l.w_down, {F, E});
    }

    expect_shape(m.text_emb, {E, hp.text_vocab_size});
    expect_shape(m.speech_emb, {E, hp.speech_vocab_size});
    expect_rows(m.text_pos_emb, E);
    expect_rows(m.speech_pos_emb, E);
    expect_shape(m.speech_head, {E, hp.speech_vocab_size});
    expect_shape(m.norm_g, {E});
    expect_shape(m.cond_spkr_w, {hp.speaker_embed_size, E});
    expect_elements(m.cond_spkr_b, E);
    // An input width of 1: a single exaggeration number is projected to a whole embedding column.
    expect_shape(m.emotion_adv_fc_w, {1, E});
    expect_elements(p.pre_attention_query, E * hp.perceiver_query_tokens);
    for (ggml_tensor * t : {p.norm_g, p.norm_b, p.to_q_b, p.to_k_b, p.to_v_b, p.proj_out_b}) expect_shape(t, {E});
    for (ggml_tensor * t : {p.to_q_w, p.to_k_w, p.to_v_w, p.proj_out_w}) expect_shape(t, {E, E});
    if (m.builtin_speaker_emb->type != GGML_TYPE_F32)
        throw std::runtime_error(std::string(tn::builtin_speaker_emb) + " must be F32");
    expect_shape(m.builtin_speaker_emb, {hp.speaker_embed_size});
    // builtin_tokens copies four bytes per element straight into an int32_t vector, so another
    // element type would be misread.
    if (m.builtin_cond_prompt_speech_tokens->type != GGML_TYPE_I32)
        throw std::runtime_error(std::string(tn::builtin_cond_tokens) + " must be I32");
    expect_shape(m.builtin_cond_prompt_speech_tokens, {hp.cond_prompt_length});
}

// False after its message when the tokenizer text is absent or unusable.
bool read_mtl_tokenizer(const gguf_context * g, chatterbox_model & m) {
    const int64_t id = gguf_find_key(g, t3_key::mtl_json);
    if (id < 0) {
        std::fprintf(stderr, "load_model_gguf_mtl: GGUF missing tokenizer.ggml.mtl_json; re-run scripts/convert-t3-mtl-to-gguf.\n");
        return false;
    }
    // The type is tested before the value is fetched because gguf asserts, and so ends the
    // process, when a string is requested from a key of another type.
    const gguf_type type = gguf_get_kv_type(g, id);
    if (type != GGUF_TYPE_STRING) {
        std::fprintf(stderr,
                     "load_model_gguf_mtl: tokenizer.ggml.mtl_json has unexpected GGUF type %d (expected "
                     "GGUF_TYPE_STRING); re-run scripts/convert-t3-mtl-to-gguf.\n",
                     int(type));
        return false;
    }
    const char * text = gguf_get_val_str(g, id);
    if (!text) {
        std::fprintf(stderr, "load_model_gguf_mtl: tokenizer.ggml.mtl_json is null\n");
        return false;
    }
    // This makes a copy; the text itself belongs to the gguf context, which is freed when the
    // loader returns.
    m.mtl_tokenizer_json = text;
    m.mtl_languages.clear();
    const int64_t lid = gguf_find_key(g, t3_key::mtl_languages);
    // The language list is optional: if it is absent or of another type, the list stays empty and
    // the load still succeeds. The array test must precede the element type query, which is valid
    // only for arrays.
    if (lid >= 0 && gguf_get_kv_type(g, lid) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, lid) == GGUF_TYPE_STRING) {
        const size_t n = gguf_get_arr_n(g, lid);
        for (size_t i = 0; i < n; ++i) {
            const char * s = gguf_get_arr_str(g, lid, i);
            // Empty entries are skipped, so the list can be shorter than n.
            if (s && *s) m.mtl_languages.emplace_back(s);
        }
    }
    return true;
}

// Per block, Q, K and V, and gate and up, are declared one after another so that the
// weight buffer holds each group back to back and one product can read a whole group.
std::vector<std::vector<std::string>> adjacent_block_runs(const chatterbox_hparams & hp) {
    // The order inside each run has to match the order in which stack_block_weights passes the
    // parts. If the two differ, stacked_view finds the addresses out of step and returns null.
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < hp.n_layer; ++i) {
        runs.push_back({t3_block_tensor_name(i, t3_block_tensor::attn_q),
                        t3_block_tensor_name(i, t3_block_tensor::attn_k),
                        t3_block_tensor_name(i, t3_block_tensor::attn_v)});
        runs.push_back(
            {t3_block_tensor_name(i, t3_block_tensor::mlp_gate), t3_block_tensor_name(i, t3_block_tensor::mlp_up)});
    }
    return runs;
}

// A matrix header over parts that lie back to back in one buffer, with the same type and
// row width, rows of the first part first; null when they do not.
ggml_tensor * stacked_view(ggml_context * ctx, std::initializer_list<ggml_tensor *> parts) {
    const ggml_tensor * first = *parts.begin();
    const char * at = static_cast<const char *>(first->data);
    int64_t rows = 0;
    for (const ggml_tensor * t : parts) {
        // `at` is where the previous part ended, so each part must start on that very byte. If a
        // 100-byte part were padded to 128, the next would start at 128 instead of 100 and the
        // group would stay unstacked.
        if (!t->buffer || t->buffer != first->buffer || t->type != first->type || t->ne[0] != first->ne[0] ||
            t->ne[2] != 1 || t->ne[3] != 1 || !ggml_is_contiguous(t) || static_cast<const char *>(t->data) != at)
            return nullptr;
        at += ggml_nbytes(t);
        rows += t->ne[1];
    }
    // Rows add up while the width stays: Q with 1024 rows and K and V with 256 each become one
    // matrix of 1536 rows, and a product with it yields all three outputs in that order.
    ggml_tensor * s = ggml_new_tensor_2d(ctx, first->type, first->ne[0], rows);
    // The header must cover exactly the bytes walked above, otherwise it would read past the parts
    // or stop short of them.
    if (ggml_nbytes(s) != size_t(at - static_cast<const char *>(first->data))) return nullptr;
    // This only points the header at the first part's address inside the existing buffer; no
    // weight is copied and no memory is reserved.
    if (ggml_backend_tensor_alloc(first->buffer, s, first->data) != GGML_STATUS_SUCCESS) return nullptr;
    return s;
}

// The stacked headers live in the model's stack context and share the weight buffer.
void stack_block_weights(chatterbox_model & m) {
    // Room for two headers per layer plus one spare. The context holds no tensor data, and a
    // header that stacked_view gives up on after creating it still uses its slot.
    m.ctx_stack = ggml_init({size_t(2 * m.layers_mtl.size() + 1) * ggml_tensor_overhead(), nullptr, true});
    if (!m.ctx_stack) throw std::runtime_error("ggml_init failed");
    for (auto & l : m.layers_mtl) {
        // Null is an ordinary result here; the separate handles stay valid and the block then uses
        // them one by one.
        l.wqkv = stacked_view(m.ctx_stack, {l.wq, l.wk, l.wv});
        l.w_gate_up = stacked_view(m.ctx_stack, {l.w_gate, l.w_up});
    }
}

}  // namespace

// Works on a partly loaded model, since every resource is tested before it is freed, and may be
// called again because the pointers are cleared. Step graphs go first, while the backend and the
// tensors they refer to still exist; buffers go before the backend that made them.
void release_model_resources(chatterbox_model & m) {
    m.step_graphs.reset();
    // Has to happen before the frees below, while the registered pair is still valid.
    if (m.buffer_stack || m.ctx_stack) t3_stack_unregister(m.buffer_stack, m.ctx_stack);
    if (m.buffer_stack) ggml_backend_buffer_free(m.buffer_stack);
    if (m.buffer_override) ggml_backend_buffer_free(m.buffer_override);
    if (m.buffer_w) ggml_backend_buffer_free(m.buffer_w);
    if (m.buffer_kv) ggml_backend_buffer_free(m.buffer_kv);
    if (m.backend) ggml_backend_free(m.backend);
    for (ggml_context * c : {m.ctx_stack, m.ctx_override, m.ctx_w, m.ctx_kv})
        if (c) ggml_free(c);
    m.buffer_stack = m.buffer_override = m.buffer_w = m.buffer_kv = nullptr;
    m.ctx_stack = m.ctx_override = m.ctx_w = m.ctx_kv = nullptr;
    m.backend = nullptr;
    // Every handle pointed into the freed contexts.
    const chatterbox_hparams hp = m.hparams;
    // Sizes and tokenizer text hold no pointers into the freed memory, so they are carried across
    // the reset and remain readable on a released model.
    std::string json = std::move(m.mtl_tokenizer_json);
    std::vector<std::string> langs = std::move(m.mtl_languages), tokens = std::move(m.tok_tokens),
                             merges = std::move(m.tok_merges);
    // Clears the remaining tensor handles and layer lists in one go, including members added to
    // the struct later.
    m = chatterbox_model{};
    m.hparams = hp;
    m.mtl_tokenizer_json = std::move(json);
    m.mtl_languages = std::move(langs);
    m.tok_tokens = std::move(tokens);
    m.tok_merges = std::move(merges);
}

// Expects a model that holds no resources, because the backend and weight buffer pointers are
// overwritten without being freed. If the file cannot be opened the model is left untouched; any
// later failure releases what was built, though hparams keeps the values read so far.
bool load_model_gguf_mtl(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers) {
    ggml_context * data_raw = nullptr;
    // With allocation on, gguf also reads the tensor data into data_raw, so the weights exist
    // twice until this function returns. The owning pointer for data_raw is made afterwards
    // because this call fills it in.
    gguf_ptr g(gguf_init_from_file(path.c_str(), gguf_init_params{false, &data_raw}));
    ggml_ctx_ptr data(data_raw);
    if (!g) {
        std::fprintf(stderr, "load_model_gguf_mtl: failed to open '%s'\n", path.c_str());
        return false;
    }
    auto & hp = model.hparams;
    hp.variant = 1;
    try {
        read_mtl_hparams(g.get(), hp);
        check_rope(hp);
        check_mtl_geometry(hp);
        // The override can only shorten the context: with 4096 in the file, 1024 gives 1024, 8192
        // gives 4096, and zero or less changes nothing. It must come before the cache is sized.
        if (n_ctx_override > 0) hp.n_ctx = std::min(hp.n_ctx, n_ctx_override);

        model.backend = detail::init_backend(n_gpu_layers);
        model.step_graphs.reset();
        declare_file_tensors(model, g.get(), data.get(), 1, "ggml_init failed", adjacent_block_runs(hp));
        // This tensor is computed, not read from the file. It has to be declared before the
        // allocation below, which gives storage only to tensors already in the context.
        model.rope_freq_factors = ggml_new_tensor_1d(model.ctx_w, GGML_TYPE_F32, hp.head_dim / 2);
        ggml_set_name(model.rope_freq_factors, t3_tensor::rope_freq_factors);
        model.buffer_w = ggml_backend_alloc_ctx_tensors(model.ctx_w, model.backend);
        if (!model.buffer_w)
            throw std::runtime_error(
                "load_model_gguf_mtl: ggml_backend_alloc_ctx_tensors failed for weights buffer (backend out of memory?)");
        detail::prefer_huge_pages(model.buffer_w);
        upload_file_tensors(model, data.get());
        const std::vector<float> factors = detail::compute_llama3_freq_factors(hp);
        // Empty only for a head_dim of 1, which passes the geometry check but has no pair to
        // rotate.
        if (!factors.empty())
            ggml_backend_tensor_set(model.rope_freq_factors, factors.data(), 0, factors.size() * sizeof(float));

        bind_mtl_tensors(model);
        // Needs both the handles from bind_mtl_tensors and the final addresses from the weight
        // allocation.
        stack_block_weights(model);

        // The trailing 2 makes room for the conditional and the unconditional row. With 1024
        // positions, 30 layers and 4 key/value heads of 64 that is 15,728,640 elements; the cast
        // comes first so the whole product is computed in 64 bits.
        make_kv_cache(model, int64_t(hp.n_ctx) * hp.n_layer * hp.head_dim * hp.n_kv_head * 2, 4, "ggml_init failed",
                      "load_model_gguf_mtl: ggml_backend_alloc_ctx_tensors failed for KV-cache buffer (backend out of "
                      "memory?)");
    } catch (const std::exception & e) {
        std::fprintf(stderr, "load_model_gguf_mtl: %s\n", e.what());
        release_model_resources(model);
        return false;
    }
    // This reader reports through its return value, not by throwing, so the model has to be
    // released here separately.
    if (!read_mtl_tokenizer(g.get(), model)) {
        release_model_resources(model);
        return false;
    }
    if (g_log_verbose) {
        std::fprintf(stderr,
                     "load_model_gguf_mtl: ctx=%d embd=%d layers=%d heads=%d kv_heads=%d head_dim=%d inter=%d "
                     "text_vocab=%d speech_vocab=%d cond_prompt=%d\n",
                     hp.n_ctx, hp.n_embd, hp.n_layer, hp.n_head, hp.n_kv_head, hp.head_dim, hp.intermediate_size,
                     hp.text_vocab_size, hp.speech_vocab_size, hp.cond_prompt_length);
        std::fprintf(stderr,
                     "load_model_gguf_mtl: weights=%.2f MB  KV=%.2f MB (cond+uncond unified) tokenizer_json=%zu "
                     "bytes  languages=%zu\n",
                     double(ggml_backend_buffer_get_size(model.buffer_w)) / 1048576.0,
                     double(ggml_backend_buffer_get_size(model.buffer_kv)) / 1048576.0,
                     model.mtl_tokenizer_json.size(), model.mtl_languages.size());
    }
    return true;
}

// Opens the file once for its metadata alone, without tensor data, to choose the loader. A missing
// key, an unreadable file or any value other than "t3_mtl" leads to the turbo loader; only a key
// of the wrong type is refused here.
bool load_model_gguf(const std::string & path, chatterbox_model & model, int n_ctx_override, int n_gpu_layers) {
    std::string variant = "t3_turbo";
    gguf_ptr meta(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
    if (meta) {
        const int64_t id = gguf_find_key(meta.get(), t3_key::variant);
        if (id >= 0) {
            const gguf_type type = gguf_get_kv_type(meta.get(), id);
            if (type != GGUF_TYPE_STRING) {
                std::fprintf(stderr, "%s: %s has unexpected GGUF type %d (expected STRING); refusing to load\n",
                             "load_model_gguf", t3_key::variant, int(type));
                return false;
            }
            if (const char * s = gguf_get_val_str(meta.get(), id)) variant = s;
        }
        // `variant` holds its own copy of the string, so the metadata can be dropped before the
        // chosen loader opens the file again.
        meta.reset();
    }
    if (variant == "t3_mtl") return load_model_gguf_mtl(path, model, n_ctx_override, n_gpu_layers);
    return load_model_gguf_turbo(path, model, n_ctx_override, n_gpu_layers);
}

}  // namespace zov_uri::chatterbox
