/*
 * Checks the flow estimator against a separate reference that reads the same tiny model file.
 * Seeded random inputs go through cfm_estimator_forward for one row or cfm_estimator_run for two,
 * and the velocity is compared by relative error. The cache handed to a call keeps the built
 * graph, so the tests also look at when that graph is kept and when it is replaced. The model is
 * loaded once and shared, while the estimator tests make their own caches.
 */
#include "chatterbox_tts/s3gen_cfm.h"
#include "s3gen_fixture.h"
#include "s3gen_reference.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zov_uri::chatterbox;
using s3ref::rel_err;

namespace {

::testing::Environment * const cleanup = ::testing::AddGlobalTestEnvironment(new s3gen_fixture_cleanup);

// One row of estimator inputs for T frames.
struct cfm_inputs {
    std::vector<float> x, mu, cond, spks, temb;
    // Uses seeds seed to seed + 3, one per random array, so rows whose seeds lie at least 4 apart
    // share none. x, mu and cond hold 80 values per frame, spks holds 80 for the whole row, and
    // temb depends only on m and t.
    cfm_inputs(const model_ctx & m, int T, uint32_t seed, float t) {
        x = random_values(80 * size_t(T), seed);
        mu = random_values(80 * size_t(T), seed + 1);
        cond = random_values(80 * size_t(T), seed + 2);
        spks = random_values(80, seed + 3);
        temb = compute_time_mlp(m, t);
    }
};

TEST(CfmTime, FeaturesAndMlpMatchTheReference) {
    const std::vector<float> f0 = cfm_time_features(0.0f);
    // At t = 0 the 160 sines are exactly 0 and the 160 cosines exactly 1, so no tolerance is
    // needed.
    for (int i = 0; i < 320; ++i) EXPECT_EQ(f0[size_t(i)], i < 160 ? 0.0f : 1.0f);
    static const s3ref::weights W(tiny_s3gen_path());
    for (float t : {0.0f, 0.37f, 1.0f}) {
        SCOPED_TRACE(t);
        EXPECT_LT(rel_err(compute_time_mlp(tiny_s3gen_model(), t), s3ref::time_mlp(W, t)), 1e-4);
    }
}

TEST(CfmEstimator, VelocityMatchesTheReference) {
    const model_ctx & m = tiny_s3gen_model();
    static const s3ref::weights W(tiny_s3gen_path());
    const int T = 6;
    const cfm_inputs in(m, T, 40, 0.5f);
    cfm_estimator_cache cache;
    const std::vector<float> v = cfm_estimator_forward(m, cache, in.x, in.mu, in.temb, in.spks, in.cond, T, false);
    const s3ref::mat want = s3ref::estimator(W, s3ref::from_runs(in.x, 80), s3ref::from_runs(in.mu, 80),
                                             s3ref::vec(in.spks.begin(), in.spks.end()), s3ref::from_runs(in.cond, 80),
                                             s3ref::vec(in.temb.begin(), in.temb.end()));
    EXPECT_LT(rel_err(v, s3ref::flatten(want)), 1e-4);
}

TEST(CfmEstimator, TwoRowsEqualTwoSingleRowsAndTheGraphIsReusedPerShape) {
    const model_ctx & m = tiny_s3gen_model();
    const int T = 5;
    const cfm_inputs a(m, T, 50, 0.2f), b(m, T, 60, 0.7f);
    cfm_estimator_cache cache;
    const auto va = cfm_estimator_forward(m, cache, a.x, a.mu, a.temb, a.spks, a.cond, T, false);
    // Only the address is kept, to see below whether the second call with the same shape built a
    // new graph.
    const s3gen_graph * built = cache.graph.get();
    const auto vb = cfm_estimator_forward(m, cache, b.x, b.mu, b.temb, b.spks, b.cond, T, false);
    EXPECT_EQ(cache.graph.get(), built);
    // Running row a again after row b must give the same bits, which shows that a reused graph
    // carries nothing over from the inputs before.
    EXPECT_EQ(va, cfm_estimator_forward(m, cache, a.x, a.mu, a.temb, a.spks, a.cond, T, false));

    const auto cat = [](const std::vector<float> & p, const std::vector<float> & q) {
        std::vector<float> r = p;
        r.insert(r.end(), q.begin(), q.end());
        return r;
    };
    const auto both = cfm_estimator_run(m, cache, 2, cat(a.x, b.x), cat(a.mu, b.mu), cat(a.temb, b.temb),
                                        cat(a.spks, b.spks), cat(a.cond, b.cond), T, false);
    EXPECT_TRUE(cache.batched);
    // The two-row result holds row a in full and then row b, the same order in which cat joined
    // the inputs.
    const std::vector<float> rows = cat(va, vb);
    const s3ref::vec want(rows.begin(), rows.end());
    EXPECT_LT(rel_err(both, want), 1e-5);

    // A single row after the two-row graph, and another frame count, rebuild it.
    cfm_estimator_forward(m, cache, a.x, a.mu, a.temb, a.spks, a.cond, T, false);
    EXPECT_FALSE(cache.batched);
    const cfm_inputs c(m, T + 1, 70, 0.2f);
    cfm_estimator_forward(m, cache, c.x, c.mu, c.temb, c.spks, c.cond, T + 1, false);
    EXPECT_EQ(cache.t_mu, T + 1);
}

TEST(CfmEstimator, HalfPrecisionKeysAndValuesStayClose) {
    const model_ctx & m = tiny_s3gen_model();
    const int T = 4;
    const cfm_inputs in(m, T, 80, 0.9f);
    // One cache per precision, so neither run can pick up the graph built for the other.
    cfm_estimator_cache c32, c16;
    const auto v32 = cfm_estimator_forward(m, c32, in.x, in.mu, in.temb, in.spks, in.cond, T, false);
    const auto v16 = cfm_estimator_forward(m, c16, in.x, in.mu, in.temb, in.spks, in.cond, T, true);
    EXPECT_LT(rel_err(v16, s3ref::vec(v32.begin(), v32.end())), 1e-2);
}

TEST(CfmEstimator, ShortInputsWrongSizesAndMissingWeightsAreErrors) {
    const model_ctx & m = tiny_s3gen_model();
    cfm_estimator_cache cache;
    const cfm_inputs one(m, 1, 90, 0.1f);
    // One frame is refused even though all the arrays have the right size for it.
    EXPECT_THROW(cfm_estimator_forward(m, cache, one.x, one.mu, one.temb, one.spks, one.cond, 1, false),
                 std::runtime_error);
    const cfm_inputs in(m, 3, 91, 0.1f);
    // The speaker vector is one value short of 80; the other inputs fit 3 frames.
    EXPECT_THROW(cfm_estimator_forward(m, cache, in.x, in.mu, in.temb, std::vector<float>(79, 0.0f), in.cond, 3, false),
                 std::runtime_error);

    scratch_dir dir;
    t3_file_edit drop;
    drop.drop_tensors = {"cfm/final_proj/bias"};
    ASSERT_TRUE(rewrite_gguf(tiny_s3gen_path(), dir.file("broken.gguf"), drop));
    // Loading stays outside the try block: a file without this tensor still loads, and the error
    // comes only when the estimator is run.
    const auto broken = s3gen_load_model(dir.file("broken.gguf"), false);
    cfm_estimator_cache c2;
    try {
        cfm_estimator_forward(*broken, c2, in.x, in.mu, in.temb, in.spks, in.cond, 3, false);
        // FAIL() records the failure and returns without throwing, so the handler below does not
        // see it.
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "tensor not found: cfm/final_proj/bias");
    }
}

}  // namespace
