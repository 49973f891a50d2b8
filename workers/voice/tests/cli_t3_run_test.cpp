// Speech-token generation of the command-line modes on the tiny T3 files: the n-predict
// bound, seed determinism across segments, the turbo retries, the stop at the context or
// the speech-position table, and generation ahead on a background thread.
#include "cli_t3_run.h"
#include "t3/t3_graph.h"
#include "t3/t3_turbo_graph.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zov_uri::chatterbox::chatterbox_model;

// The tiny files, written once for the whole program.
const std::string & tiny_file(bool turbo) {
    static const scratch_dir dir;
    static const std::string turbo_path = make_tiny_turbo(dir), mtl_path = make_tiny_t3(dir);
    return turbo ? turbo_path : mtl_path;
}

struct loaded {
    chatterbox_model m;
    explicit loaded(bool turbo, int n_ctx = 0) { EXPECT_TRUE(try_load(tiny_file(turbo), n_ctx, &m).ok); }
    ~loaded() { zov_uri::chatterbox::release_model_resources(m); }
    // Text ids the model reads: a few GPT-2 letters, or start/letters/stop for the multilingual one.
    std::vector<int32_t> text(int n) const {
        std::vector<int32_t> t;
        if (m.hparams.variant == 1) t.push_back(m.hparams.start_text_token);
        for (int i = 0; i < n; ++i) t.push_back(40 + 3 * i);
        if (m.hparams.variant == 1) t.push_back(m.hparams.stop_text_token);
        return t;
    }
    void set_stop_bias(float v) {
        const size_t at = size_t(m.hparams.stop_speech_token) * sizeof(float);
        ggml_backend_tensor_set(m.speech_head_bias, &v, at, sizeof v);
    }
};

cli_params params_with(int seed, int n_predict) {
    cli_params p;
    p.seed = seed;
    p.n_predict = n_predict;
    p.threads = 2;
    return p;
}

std::vector<int32_t> generate(t3_generator & g, const std::vector<int32_t> & text, std::string * err = nullptr) {
    ::testing::internal::CaptureStderr();
    std::vector<int32_t> r;
    try {
        r = g.generate(text, "[t3 segment 1/1]");
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
}

TEST(CliT3Run, NPredictZeroGivesAtMostOneTokenPerText) {
    for (bool turbo : {true, false}) {
        loaded l(turbo);
        for (int seed : {0, 1}) {
            const cli_params p = params_with(seed, 0);
            t3_generator g(p, l.m);
            const auto toks = generate(g, l.text(3));
            EXPECT_LE(toks.size(), 1u) << (turbo ? "turbo" : "mtl") << " seed " << seed;
            for (int32_t t : toks) EXPECT_NE(t, l.m.hparams.stop_speech_token);
        }
    }
}

// Segments share one engine: the second depends on the seed and the first's accepted
// tries only, so the same seed gives the same run and another seed another one.
TEST(CliT3Run, TheSeedDecidesEverySegment) {
    for (bool turbo : {true, false}) {
        loaded l(turbo);
        auto run = [&](int seed) {
            const cli_params p = params_with(seed, 20);
            t3_generator g(p, l.m);
            std::vector<std::vector<int32_t>> out;
            out.push_back(generate(g, l.text(2)));
            out.push_back(generate(g, l.text(3)));
            EXPECT_EQ(g.tokens_total(), out[0].size() + out[1].size());
            return out;
        };
        const auto a = run(7), b = run(7), c = run(8);
        EXPECT_EQ(a, b) << (turbo ? "turbo" : "mtl");
        EXPECT_NE(a, c) << (turbo ? "turbo" : "mtl");
        EXPECT_FALSE(a[0].empty());
    }
}

// A turbo try that stops before five speech tokens per text token is tried again with the
// engine moved on; after four short tries the longest is kept.
TEST(CliT3Run, TurboRetriesAnEarlyStopAndKeepsTheLongest) {
    loaded l(true);
    l.set_stop_bias(1e4f);  // every try stops at once
    const cli_params p = params_with(1, 50);
    t3_generator g(p, l.m);
    std::string err;
    const auto toks = generate(g, l.text(3), &err);
    EXPECT_TRUE(toks.empty());
    for (int k = 1; k <= 3; ++k)
        EXPECT_NE(err.find("[t3 segment 1/1] early-stop at 0 tokens (expected >= 15 for 3 BPE tokens); retrying " +
                           std::to_string(k) + "/3\n"),
                  std::string::npos)
            << err;
    EXPECT_NE(err.find("all 4 retries produced short output; keeping longest (0 tokens)"), std::string::npos) << err;

    // One text token: the bound is 8.
    std::string err1;
    generate(g, l.text(1), &err1);
    EXPECT_NE(err1.find("(expected >= 8 for 1 BPE tokens)"), std::string::npos) << err1;
}

// A generation that never stops ends at the smaller of the context and the position
// table, with the tokens it has, instead of failing a step.
TEST(CliT3Run, AGenerationStopsAtTheContextOrPositionLimit) {
    struct limit_case {
        bool turbo;
        int n_ctx_override;
    };
    for (const limit_case c : {limit_case{true, 0}, limit_case{true, 30}, limit_case{false, 0}, limit_case{false, 40}}) {
        loaded l(c.turbo, c.n_ctx_override);
        l.m.hparams.stop_speech_token = -1;  // never sampled: nothing ends the take but the limit
        cli_params p = params_with(3, 1000);
        p.repeat_penalty = 50.0f;  // no three equal tokens in a row
        t3_generator g(p, l.m);
        const auto text = l.text(2);
        const int prompt = c.turbo ? zov_uri::chatterbox::prompt_length_turbo(l.m.hparams, int(text.size()))
                                   : zov_uri::chatterbox::prompt_length_mtl(l.m.hparams, int(text.size()));
        std::string err;
        std::vector<int32_t> toks;
        ASSERT_NO_THROW(toks = generate(g, text, &err)) << (c.turbo ? "turbo " : "mtl ") << c.n_ctx_override;
        EXPECT_NE(err.find("KV cache full\n"), std::string::npos) << err;
        EXPECT_EQ(int(toks.size()), g.position_limit() - prompt + 1) << (c.turbo ? "turbo " : "mtl ") << c.n_ctx_override;
        const int expect_limit = c.n_ctx_override ? c.n_ctx_override : c.turbo ? t3_turbo_tiny().n_ctx : t3_tiny().speech_pos;
        EXPECT_EQ(g.position_limit(), expect_limit);
    }
}

TEST(CliT3Run, AFailedPassIsAnErrorNotACrash) {
    loaded l(true);
    const cli_params p = params_with(0, 10);
    t3_generator g(p, l.m);
    std::vector<int32_t> too_long(size_t(t3_turbo_tiny().n_ctx), 40);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                g.generate(too_long, "[t3 segment 1/1]");
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "prompt eval failed");
                throw;
            }
        },
        std::runtime_error);
    ::testing::internal::GetCapturedStderr();
}

// The next segment generated on a background thread gives what generating it in order
// gives, and each segment is generated once.
TEST(CliT3Run, PrefetchedSegmentsEqualSequentialOnes) {
    loaded l(true);
    const cli_params p = params_with(5, 15);
    auto texts = [&] { return std::vector<std::vector<int32_t>>{l.text(2), l.text(3), l.text(1)}; };
    std::vector<std::vector<int32_t>> seq, ahead;
    ::testing::internal::CaptureStderr();
    {
        t3_generator g(p, l.m);
        segment_results s(g, texts());
        for (size_t i = 0; i < s.size(); ++i) seq.push_back(s.ensure(i));
    }
    size_t total = 0;
    {
        t3_generator g(p, l.m);
        segment_results s(g, texts());
        ahead.push_back(s.ensure(0));
        s.start_prefetch(1);
        s.start_prefetch(1);  // already running: no second generation
        ahead.push_back(s.ensure(1));
        s.start_prefetch(1);  // done: nothing
        s.start_prefetch(2);
        ahead.push_back(s.ensure(2));
        total = g.tokens_total();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ahead, seq);
    EXPECT_EQ(total, seq[0].size() + seq[1].size() + seq[2].size());
}

// A failure on the background thread reaches the caller when it waits for that segment.
TEST(CliT3Run, ABackgroundFailureIsRaisedByEnsure) {
    loaded l(true);
    const cli_params p = params_with(5, 5);
    t3_generator g(p, l.m);
    segment_results s(g, {l.text(2), std::vector<int32_t>(size_t(t3_turbo_tiny().n_ctx), 40)});
    ::testing::internal::CaptureStderr();
    s.ensure(0);
    s.start_prefetch(1);
    EXPECT_THROW(s.ensure(1), std::runtime_error);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
