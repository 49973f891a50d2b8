/*
 * Checks ov_align_collect, which turns a step graph's query outputs and the cached keys into one
 * row of attention over the text positions. The fixture loads a tiny model, overwrites its key
 * cache with random values and builds a graph of named queries, so no step has to run. A test sets
 * the text range in the global ov_hooks, calls ov_align_collect and compares ov_hooks.row with
 * head_weights, which redoes the softmax in double precision. That function reads the host copy of
 * the keys, so copy and cache must stay equal.
 */
#include "t3/t3_alignment.h"
#include "t3_fixture.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace zov_uri::chatterbox;
using namespace zov_uri::chatterbox::detail;

namespace {

// The tiny model with its conditional-row key cache filled with known values, and a
// stand-in for a finished step graph holding the three named query outputs.
struct T3Alignment : ::testing::Test {
    scratch_dir dir;
    chatterbox_model model;
    ggml_context * qctx = nullptr;
    ggml_backend_buffer_t qbuf = nullptr;
    ggml_cgraph * graph = nullptr;
    std::vector<float> keys;  // host copy of memory_k
    std::mt19937 gen{11};

    void SetUp() override {
        ASSERT_TRUE(load_model_gguf(make_tiny_t3(dir), model, 0, 0));
        keys.resize(size_t(ggml_nelements(model.memory_k)));
        std::uniform_real_distribution<float> dist(-2, 2);
        for (float & v : keys) v = dist(gen);
        ggml_backend_tensor_set(model.memory_k, keys.data(), 0, keys.size() * sizeof(float));
        // ov_hooks is global, so it is reset before and after a test; a text range or a ready row
        // would otherwise leak into the next one.
        ov_hooks = ov_t3_hooks{};
    }
    void TearDown() override {
        if (qbuf) ggml_backend_buffer_free(qbuf);
        if (qctx) ggml_free(qctx);
        release_model_resources(model);
        ov_hooks = ov_t3_hooks{};
    }

    // Queries [D, H, 1] per alignment head; `names` of them present in the graph.
    void make_graph(const std::vector<std::vector<float>> & queries, int names = 3) {
        const auto & hp = model.hparams;
        // no_alloc is true, so the context holds metadata alone. The tensors get storage from
        // ggml_backend_alloc_ctx_tensors and can be filled after that.
        qctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
        std::vector<ggml_tensor *> q;
        for (int i = 0; i < names; ++i) {
            q.push_back(ggml_new_tensor_3d(qctx, GGML_TYPE_F32, hp.head_dim, hp.n_head, 1));
            ggml_set_name(q.back(), ov_align_query_name(i).c_str());
            ggml_set_output(q.back());
        }
        qbuf = ggml_backend_alloc_ctx_tensors(qctx, model.backend);
        graph = ggml_new_graph(qctx);
        for (int i = 0; i < names; ++i) {
            ggml_backend_tensor_set(q[size_t(i)], queries[size_t(i)].data(), 0, queries[size_t(i)].size() * sizeof(float));
            ggml_build_forward_expand(graph, q[size_t(i)]);
        }
    }

    std::vector<std::vector<float>> random_queries() {
        std::uniform_real_distribution<float> dist(-3, 3);
        std::vector<std::vector<float>> out(3, std::vector<float>(size_t(model.hparams.head_dim * model.hparams.n_head)));
        for (auto & q : out)
            for (float & v : q) v = dist(gen);
        return out;
    }

    // Softmax weights of one alignment head over positions 0..n_past, in double.
    std::vector<double> head_weights(const std::vector<float> & q, int i, int n_past) const {
        const auto & hp = model.hparams;
        const int D = hp.head_dim, head = OV_ALIGN_HEAD[i];
        // Query heads share key heads in equal groups: with 16 query heads over 8 key heads, head
        // 15 reads key head 15 * 8 / 16 = 7.
        const int kvh = head * hp.n_kv_head / hp.n_head;
        std::vector<double> s(size_t(n_past + 1));
        for (int p = 0; p <= n_past; ++p) {
            // A layer owns two groups of n_kv_head key heads, the conditional row's first, hence
            // the + 0; layer 9 starts at group 18. Within a key head the order is position, then
            // the D values.
            const size_t base = size_t(((OV_ALIGN_LAYER[i] * 2 + 0) * hp.n_kv_head + kvh) * hp.n_ctx + p) * size_t(D);
            double dot = 0;
            for (int j = 0; j < D; ++j) dot += double(q[size_t(head * D + j)]) * keys[base + size_t(j)];
            s[size_t(p)] = dot / std::sqrt(double(D));
        }
        // Taking off the largest score first makes the biggest exponential 1, so none can
        // overflow.
        const double m = *std::max_element(s.begin(), s.end());
        double z = 0;
        for (double & v : s) z += (v = std::exp(v - m));
        for (double & v : s) v /= z;
        return s;
    }
};

TEST_F(T3Alignment, RowIsTheMeanOfThreeHeadsOverTheTextPositions) {
    const auto queries = random_queries();
    make_graph(queries);
    // A prompt of 56 positions with 20 text tokens, first step at n_past 56.
    ov_hooks.align = true;
    // The prompt ends in two start-of-speech columns, so the text stops at 54 and starts at 34.
    // The softmax runs over 57 positions, 0 to 56.
    ov_hooks.text_end = 56 - 2;
    ov_hooks.text_start = ov_hooks.text_end - 20;
    ov_align_collect(model, graph, 56);
    ASSERT_TRUE(ov_hooks.row_ready);
    ASSERT_EQ(ov_hooks.row.size(), 20u);
    std::vector<double> want(20, 0.0);
    for (int i = 0; i < 3; ++i) {
        const auto w = head_weights(queries[size_t(i)], i, 56);
        for (size_t j = 0; j < 20; ++j) want[j] += w[34 + j] / 3;
    }
    double sum = 0;
    for (size_t j = 0; j < 20; ++j) {
        EXPECT_NEAR(ov_hooks.row[j], want[j], 1e-5) << j;
        EXPECT_GE(ov_hooks.row[j], 0.0f);
        EXPECT_LE(ov_hooks.row[j], 1.0f);
        sum += ov_hooks.row[j];
    }
    // The 37 positions outside the text take their share of the softmax, so the row cannot sum to
    // more than 1 apart from rounding.
    EXPECT_LE(sum, 1.0 + 1e-6);
    EXPECT_GT(sum, 0.0);
}

TEST_F(T3Alignment, IdenticalHeadsGiveOneHeadsWeights) {
    // Heads 15, 11 and 2 of layers 12, 13 and 9: make their queries and keys the same.
    const auto & hp = model.hparams;
    std::vector<float> q(size_t(hp.head_dim * hp.n_head));
    std::uniform_real_distribution<float> dist(-3, 3);
    for (float & v : q) v = dist(gen);
    for (int i = 1; i < 3; ++i)
        for (int j = 0; j < hp.head_dim; ++j) q[size_t(OV_ALIGN_HEAD[i] * hp.head_dim + j)] = q[size_t(15 * hp.head_dim + j)];
    const int kv0 = 15 * hp.n_kv_head / hp.n_head;
    for (int i = 1; i < 3; ++i) {
        const int kvh = OV_ALIGN_HEAD[i] * hp.n_kv_head / hp.n_head;
        // One key head's block spans n_ctx * head_dim floats, and it is copied whole. The three
        // heads sit in different layers, so no copy overwrites its source.
        for (int p = 0; p < hp.n_ctx * hp.head_dim; ++p) {
            const size_t src = size_t((12 * 2 * hp.n_kv_head + kv0) * hp.n_ctx * hp.head_dim + p);
            const size_t dst = size_t(((OV_ALIGN_LAYER[i] * 2) * hp.n_kv_head + kvh) * hp.n_ctx * hp.head_dim + p);
            keys[dst] = keys[src];
        }
    }
    ggml_backend_tensor_set(model.memory_k, keys.data(), 0, keys.size() * sizeof(float));
    make_graph({q, q, q});
    ov_hooks.text_start = 3;
    ov_hooks.text_end = 9;
    ov_align_collect(model, graph, 10);
    ASSERT_TRUE(ov_hooks.row_ready);
    const auto w = head_weights(q, 0, 10);
    ASSERT_EQ(ov_hooks.row.size(), 6u);
    for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(ov_hooks.row[j], w[3 + j], 1e-6) << j;
}

TEST_F(T3Alignment, NoRowWhenItCannotBeComputed) {
    struct row {
        const char * what;
        int text_start, text_end, n_past, names, n_layer;
    };
    // After the label come text_start, text_end, n_past, names and n_layer. In the first case 29
    // positions are cached, 0 to 28, and text_end 30 needs one more; with 13 layers, layer 13 does
    // not exist.
    const std::vector<row> cases = {
        {"text not yet cached", 10, 30, 28, 3, 14},
        {"empty text range", 10, 10, 40, 3, 14},
        {"missing query output", 10, 30, 40, 2, 14},
        {"too few layers", 10, 30, 40, 3, 13},
        {"past the cache", 10, 30, 128, 3, 14},
    };
    for (const row & c : cases) {
        make_graph(random_queries(), c.names);
        model.hparams.n_layer = c.n_layer;
        ov_hooks.text_start = c.text_start;
        ov_hooks.text_end = c.text_end;
        ov_hooks.row = {0.5f};
        ov_hooks.row_ready = true;  // left from an earlier step
        ov_align_collect(model, graph, c.n_past);
        EXPECT_FALSE(ov_hooks.row_ready) << c.what;
        // A refused call clears the flag but leaves the old row in place, so row_ready decides
        // whether the row counts.
        EXPECT_EQ(ov_hooks.row, std::vector<float>{0.5f}) << c.what;
        model.hparams.n_layer = 14;
        // make_graph overwrites both handles, so the old ones are freed first; nulling them keeps
        // TearDown from freeing them twice.
        ggml_backend_buffer_free(qbuf);
        ggml_free(qctx);
        qbuf = nullptr;
        qctx = nullptr;
    }
    // Exactly at the boundary (text_end = n_past + 1) the row is published.
    make_graph(random_queries());
    ov_hooks.text_start = 20;
    ov_hooks.text_end = 29;
    ov_align_collect(model, graph, 28);
    EXPECT_TRUE(ov_hooks.row_ready);
    EXPECT_EQ(ov_hooks.row.size(), 9u);
}

TEST(AlignHooks, StartValues) {
    const ov_t3_hooks h;
    EXPECT_FALSE(h.align);
    EXPECT_FALSE(h.row_ready);
    // -1 means no offset: a step then uses n_past itself as its speech position.
    EXPECT_EQ(h.speech_pos_offset, -1);
    EXPECT_EQ(ov_align_query_name(2), "ov_q_2");
}

}  // namespace
