/*
 * Checks what load_model_gguf accepts and what it fills in, using a tiny valid file and damaged
 * copies of it. try_load returns the success flag with the text printed during the load, and hands
 * over the model when given a pointer, which the test must then release. rewrite_gguf makes the
 * damaged copies through three slots: an edit of the keys, a list of tensors to leave out, and a
 * hook that may replace a tensor. Failures are compared by message, so a file refused for the
 * wrong reason does not pass.
 */
#include "t3/t3_names.h"
#include "t3/t3_turbo_graph.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zov_uri::chatterbox;

namespace {

TEST(T3TurboLoad, TinyFileGivesHyperparametersBlocksCacheAndTokenizer) {
    scratch_dir dir;
    const t3_turbo_tiny_sizes & z = t3_turbo_tiny();
    chatterbox_model m;
    const load_result r = try_load(make_tiny_turbo(dir), 0, &m);
    ASSERT_TRUE(r.ok) << r.err;
    // A successful load prints nothing unless verbose logging is on.
    EXPECT_EQ(r.err, "");
    const auto & hp = m.hparams;
    const tiny_gpt2_vocab vocab = tiny_gpt2_tokenizer();
    EXPECT_EQ(hp.variant, 0);
    EXPECT_EQ(hp.n_embd, z.embd);
    EXPECT_EQ(hp.n_head, z.heads);
    EXPECT_EQ(hp.n_layer, z.layers);
    EXPECT_EQ(hp.n_ctx, z.n_ctx);
    EXPECT_EQ(hp.text_vocab_size, int(vocab.tokens.size()));
    EXPECT_EQ(hp.speech_vocab_size, z.speech_vocab);
    EXPECT_EQ(hp.start_speech_token, z.speech_vocab - 2);
    EXPECT_EQ(hp.stop_speech_token, z.speech_vocab - 1);
    EXPECT_EQ(hp.speaker_embed_size, z.speaker);
    EXPECT_EQ(hp.cond_prompt_length, z.cond_prompt);
    EXPECT_FLOAT_EQ(hp.norm_eps, 1e-5f);
    EXPECT_EQ(hp.head_dim, 0);  // the turbo passes use n_embd / n_head

    ASSERT_EQ(m.layers.size(), size_t(z.layers));
    // The containers and tensors that this kind of file does not use stay empty or null.
    EXPECT_TRUE(m.layers_mtl.empty());
    // The last block is checked because a wrong layer index would show there: three layers end at
    // h2.
    const gpt2_layer & last = m.layers.back();
    EXPECT_EQ(ggml_get_name(last.ln_1_g), std::string("model/h2/ln_1/g"));
    EXPECT_EQ(ggml_get_name(last.c_proj_b), std::string("model/h2/attn/c_proj/b"));
    EXPECT_EQ(ggml_get_name(last.proj_w), std::string("model/h2/mlp/c_proj/w"));
    // Query, key and value share one matrix, hence 3 * 32 = 96 outputs.
    EXPECT_EQ(last.c_attn_w->ne[1], 3 * z.embd);
    EXPECT_EQ(last.fc_w->ne[1], z.mlp);
    EXPECT_EQ(m.wpe->ne[1], z.positions);
    EXPECT_EQ(m.speech_head_bias->ne[0], z.speech_vocab);
    EXPECT_EQ(m.text_pos_emb, nullptr);
    // The cache holds one embedding per layer and context position: 32 * 3 * 64 = 6144 values for
    // the keys and as many for the values.
    EXPECT_EQ(ggml_nelements(m.memory_k), int64_t(z.embd) * z.layers * z.n_ctx);
    EXPECT_EQ(ggml_nelements(m.memory_v), ggml_nelements(m.memory_k));
    EXPECT_EQ(m.tok_tokens, vocab.tokens);
    EXPECT_EQ(m.tok_merges, vocab.merges);
    release_model_resources(m);
    // Release also resets the struct, so no pointer into freed buffers remains in it.
    EXPECT_EQ(m.backend, nullptr);
    EXPECT_EQ(m.wpe, nullptr);
    EXPECT_TRUE(m.layers.empty());
}

TEST(T3TurboLoad, VerboseLoadPrintsTheSummaryAndTokenizerLines) {
    scratch_dir dir;
    const tiny_gpt2_vocab vocab = tiny_gpt2_tokenizer();
    g_log_verbose = 1;
    const load_result r = try_load(make_tiny_turbo(dir));
    // The flag is global and is cleared before the first ASSERT. If that assertion returned early
    // with the flag still set, later tests that compare the whole output would fail too.
    g_log_verbose = 0;
    ASSERT_TRUE(r.ok) << r.err;
    // The lines are searched for one by one because the output also holds a weights line whose
    // figures are not fixed here.
    EXPECT_NE(r.err.find("init_backend: using CPU backend\n"), std::string::npos);
    EXPECT_NE(r.err.find("load_model_gguf: ctx=64 embd=32 layers=3 heads=4 text_vocab=" +
                         std::to_string(vocab.tokens.size()) + " speech_vocab=48 cond_prompt=6\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("load_model_gguf: weights="), std::string::npos);
    EXPECT_NE(r.err.find("load_model_gguf: tokenizer embedded (" + std::to_string(vocab.tokens.size()) + " tokens, " +
                         std::to_string(vocab.merges.size()) + " merges)\n"),
              std::string::npos)
        << r.err;
}

TEST(T3TurboLoad, WithoutTokenizerArraysItLoadsForTokenInput) {
    scratch_dir dir;
    const std::string bare = dir.file("bare.gguf");
    // Only the merges are removed, yet the tokens must come back empty as well: half a tokenizer
    // counts as none.
    ASSERT_TRUE(rewrite_gguf(make_tiny_turbo(dir), bare, {[](gguf_context * g) { gguf_remove_key(g, t3_key::gpt2_merges); }, {}, {}}));
    chatterbox_model m;
    const load_result r = try_load(bare, 0, &m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "load_model_gguf: no embedded tokenizer; --tokenizer-dir will be required for --text\n");
    EXPECT_TRUE(m.tok_tokens.empty());
    EXPECT_TRUE(m.tok_merges.empty());
    ggml_gallocr_t g = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
    std::vector<float> logits;
    int n_past = 0;
    // Token ids go straight into the prompt, so evaluation needs no tokenizer, only ids below the
    // text vocabulary size.
    EXPECT_TRUE(eval_prompt(m, g, 1, {70, 71, 72}, logits, n_past));
    EXPECT_EQ(logits.size(), size_t(m.hparams.speech_vocab_size));
    ggml_gallocr_free(g);
    release_model_resources(m);
}

TEST(T3TurboLoad, ContextOverrideOnlyLowersAndSizesTheCache) {
    scratch_dir dir;
    const std::string path = make_tiny_turbo(dir);
    struct row {
        int override_ctx, want;
    };
    // Zero and negative overrides mean no override, and 500 is held to the file's 64 because the
    // override can only shrink the context. With 40 the cache shrinks too, to 40 * 32 * 3 = 3840
    // values.
    for (const row & c : {row{0, 64}, row{-5, 64}, row{40, 40}, row{500, 64}}) {
        chatterbox_model m;
        ASSERT_TRUE(try_load(path, c.override_ctx, &m).ok);
        EXPECT_EQ(m.hparams.n_ctx, c.want) << c.override_ctx;
        EXPECT_EQ(ggml_nelements(m.memory_k), int64_t(c.want) * 32 * 3) << c.override_ctx;
        release_model_resources(m);
    }
}

TEST(T3TurboLoad, BrokenKeysAreRefusedWithTheirMessage) {
    scratch_dir dir;
    const std::string path = make_tiny_turbo(dir);
    // want leaves out the "load_model_gguf: " prefix and the newline, which the comparison adds.
    struct row {
        const char * what;
        std::function<void(gguf_context *)> edit;
        std::string want;
    };
    // The returned edit keeps the key pointer, not a copy of the text, so the key must outlive the
    // table; string constants do.
    auto drop = [](const char * key) { return [key](gguf_context * g) { gguf_remove_key(g, key); }; };
    const int32_t ids[] = {1, 2};
    // The type numbers are GGUF's own: 6 is a 32-bit float and 4 an unsigned 32-bit integer. Five
    // heads cannot split a width of 32 evenly, and zero layers fails the same size check. The last
    // case keeps the tokens key but stores integers where strings are expected.
    const std::vector<row> cases = {
        {"first key", drop(t3_key::text_vocab_size), "missing GGUF key: chatterbox.text_vocab_size"},
        {"norm epsilon", drop(t3_key::layer_norm_eps), "missing GGUF key: chatterbox.layer_norm_eps"},
        {"last key", drop(t3_key::n_layer), "missing GGUF key: chatterbox.n_layer"},
        {"wrong type", [](gguf_context * g) { gguf_set_val_f32(g, t3_key::n_head, 4.0f); },
         "GGUF key chatterbox.n_head has type 6, expected 4"},
        {"heads not dividing width", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::n_head, 5); },
         "inconsistent model sizes in GGUF keys"},
        {"no layers", [](gguf_context * g) { gguf_set_val_u32(g, t3_key::n_layer, 0); },
         "inconsistent model sizes in GGUF keys"},
        {"tokens of numbers", [&](gguf_context * g) { gguf_set_arr_data(g, t3_key::gpt2_tokens, GGUF_TYPE_INT32, ids, 2); },
         "GGUF key tokenizer.ggml.tokens is not an array of strings"},
    };
    for (const row & c : cases) {
        // The same name is reused, so each turn overwrites the previous damaged copy.
        const std::string bad = dir.file("bad.gguf");
        ASSERT_TRUE(rewrite_gguf(path, bad, {c.edit, {}, {}})) << c.what;
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << c.what;
        // Comparing the whole output also proves that loading stops at the first problem, with a
        // single line printed.
        EXPECT_EQ(r.err, "load_model_gguf: " + c.want + "\n") << c.what;
    }
}

// A tensor whose shape disagrees with the keys would make the passes read outside it; the
// file is refused at load instead.
TEST(T3TurboLoad, MissingOrMisshapenTensorsAreRefused) {
    scratch_dir dir;
    const std::string path = make_tiny_turbo(dir);
    // The names mix top-level tensors with ones from the first and last block, so a check that
    // skipped either end of the layer loop would be noticed.
    for (const char * name : {t3_tensor::wpe, t3_tensor::speech_head_bias, t3_tensor::ln_f_b, t3_tensor::builtin_cond_tokens,
                              "model/h2/mlp/c_proj/b", "model/h0/ln_1/g"}) {
        const std::string bad = dir.file("bad.gguf");
        ASSERT_TRUE(rewrite_gguf(path, bad, {{}, {name}, {}}));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.err, std::string("load_model_gguf: missing tensor: ") + name + "\n");
    }

    struct row {
        const char * name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::string want;
    };
    // Most rows are off in one dimension. The attention matrix has 64 outputs where 3 * 32 = 96
    // are needed. For model/wpe just the row width is named in the message, since the number of
    // positions may differ from the context. The speaker embedding is refused for its type.
    const std::vector<row> cases = {
        {"model/h1/attn/c_attn/w", GGML_TYPE_F32, {32, 64}, "tensor model/h1/attn/c_attn/w has shape [32, 64], expected [32, 96]"},
        {"model/h0/mlp/c_fc/b", GGML_TYPE_F32, {79}, "tensor model/h0/mlp/c_fc/b has shape [79], expected [80]"},
        {"model/wpe", GGML_TYPE_F32, {31, 72}, "tensor model/wpe has shape [31, 72], expected rows of 32"},
        {"chatterbox/speech_head_bias", GGML_TYPE_F32, {47}, "tensor chatterbox/speech_head_bias has shape [47], expected [48]"},
        {"chatterbox/builtin/speaker_emb", GGML_TYPE_F16, {12}, "chatterbox/builtin/speaker_emb must be F32"},
        {"chatterbox/builtin/cond_prompt_speech_tokens", GGML_TYPE_I32, {5},
         "tensor chatterbox/builtin/cond_prompt_speech_tokens has shape [5], expected [6]"},
    };
    for (const row & c : cases) {
        const std::string bad = dir.file("bad.gguf");
        ASSERT_TRUE(rewrite_gguf(path, bad, {{}, {}, zeroed_tensor(c.name, c.type, c.ne)}));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, "load_model_gguf: " + c.want + "\n");
    }
}

TEST(T3TurboLoad, TruncatedFilesGiveTheOpenError) {
    scratch_dir dir;
    const std::vector<uint8_t> good = read_bytes(make_tiny_turbo(dir));
    const std::string bad = dir.file("cut.gguf");
    // The cuts run from an empty file to one that lacks only its last byte, so damage to the
    // tensor data is caught as well as damage to the keys.
    for (size_t keep : {size_t(0), size_t(24), good.size() / 2, good.size() - 1}) {
        write_bytes(bad, std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(keep)));
        const load_result r = try_load(bad);
        EXPECT_FALSE(r.ok) << keep;
        // The message is searched for, not compared whole, so further lines printed during the
        // failed open do not matter.
        EXPECT_NE(r.err.find("load_model_gguf: failed to open '" + bad + "'\n"), std::string::npos) << keep << ": " << r.err;
    }
}

}  // namespace
