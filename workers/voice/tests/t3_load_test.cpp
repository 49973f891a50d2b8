/*
 * Loads a small generated model file, or an edited copy of it, through try_load, then checks
 * either what ended up in the chatterbox_model or the exact text of the refusal. The edited copies
 * come from rewrite_gguf, which can change keys, leave out tensors, swap in a tensor or reverse
 * the tensor order. A test that passes its own model to a successful load must call
 * release_model_resources on it afterwards; the refusal tests pass none. The rope factors, the
 * registry of stacked buffers and the rounding to huge pages are also tested directly, without a
 * file. The verbose flag and the registry are process-wide state, so a test that touches them has
 * to put them back.
 */
#include "t3/t3_model.h"
#include "t3/t3_names.h"
#include "t3/t3_stack_registry.h"
#include "t3/t3_weight_pages.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

using namespace zov_uri::chatterbox;

namespace {

// Copies through the backend call instead of reading t->data, so it does not depend on where the
// tensor's memory lives. The byte count is elements times four, so the tensor must be F32; a
// narrower type would make the read run past its data.
std::vector<float> tensor_floats(const ggml_tensor * t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(T3Load, TinyFileGivesHyperparametersShapesAndTokenizer) {
    scratch_dir dir;
    const std::string path = make_tiny_t3(dir);
    const t3_tiny_sizes & z = t3_tiny();
    chatterbox_model m;
    const load_result r = try_load(path, 0, &m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");  // the summary lines wait for the verbose flag
    const auto & hp = m.hparams;
    EXPECT_EQ(hp.variant, 1);
    EXPECT_EQ(hp.n_embd, z.embd);
    EXPECT_EQ(hp.n_head, z.heads);
    EXPECT_EQ(hp.n_kv_head, z.kv_heads);
    EXPECT_EQ(hp.head_dim, z.head_dim);
    EXPECT_EQ(hp.intermediate_size, z.inter);
    EXPECT_EQ(hp.n_layer, z.layers);
    EXPECT_EQ(hp.n_ctx, z.n_ctx);
    EXPECT_EQ(hp.speech_vocab_size, z.speech_vocab);
    EXPECT_EQ(hp.text_vocab_size, z.text_vocab);
    // The two speech marker tokens are the last two ids of the vocabulary: with 40 speech tokens,
    // start is 38 and stop is 39.
    EXPECT_EQ(hp.start_speech_token, z.speech_vocab - 2);
    EXPECT_EQ(hp.stop_speech_token, z.speech_vocab - 1);
    EXPECT_EQ(hp.start_text_token, 3);
    EXPECT_EQ(hp.stop_text_token, 0);
    EXPECT_EQ(hp.cond_prompt_length, z.cond_prompt);
    EXPECT_EQ(hp.perceiver_query_tokens, z.queries);
    EXPECT_EQ(hp.perceiver_num_heads, z.perceiver_heads);
    EXPECT_TRUE(hp.emotion_adv);
    EXPECT_FLOAT_EQ(hp.norm_eps, 1e-5f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 500000.0f);
    EXPECT_FLOAT_EQ(hp.rope_scaling_factor, 8.0f);
    EXPECT_EQ(hp.rope_original_max_position, 8192);

    ASSERT_EQ(m.layers_mtl.size(), size_t(z.layers));
    // Layer 13 is the last of the 14, so an index slip at the end of the layer loop would show
    // here. Q has 16 heads of 4, so 64 rows, while K has only the 8 key-value heads, so 32 rows.
    EXPECT_EQ(m.layers_mtl[13].wq->ne[1], z.heads * z.head_dim);
    EXPECT_EQ(m.layers_mtl[13].wk->ne[1], z.kv_heads * z.head_dim);
    EXPECT_EQ(m.layers_mtl[0].w_down->ne[0], z.inter);
    EXPECT_EQ(m.speech_head->ne[1], z.speech_vocab);
    EXPECT_EQ(m.speech_pos_emb->ne[1], z.speech_pos);
    EXPECT_EQ(m.builtin_cond_prompt_speech_tokens->type, GGML_TYPE_I32);
    EXPECT_EQ(ggml_get_name(m.perceiver.proj_out_b), std::string(t3_tensor::perceiver_proj_out_b));
    EXPECT_EQ(m.wpe, nullptr);  // turbo only
    // The cache size follows from the hyperparameters: 128 positions x 14 layers x 4 x 8 x 2 =
    // 114688 elements. The cast on the first factor keeps the whole product in 64 bits.
    EXPECT_EQ(ggml_nelements(m.memory_k), int64_t(z.n_ctx) * z.layers * z.head_dim * z.kv_heads * 2);
    EXPECT_EQ(ggml_nelements(m.memory_v), ggml_nelements(m.memory_k));
    // Every tensor of the file (the VoiceEncoder's filter bank, 3 x 4 LSTM and 2 projection
    // tensors too), not the rope factors.
    EXPECT_EQ(m.tensors.size(), size_t(23 + 9 * z.layers + 1 + 14));
    EXPECT_EQ(m.tensors.count(t3_tensor::rope_freq_factors), 0u);

    // The weights are the file's own bytes.
    ggml_context * data = nullptr;
    // With no_alloc false, gguf reads the tensor data into a second context returned through data.
    // That context is not owned by g, so both have to be freed below.
    gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
    ASSERT_NE(g, nullptr);
    for (const char * name : {t3_tensor::text_emb, t3_tensor::builtin_speaker_emb, "model/h7/attn/o/w"}) {
        const ggml_tensor * f = ggml_get_tensor(data, name);
        // Using at() makes a name missing from the map fail the test by exception instead of
        // inserting a null tensor.
        const std::vector<float> got = tensor_floats(m.tensors.at(name));
        ASSERT_EQ(got.size(), size_t(ggml_nelements(f))) << name;
        // Compares bit for bit, without a tolerance, because loading must not convert or round the
        // weights. The element counts were asserted equal first, so memcmp stays inside both
        // arrays.
        EXPECT_EQ(0, std::memcmp(got.data(), f->data, ggml_nbytes(f))) << name;
    }
    gguf_free(g);
    ggml_free(data);

    // These factors are not stored in the file, as the count of 0 above shows; they must equal
    // what the helper derives from the loaded hyperparameters, float for float.
    EXPECT_EQ(tensor_floats(m.rope_freq_factors), detail::compute_llama3_freq_factors(hp));
    EXPECT_EQ(m.mtl_tokenizer_json, tiny_mtl_tokenizer_json());
    EXPECT_EQ(m.mtl_languages, tiny_mtl_languages());
    release_model_resources(m);
    // Release also clears the pointers, so a later look at the model finds null and not a dangling
    // tensor.
    EXPECT_EQ(m.backend, nullptr);
    EXPECT_EQ(m.text_emb, nullptr);
}

// Each block's Q, K and V, and gate and up, are read by one product over the matrices
// placed back to back; that holds whatever order the file keeps them in.
TEST(T3Load, BlockMatricesAreStackedInTheirOrderWhateverTheFileOrder) {
    scratch_dir dir;
    const std::string path = make_tiny_t3(dir);
    const std::string reversed = dir.file("t3_reversed.gguf");
    t3_file_edit edit;
    edit.reverse_tensors = true;
    ASSERT_TRUE(rewrite_gguf(path, reversed, edit));
    ggml_context * data = nullptr;
    // The expected bytes are taken from the original file for both loads. Tensors are looked up by
    // name, so the reversed copy must give the same stacks.
    gguf_context * g = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
    ASSERT_NE(g, nullptr);
    const struct {
        int layer;
        // A pointer to member lets one loop check both kinds of stack; it is applied to the chosen
        // layer with .* below.
        ggml_tensor * llama_layer::*stacked;
        std::vector<t3_block_tensor> parts;
    } stacks[] = {{0, &llama_layer::wqkv, {t3_block_tensor::attn_q, t3_block_tensor::attn_k, t3_block_tensor::attn_v}},
                  {13, &llama_layer::wqkv, {t3_block_tensor::attn_q, t3_block_tensor::attn_k, t3_block_tensor::attn_v}},
                  {5, &llama_layer::w_gate_up, {t3_block_tensor::mlp_gate, t3_block_tensor::mlp_up}}};
    for (const std::string & file : {path, reversed}) {
        chatterbox_model m;
        const load_result r = try_load(file, 0, &m);
        ASSERT_TRUE(r.ok) << r.err;
        for (const auto & st : stacks) {
            const ggml_tensor * s = m.layers_mtl[size_t(st.layer)].*st.stacked;
            ASSERT_NE(s, nullptr) << file << ", layer " << st.layer;
            std::vector<float> want;
            // Appends the parts in the order the product expects them. For wqkv that puts the 64
            // rows of Q first, then the 32 rows of K, then V. Plain appending is right because
            // ggml keeps the ne[0] values of a row next to each other and the parts are joined
            // along ne[1].
            for (t3_block_tensor part : st.parts) {
                const ggml_tensor * f = ggml_get_tensor(data, t3_block_tensor_name(st.layer, part).c_str());
                want.insert(want.end(), static_cast<const float *>(f->data),
                            static_cast<const float *>(f->data) + ggml_nelements(f));
            }
            // The row width must stay the embedding width of 64; only the number of rows grows
            // when matrices are stacked.
            EXPECT_EQ(s->ne[0], t3_tiny().embd);
            EXPECT_EQ(tensor_floats(s), want) << file << ", layer " << st.layer;
        }
        release_model_resources(m);
    }
    gguf_free(g);
    ggml_free(data);
}

TEST(T3Load, VerboseLoadPrintsBackendAndSummaryLines) {
    scratch_dir dir;
    g_log_verbose = 1;
    const load_result r = try_load(make_tiny_t3(dir));
    // The flag is global, so it is cleared before the first assertion. ASSERT_TRUE returns from
    // the test when it fails, and a flag left on would add log lines to the messages other tests
    // compare exactly.
    g_log_verbose = 0;
    ASSERT_TRUE(r.ok);
    // Searches for the line instead of comparing the whole text, since a verbose load prints
    // several lines.
    EXPECT_NE(r.err.find("init_backend: using CPU backend\n"), std::string::npos);
    EXPECT_NE(r.err.find("load_model_gguf_mtl: ctx=128 embd=64 layers=14 heads=16 kv_heads=8 head_dim=4 inter=96 "
                         "text_vocab=256 speech_vocab=40 cond_prompt=6\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("languages=23\n"), std::string::npos);
}

TEST(T3Load, ContextOverrideOnlyLowers) {
    scratch_dir dir;
    const std::string path = make_tiny_t3(dir);
    struct row {
        int override_ctx, want;
    };
    // Zero and negative values mean no override, and 500 is above the file's 128, so those three
    // rows keep 128. Only 64 takes effect.
    for (const row & c : {row{0, 128}, row{-5, 128}, row{64, 64}, row{500, 128}}) {
        chatterbox_model m;
        ASSERT_TRUE(try_load(path, c.override_ctx, &m).ok);
        EXPECT_EQ(m.hparams.n_ctx, c.want) << c.override_ctx;
        // The cache must be sized from the lowered context and not from the file's value: 64
        // positions give 57344 elements, half of the 114688 at 128.
        EXPECT_EQ(ggml_nelements(m.memory_k), int64_t(c.want) * 14 * 4 * 8 * 2);
        release_model_resources(m);
    }
}

TEST(T3Load, BrokenKeysAreRefusedWithTheirMessage) {
    scratch_dir dir;
    const std::string path = make_tiny_t3(dir);
    struct row {
        const char * what;
        std::function<void(gguf_context *)> edit;
        std::string want;
    };
    // The inner lambda copies the key pointer, because the parameter of drop is gone by the time
    // the edit runs.
    auto drop = [](const char * key) { return [key](gguf_context * g) { gguf_remove_key(g, key); }; };
    // Each row damages one aspect of a good file and expects one full message. The type numbers in
    // the texts are gguf's own: a float key reports 6 and an unsigned 32-bit key reports 4. In the
    // width case head_dim becomes 5, so 16 heads would need a width of 80 where the file says 64.
    const std::vector<row> cases = {
        {"first key", drop(t3_key::text_vocab_size), "load_model_gguf_mtl: missing GGUF key: chatterbox.text_vocab_size\n"},
        {"bool key", drop(t3_key::emotion_adv), "load_model_gguf_mtl: missing GGUF key: chatterbox.emotion_adv\n"},
        {"last key", drop(t3_key::rope_original_max_position),
         "load_model_gguf_mtl: missing GGUF key: chatterbox.rope.original_max_position\n"},
        {"wrong type", [](gguf_context * g) { gguf_set_val_f32(g, t3_key::n_embd, 64.0f); },
         "load_model_gguf_mtl: GGUF key chatterbox.n_embd has type 6, expected 4\n"},
        {"equal rope factors",
         [](gguf_context * g) {
             // Equal factors are the edge of the rule: the high one must be strictly greater,
             // because their difference is a divisor in the smooth band.
             gguf_set_val_f32(g, t3_key::rope_low_freq_factor, 4.0f);
             gguf_set_val_f32(g, t3_key::rope_high_freq_factor, 4.0f);
         },
         "load_model_gguf_mtl: invalid llama3 rope freq config: high_freq_factor (4.000000) must be > "
         "low_freq_factor (4.000000) to avoid div-by-zero in compute_llama3_freq_factors\n"},
        {"zero scaling", [](gguf_context * g) { gguf_set_val_f32(g, t3_key::rope_scaling_factor, 0.0f); },
         "load_model_gguf_mtl: invalid llama3 rope_scaling_factor: must be non-zero\n"},
        {"zero original context", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::rope_original_max_position, 0); },
         "load_model_gguf_mtl: invalid rope.original_max_position: must be > 0\n"},
        {"heads not dividing width", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::head_dim, 5); },
         "load_model_gguf_mtl: inconsistent model sizes in GGUF keys\n"},
        {"numeric variant", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::variant, 1); },
         "load_model_gguf: chatterbox.variant has unexpected GGUF type 4 (expected STRING); refusing to load\n"},
        // Without the variant, or with another one, the file is read as a turbo model, whose
        // key family the multilingual file lacks.
        {"no variant", drop(t3_key::variant), "load_model_gguf: missing GGUF key: chatterbox.layer_norm_eps\n"},
        {"other variant", [](gguf_context * g) { gguf_set_val_str(g, t3_key::variant, "t3_other"); },
         "load_model_gguf: missing GGUF key: chatterbox.layer_norm_eps\n"},
        {"no tokenizer", drop(t3_key::mtl_json),
         "load_model_gguf_mtl: GGUF missing tokenizer.ggml.mtl_json; re-run scripts/convert-t3-mtl-to-gguf.\n"},
        {"numeric tokenizer", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::mtl_json, 3); },
         "load_model_gguf_mtl: tokenizer.ggml.mtl_json has unexpected GGUF type 4 (expected GGUF_TYPE_STRING); "
         "re-run scripts/convert-t3-mtl-to-gguf.\n"},
    };
    for (const row & c : cases) {
        const std::string bad = dir.file("bad.gguf");
        // The braces fill the edit in order: key changes, tensors to leave out, replacement
        // tensors. The same output name is overwritten on each pass.
        ASSERT_TRUE(rewrite_gguf(path, bad, {c.edit, {}, {}})) << c.what;
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << c.what;
        // Compares the entire text, so a refusal must print this one message and nothing before or
        // after it.
        EXPECT_EQ(r.err, c.want) << c.what;
    }
}

// The language list is optional, unlike the tokenizer: a wrong type gives an empty list and the
// load still succeeds. The tokenizer is checked too, to show that the rest of the metadata was
// read.
TEST(T3Load, LanguageListOfAnotherTypeLoadsEmpty) {
    scratch_dir dir;
    const std::string bad = dir.file("langs.gguf");
    const int32_t codes[] = {1, 2, 3};
    ASSERT_TRUE(rewrite_gguf(make_tiny_t3(dir), bad,
                             {[&](gguf_context * g) { gguf_set_arr_data(g, t3_key::mtl_languages, GGUF_TYPE_INT32, codes, 3); },
                              {},
                              {}}));
    chatterbox_model m;
    ASSERT_TRUE(try_load(bad, 0, &m).ok);
    EXPECT_TRUE(m.mtl_languages.empty());
    EXPECT_FALSE(m.mtl_tokenizer_json.empty());
    release_model_resources(m);
}

TEST(T3Load, MissingOrMisshapenTensorsAreRefused) {
    scratch_dir dir;
    const std::string path = make_tiny_t3(dir);
    // The names sample the places a tensor can be looked up from: top level, perceiver, built-in
    // voice, and the first and last layers.
    for (const char * name : {t3_tensor::text_emb, t3_tensor::text_head, t3_tensor::perceiver_proj_out_b,
                              t3_tensor::builtin_cond_tokens, "model/h13/mlp/down/w", "model/h0/ln_attn/g"}) {
        const std::string bad = dir.file("bad.gguf");
        ASSERT_TRUE(rewrite_gguf(path, bad, {{}, {name}, {}}));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.err, std::string("load_model_gguf_mtl: missing tensor: ") + name + "\n");
    }

    struct row {
        const char * name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::string want;
    };
    // Shapes are in ggml order, row width first, so the speech head is 64 wide with 40 rows, and
    // 39 is one token short. The F16 row keeps its type as the only complaint, which shows that
    // the type is checked as well as the shape.
    const std::vector<row> cases = {
        {"chatterbox/speech_head", GGML_TYPE_F32, {64, 39}, "tensor chatterbox/speech_head has shape [64, 39], expected [64, 40]"},
        {"model/h3/attn/k/w", GGML_TYPE_F32, {64, 64}, "tensor model/h3/attn/k/w has shape [64, 64], expected [64, 32]"},
        {"chatterbox/builtin/speaker_emb", GGML_TYPE_F16, {16}, "chatterbox/builtin/speaker_emb must be F32"},
        {"chatterbox/builtin/cond_prompt_speech_tokens", GGML_TYPE_I32, {5},
         "tensor chatterbox/builtin/cond_prompt_speech_tokens has shape [5], expected [6]"},
    };
    for (const row & c : cases) {
        const std::string bad = dir.file("bad.gguf");
        // Zeros are enough as content, because the load has to stop at the type or shape.
        ASSERT_TRUE(rewrite_gguf(path, bad, {{}, {}, zeroed_tensor(c.name, c.type, c.ne)}));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, "load_model_gguf_mtl: " + c.want + "\n");
    }
}

TEST(T3Load, TruncatedOrForeignFilesGiveAClearError) {
    scratch_dir dir;
    const std::vector<uint8_t> good = read_bytes(make_tiny_t3(dir));
    const std::string bad = dir.file("cut.gguf");
    // The cuts run from an empty file through the metadata and the middle to a file short of just
    // its last byte, so the loader must also notice that the tensor data is incomplete.
    for (size_t keep : {size_t(0), size_t(3), size_t(24), size_t(200), good.size() / 2, good.size() - 1}) {
        write_bytes(bad, std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(keep)));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << keep;
        EXPECT_NE(r.err.find("failed to open '" + bad + "'"), std::string::npos) << keep << ": " << r.err;
    }
    // Bytes that do not begin with the GGUF magic are refused, as is an absent path. Only the
    // failure is checked for these two, not the wording.
    write_bytes(bad, std::vector<uint8_t>(4096, 0x5a));
    EXPECT_FALSE(try_load(bad).ok);
    EXPECT_FALSE(try_load(dir.file("absent.gguf")).ok);
}

TEST(T3Load, Llama3FactorsRunFromOneToTheScale) {
    chatterbox_hparams hp;
    hp.head_dim = 64;
    hp.rope_theta = 500000.0f;
    hp.rope_scaling_factor = 8.0f;
    hp.rope_low_freq_factor = 1.0f;
    hp.rope_high_freq_factor = 4.0f;
    hp.rope_original_max_position = 8192;
    const std::vector<float> f = detail::compute_llama3_freq_factors(hp);
    // Rotary positions turn pairs of dimensions, so a head of 64 needs 32 factors.
    ASSERT_EQ(f.size(), 32u);
    // The first pair has wavelength 2 pi, far below 2048, so it is left alone. The last has a
    // wavelength of about two million, far above 8192, so it gets the full scale of 8.
    EXPECT_FLOAT_EQ(f.front(), 1.0f);
    EXPECT_FLOAT_EQ(f.back(), 8.0f);
    // In between, the smooth band: each factor from an independent double computation.
    for (size_t i = 0; i < f.size(); ++i) {
        const double freq = 1.0 / std::pow(500000.0, double(2 * i) / 64.0);
        const double wavelen = 2 * M_PI / freq;
        double scaled = freq;
        // The band limits are the original context divided by the two factors: 8192 / 1 = 8192 for
        // the low one and 8192 / 4 = 2048 for the high one.
        if (wavelen > 8192.0) {
            scaled = freq / 8;
        } else if (wavelen >= 2048.0) {
            // The weight falls from 1 at wavelength 2048 to 0 at 8192, which joins both outer
            // cases without a jump. At 4096 it is (2 - 1) / 3 = 1/3, so scaled is 1/3 + (2/3) / 8
            // = 5/12 of freq and the factor is 12/5 = 2.4.
            const double smooth = (8192.0 / wavelen - 1) / 3;
            scaled = smooth * freq + (1 - smooth) * freq / 8;
        }
        // A factor is a divisor of the frequency, hence freq over scaled. The tolerance is
        // relative, so it is equally strict at 1 and at 8.
        EXPECT_NEAR(f[i], freq / scaled, 1e-4 * (freq / scaled)) << i;
        if (i) {
            EXPECT_GE(f[i], f[i - 1]);
        }
    }
}

}  // namespace

namespace {

TEST(T3StackRegistry, UnregisterRemovesThePairAndTheExitReleaseFreesTheRest) {
    auto make_pair = [](ggml_backend_t backend) {
        // The context is created with no_alloc, so it holds only the tensor's description; the
        // data is in the buffer allocated on the backend. That is why an entry has two things to
        // free.
        ggml_context * ctx = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        return t3_stack_entry{ggml_backend_alloc_ctx_tensors(ctx, backend), ctx};
    };
    ggml_backend_t backend = detail::init_backend(0);
    const t3_stack_entry a = make_pair(backend), b = make_pair(backend);
    t3_stack_register(a.buffer, a.ctx);
    t3_stack_register(b.buffer, b.ctx);
    // Registering a second time must not leave an extra entry: the single unregister below has to
    // leave only b.
    t3_stack_register(a.buffer, a.ctx);
    EXPECT_TRUE(t3_stack_atexit_registered);
    t3_stack_unregister(a.buffer, a.ctx);
    // The list is global, so a size of 1 also requires that no pair registered elsewhere in the
    // process is still in it.
    ASSERT_EQ(t3_stack_registry.size(), 1u);
    EXPECT_EQ(t3_stack_registry[0].ctx, b.ctx);
    // Unregistering only forgets the pair. Its owner still has to free the buffer and the context.
    ggml_backend_buffer_free(a.buffer);
    ggml_free(a.ctx);
    t3_stack_release_atexit();  // frees b; a leak or double free shows under the sanitizers
    // The list must be emptied as well as freed, because the handler is flagged as registered for
    // process exit and would otherwise free b again.
    EXPECT_TRUE(t3_stack_registry.empty());
    // The backend goes last, after the buffers that were allocated from it.
    ggml_backend_free(backend);
}

}  // namespace

namespace {

// Only whole huge pages inside the weight buffer are advised: a page that reaches past
// either end would take in memory the buffer does not own.
TEST(T3WeightPages, AdvisedSpanIsTheWholeHugePagesInsideTheBuffer) {
    constexpr std::uintptr_t H = detail::huge_page_bytes;
    struct row {
        const char * what;
        std::uintptr_t base;
        std::size_t size, first_pages, pages;  // first and length in huge pages from 0
    };
    // The start rounds up and the end rounds down. A base of 4H + 64 with size 3H ends at 7H + 64,
    // so pages 5 and 6 remain. With size H it ends at 5H + 64, and both ends round to 5H, leaving
    // nothing. In the last row base plus size wraps around, which must give an empty span and not
    // a huge one.
    const row rows[] = {
        {"aligned, whole pages", 4 * H, 3 * H, 4, 3},
        {"unaligned start and end", 4 * H + 64, 3 * H, 5, 2},
        {"ends just short of a page", 4 * H, 2 * H - 1, 4, 1},
        {"smaller than a page", 4 * H + 64, H, 0, 0},
        {"empty", 4 * H, 0, 0, 0},
        {"reaches past the address space", UINTPTR_MAX - H, 2 * H, 0, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const detail::page_span s = detail::whole_huge_pages(r.base, r.size);
        EXPECT_EQ(s.length, r.pages * H);
        // For an empty span only the length counts, so its start is left unchecked.
        if (r.pages > 0) {
            EXPECT_EQ(s.first, r.first_pages * H);
        }
    }
}

}  // namespace
