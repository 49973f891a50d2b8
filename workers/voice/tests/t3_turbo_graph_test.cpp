/*
 * Runs the turbo T3 passes, eval_prompt and eval_step, on tiny generated model files and compares
 * their logits with a slow reference computed from the same weights. The fixture writes a file,
 * loads it and creates one graph allocator; eval_prompt then fills the model's key/value cache
 * from position 0 and sets n_past, and eval_step adds one token at the position the caller passes.
 * Further tests cover repeatability, the limits set by context, vocabulary and position table, and
 * the rule that a refused call leaves its outputs untouched.
 */
#include "t3/t3_turbo_graph.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

using namespace zov_uri::chatterbox;

namespace {

using vec = std::vector<double>;

// The turbo T3 stack written plainly in double precision from the file's weights: GPT-2
// blocks fed one token at a time against a growing key/value list per layer, with the
// tanh form of GELU.
struct reference_turbo {
    std::map<std::string, vec> w;
    chatterbox_hparams hp;
    // The lists only grow, so one object serves one sequence: a second prompt() on it would also
    // attend to the columns of the first.
    std::vector<std::vector<vec>> keys, values;  // [layer][position] -> E

    reference_turbo(const std::string & path, const chatterbox_hparams & h) : w(read_weights_f64(path)), hp(h) {
        keys.assign(size_t(hp.n_layer), {});
        values.assign(size_t(hp.n_layer), {});
    }
    vec row(const std::string & name, int64_t r) const {
        const vec & t = w.at(name);
        const int64_t E = hp.n_embd;
        return vec(t.begin() + r * E, t.begin() + (r + 1) * E);
    }
    // y = W x + b for a matrix of ggml shape [in, out].
    vec linear(const std::string & m_name, const std::string & b_name, const vec & x) const {
        const vec & m = w.at(m_name);
        const size_t in = x.size(), out = m.size() / in;
        vec y = w.at(b_name);
        for (size_t r = 0; r < out; ++r)
            for (size_t k = 0; k < in; ++k) y[r] += m[r * in + k] * x[k];
        return y;
    }
    static vec add(vec a, const vec & b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    }
    // The variance divides by n, not n - 1, and epsilon sits inside the square root. Moving either
    // would shift the reference away from the pass it judges.
    vec layer_norm(const vec & x, const std::string & prefix) const {
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= double(x.size());
        for (double v : x) var += (v - mean) * (v - mean);
        var /= double(x.size());
        const vec & g = w.at(prefix + "/g");
        const vec & b = w.at(prefix + "/b");
        vec y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + double(hp.norm_eps)) * g[i] + b[i];
        return y;
    }
    static double gelu(double x) {
        return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    }
    // One column (embedding plus position already added) through every block; its logits.
    vec feed(vec x) {
        const size_t E = size_t(hp.n_embd), H = size_t(hp.n_head), d = E / H;
        for (int l = 0; l < hp.n_layer; ++l) {
            const std::string b = "model/h" + std::to_string(l);
            // One projection yields query, key and value side by side. With E = 32 the query is
            // 0..31, the key 32..63 and the value 64..95.
            const vec qkv = linear(b + "/attn/c_attn/w", b + "/attn/c_attn/b", layer_norm(x, b + "/ln_1"));
            const vec q(qkv.begin(), qkv.begin() + long(E));
            keys[size_t(l)].emplace_back(qkv.begin() + long(E), qkv.begin() + long(2 * E));
            values[size_t(l)].emplace_back(qkv.begin() + long(2 * E), qkv.end());
            const auto & ks = keys[size_t(l)];
            const auto & vs = values[size_t(l)];
            vec o(E, 0.0);
            // Heads work on disjoint slices of d values: with 32 wide and 4 heads, head 1 reads
            // and writes 8..15.
            for (size_t h = 0; h < H; ++h) {
                vec s(ks.size());
                double mx = -1e300, z = 0;
                for (size_t p = 0; p < ks.size(); ++p) {
                    double dot = 0;
                    for (size_t i = 0; i < d; ++i) dot += q[h * d + i] * ks[p][h * d + i];
                    // Stores the scaled score and tracks the largest one in the same expression;
                    // the softmax below needs both.
                    mx = std::max(mx, s[p] = dot / std::sqrt(double(d)));
                }
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // z is at least 1. The common factor cancels in s[p] / z.
                for (double & v : s) z += (v = std::exp(v - mx));
                for (size_t p = 0; p < ks.size(); ++p)
                    for (size_t i = 0; i < d; ++i) o[h * d + i] += s[p] / z * vs[p][h * d + i];
            }
            // The residual is added to the x from before normalisation, and the second
            // normalisation must read this updated x.
            x = add(x, linear(b + "/attn/c_proj/w", b + "/attn/c_proj/b", o));
            vec f = linear(b + "/mlp/c_fc/w", b + "/mlp/c_fc/b", layer_norm(x, b + "/ln_2"));
            for (double & v : f) v = gelu(v);
            x = add(x, linear(b + "/mlp/c_proj/w", b + "/mlp/c_proj/b", f));
        }
        return linear("chatterbox/speech_head", "chatterbox/speech_head_bias", layer_norm(x, "model/ln_f"));
    }
    // Column order decides which position embedding is added: speaker projection, conditioning
    // speech tokens, text, then the start token. Five text tokens and six conditioning tokens give
    // 1 + 6 + 5 + 1 = 13 columns at positions 0 to 12.
    vec prompt(const std::vector<int32_t> & text) {
        std::vector<vec> cols;
        cols.push_back(linear("chatterbox/cond_spkr/w", "chatterbox/cond_spkr/b", w.at("chatterbox/builtin/speaker_emb")));
        // The weights were read as doubles, token ids included, so each id is cast back to an
        // integer before it picks a row.
        for (double t : w.at("chatterbox/builtin/cond_prompt_speech_tokens")) cols.push_back(row("chatterbox/speech_emb", int64_t(t)));
        for (int32_t t : text) cols.push_back(row("chatterbox/text_emb", t));
        cols.push_back(row("chatterbox/speech_emb", hp.start_speech_token));
        vec logits;
        // Every column has to be fed for its keys and values, but only the logits of the last one
        // are returned, which is the single row eval_prompt gives.
        for (size_t p = 0; p < cols.size(); ++p) logits = feed(add(cols[p], row("model/wpe", int64_t(p))));
        return logits;
    }
    // n_past selects the position embedding only; the key lists grow by themselves. The two agree
    // as long as the caller passes the number of columns fed so far.
    vec step(int32_t token, int n_past) { return feed(add(row("chatterbox/speech_emb", token), row("model/wpe", n_past))); }
};

struct T3Turbo : ::testing::Test {
    scratch_dir dir;
    std::string path;
    chatterbox_model model;
    ggml_gallocr_t galloc = nullptr;
    void SetUp() override {
        path = make_tiny_turbo(dir);
        // A context override of 0 keeps the context length stored in the file.
        ASSERT_TRUE(load_model_gguf(path, model, 0, 0));
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, so the allocator may still be
        // null. It goes before the model because its buffer type came from the model's backend.
        if (galloc) ggml_gallocr_free(galloc);
        release_model_resources(model);
    }
};

// ggml's GELU reads a half-precision table, which the reference does not; the rest of the
// pass is single precision.
void expect_close(const std::vector<float> & got, const vec & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.1) << what << ": logits too small to tell a fault from rounding";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3 * scale) << what << " [" << i << "]";
}

TEST_F(T3Turbo, PromptAndStepsMatchADoublePrecisionReference) {
    const std::vector<int32_t> text = {12, 200, 7, 64, 90};
    std::vector<float> logits;
    int n_past = 0;
    ASSERT_TRUE(eval_prompt(model, galloc, 2, text, logits, n_past));
    const int Nc = t3_turbo_tiny().cond_prompt;
    // The two extra columns are the speaker embedding and the start token: 5 + 6 + 2 = 13.
    EXPECT_EQ(n_past, int(text.size()) + Nc + 2);
    reference_turbo ref(path, model.hparams);
    expect_close(logits, ref.prompt(text), "prompt");
    // Steps run at positions 13 to 16. eval_step does not advance n_past, so the loop does, after
    // the reference has used the same value.
    for (int32_t token : {5, 17, 0, 46}) {
        ASSERT_TRUE(eval_step(model, galloc, 2, n_past, token, logits));
        expect_close(logits, ref.step(token, n_past), "step at " + std::to_string(n_past));
        ++n_past;
    }
}

TEST_F(T3Turbo, SameInputsGiveTheSameLogitsAndANewPromptStartsOver) {
    // Returns the prompt logits followed by those of the second step; the first step's logits are
    // overwritten but still shape the second through the cache. EXPECT is used because ASSERT
    // cannot return from a lambda that yields a value.
    auto run = [&](const std::vector<int32_t> & text, int threads) {
        std::vector<float> a, b;
        int n_past = 0;
        EXPECT_TRUE(eval_prompt(model, galloc, threads, text, a, n_past));
        EXPECT_TRUE(eval_step(model, galloc, threads, n_past, 9, b));
        EXPECT_TRUE(eval_step(model, galloc, threads, n_past + 1, 3, b));
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<float> first = run({1, 2, 3, 4, 5, 6, 7, 8, 9}, 1);
    // With one thread the results must be equal bit for bit, so a cache or scratch value carried
    // over from the first run would show here.
    EXPECT_EQ(first, run({1, 2, 3, 4, 5, 6, 7, 8, 9}, 1));
    // A shorter prompt over the longer one's cache never sees the stale positions.
    const std::vector<float> fresh = run({40, 41}, 1);
    // Twelve text tokens take positions 0 to 19 and the steps 20 and 21, while the two-token
    // prompt rewrites only 0 to 9 and its steps 10 and 11. The older entries beyond that must not
    // influence it.
    run({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1);
    EXPECT_EQ(fresh, run({40, 41}, 1));
    // Across thread counts the test asks for closeness rather than equality.
    const std::vector<float> threaded = run({1, 2, 3, 4, 5, 6, 7, 8, 9}, 4);
    ASSERT_EQ(first.size(), threaded.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(first[i], threaded[i], 1e-4);
}

TEST_F(T3Turbo, PromptMustFitTheContext) {
    const int Nc = t3_turbo_tiny().cond_prompt;
    chatterbox_model small;
    // The override cuts the context from 64 to 20, so the cache limit is reached with a short
    // prompt.
    ASSERT_TRUE(load_model_gguf(path, small, 20, 0));
    ggml_gallocr_t g2 = ggml_gallocr_new(ggml_backend_get_default_buffer_type(small.backend));
    std::vector<float> logits;
    int n_past = -1;
    // 20 - 6 - 2 = 12 text tokens fill the context exactly. n_past starts at -1, so reading 20
    // afterwards proves the call set it.
    ASSERT_TRUE(eval_prompt(small, g2, 1, std::vector<int32_t>(size_t(20 - Nc - 2), 4), logits, n_past));
    EXPECT_EQ(n_past, 20);
    // The last cache position is taken; a step there would write past the cache.
    logits.assign(2, 7.0f);
    ::testing::internal::CaptureStderr();
    // The sevens in logits and the 20 in n_past are markers: both calls must fail before they
    // write an output. The second prompt has 13 text tokens, one column too many.
    EXPECT_FALSE(eval_step(small, g2, 1, n_past, 4, logits));
    EXPECT_FALSE(eval_prompt(small, g2, 1, std::vector<int32_t>(size_t(21 - Nc - 2), 4), logits, n_past));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "eval_step: token 4 at n_past=20 is outside the model\neval_prompt: prompt 21 exceeds context 20\n");
    EXPECT_EQ(logits, std::vector<float>(2, 7.0f));
    EXPECT_EQ(n_past, 20);
    // Position 19 is the last valid one. The step reuses the slot of the prompt's final column and
    // succeeds, which places the limit exactly at 20.
    ASSERT_TRUE(eval_step(small, g2, 1, 19, 4, logits));
    EXPECT_EQ(logits.size(), size_t(small.hparams.speech_vocab_size));
    ggml_gallocr_free(g2);
    release_model_resources(small);
}

TEST_F(T3Turbo, IdsOutsideTheirTablesAreRefusedNotCrashed) {
    const int text_vocab = model.hparams.text_vocab_size, speech_vocab = model.hparams.speech_vocab_size;
    // step chooses the call under test: eval_step reads token and n_past, eval_prompt reads text.
    struct row {
        const char * what;
        bool step;
        std::vector<int32_t> text;
        int32_t token;
        int n_past;
    };
    // Each case breaks a single input. The speech id cases use position 20, well inside the
    // context of 64, and the negative position comes with the valid token 4, so the refusal can
    // only come from the named value.
    const std::vector<row> cases = {
        {"text id past the vocabulary", false, {3, text_vocab}, 0, 0},
        {"negative text id", false, {3, -1}, 0, 0},
        {"no text", false, {}, 0, 0},
        {"speech id past the vocabulary", true, {}, speech_vocab, 20},
        {"negative speech id", true, {}, -1, 20},
        {"negative position", true, {}, 4, -1},
    };
    for (const row & c : cases) {
        std::vector<float> logits = {1.0f};
        int n_past = 5;
        ::testing::internal::CaptureStderr();
        const bool ok = c.step ? eval_step(model, galloc, 1, c.n_past, c.token, logits)
                               : eval_prompt(model, galloc, 1, c.text, logits, n_past);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.what;
        const std::string want = c.step ? "eval_step: token " + std::to_string(c.token) + " at n_past=" +
                                              std::to_string(c.n_past) + " is outside the model\n"
                                        : "eval_prompt: " + std::to_string(c.text.size()) + " text tokens do not fit";
        // rfind from index 0 is a starts-with test; the prompt message continues with limits that
        // are not compared here.
        EXPECT_EQ(err.rfind(want, 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(logits, std::vector<float>{1.0f}) << c.what;
        EXPECT_EQ(n_past, 5) << c.what;
    }
    // The model still works after the refusals.
    std::vector<float> logits;
    int n_past = 0;
    EXPECT_TRUE(eval_prompt(model, galloc, 1, {3, 4}, logits, n_past));
}

// A position table shorter than the context bounds the positions as well.
TEST(T3TurboPositions, AShortPositionTableBoundsPromptAndSteps) {
    scratch_dir dir;
    const std::string path = dir.file("short_wpe.gguf");
    // Replaces the position table with its first 16 rows and passes other tensors through.
    // ggml_dup_tensor copies type and shape but neither data nor name, so both are set by hand;
    // without the name the loader would not find the table.
    auto shorten = [](ggml_context * ctx, ggml_tensor * t) {
        if (std::string(ggml_get_name(t)) != "model/wpe") return t;
        ggml_tensor * n = ggml_view_2d(ctx, t, t->ne[0], 16, t->nb[1], 0);
        n = ggml_dup_tensor(ctx, n);
        std::memcpy(n->data, t->data, ggml_nbytes(n));
        ggml_set_name(n, "model/wpe");
        return n;
    };
    ASSERT_TRUE(rewrite_gguf(make_tiny_turbo(dir), path, {{}, {}, shorten}));
    chatterbox_model m;
    ASSERT_TRUE(load_model_gguf(path, m, 0, 0));
    ASSERT_EQ(m.wpe->ne[1], 16);
    ggml_gallocr_t g = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
    const int Nc = t3_turbo_tiny().cond_prompt;
    std::vector<float> logits;
    int n_past = 0;
    ::testing::internal::CaptureStderr();
    // 17 - 6 - 2 = 9 text tokens need position 16, one past the table. Eight tokens end at
    // position 15 and fit, although the context itself would allow far more.
    EXPECT_FALSE(eval_prompt(m, g, 1, std::vector<int32_t>(size_t(17 - Nc - 2), 4), logits, n_past));
    EXPECT_TRUE(eval_prompt(m, g, 1, std::vector<int32_t>(size_t(16 - Nc - 2), 4), logits, n_past));
    EXPECT_FALSE(eval_step(m, g, 1, 16, 4, logits));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "eval_prompt: 9 text tokens do not fit the model (positions 16, text vocabulary " +
                       std::to_string(m.hparams.text_vocab_size) + ")\neval_step: token 4 at n_past=16 is outside the model\n");
    // Position 15 uses the last row of the table, so the step is accepted right at the edge.
    EXPECT_TRUE(eval_step(m, g, 1, 15, 4, logits));
    ggml_gallocr_free(g);
    release_model_resources(m);
}

TEST(T3TurboSeeds, TheFileSeedDecidesTheLogits) {
    scratch_dir dir;
    // Writes, loads and evaluates a separate file per call, with fixed text. Equal logits for two
    // file names therefore come from the seed, not from a shared file or model.
    auto logits_of = [&](uint32_t seed, const char * name) {
        const std::string p = dir.file(name);
        EXPECT_TRUE(write_tiny_voice_file("t3_turbo", p, seed));
        chatterbox_model m;
        EXPECT_TRUE(load_model_gguf(p, m, 0, 0));
        ggml_gallocr_t g = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend));
        std::vector<float> logits;
        int n_past = 0;
        EXPECT_TRUE(eval_prompt(m, g, 1, {10, 20, 30}, logits, n_past));
        ggml_gallocr_free(g);
        release_model_resources(m);
        return logits;
    };
    const std::vector<float> a = logits_of(7, "a.gguf");
    EXPECT_EQ(a, logits_of(7, "b.gguf"));
    EXPECT_NE(a, logits_of(8, "c.gguf"));
}

}  // namespace
