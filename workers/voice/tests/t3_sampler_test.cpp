/*
 * Checks the two token samplers, multilingual and turbo, on small hand-worked rows and against
 * plain double-precision calculations. The filtering stage is tested first through the logits or
 * probabilities it returns, then the draw through the token chosen. Tests of the draw keep a
 * second engine with the same seed, which predicts the random number and shows how many outputs
 * the sampler consumed. The samplers differ in how often and when they apply the repeat penalty,
 * in what temperature 0 means and in what they return when nothing can be drawn.
 */
#include "t3/t3_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

using namespace zov_uri::chatterbox;

namespace {

// Marks a filtered token: its exponential is 0, so it can take no share of the probability.
constexpr float ninf = -std::numeric_limits<float>::infinity();

// Every filter off: what is left is guidance alone.
chatterbox_sampling_params plain() {
    // These are the neutral values that switch a stage off: 0 for top_k and min_p, 1 for top_p,
    // temperature and penalty. With cfg_weight 0 the guidance c + w * (c - u) also returns c
    // unchanged.
    chatterbox_sampling_params p;
    p.top_k = 0;
    p.top_p = 1.0f;
    p.temp = 1.0f;
    p.repeat_penalty = 1.0f;
    p.min_p = 0.0f;
    p.cfg_weight = 0.0f;
    return p;
}

TEST(MtlSampler, WorkedFilterExamples) {
    struct row {
        const char * what;
        std::vector<float> cond, uncond;
        std::vector<int32_t> history;
        chatterbox_sampling_params p;
        std::vector<float> want;
    };
    // Starts from the neutral settings, so a row is affected only by the fields its lambda sets.
    auto with = [](auto edit) {
        chatterbox_sampling_params p = plain();
        edit(p);
        return p;
    };
    // Guidance gives 2 + 0.5 * (2 - 0) = 3. The penalty is applied for both entries of the history
    // 1, 1, so 4 becomes 2 and then 1. Negative logits are multiplied instead of divided, so -3
    // becomes -3.6 and the token still gets less likely. For min-p, ln 0.05 is about -2.996, which
    // lies between the kept -2.9 and the dropped -3.1.
    const std::vector<row> cases = {
        {"guidance", {2, 0}, {0, 0}, {}, with([](auto & p) { p.cfg_weight = 0.5f; }), {3, 0}},
        {"guidance weight 0 is the conditional row", {2, -1}, {7, 7}, {}, plain(), {2, -1}},
        {"penalty once per history entry", {0, 4}, {0, 4}, {1, 1}, with([](auto & p) { p.repeat_penalty = 2; }), {0, 1}},
        {"negative logit grows", {-3, 1}, {-3, 1}, {0}, with([](auto & p) { p.repeat_penalty = 1.2f; }), {-3.6f, 1}},
        {"history outside the vocabulary", {1, 1}, {1, 1}, {-1, 2, 99}, with([](auto & p) { p.repeat_penalty = 2; }), {1, 1}},
        {"temperature", {1, 2}, {1, 2}, {}, with([](auto & p) { p.temp = 0.5f; }), {2, 4}},
        {"temperature 0 is off", {1, 2}, {1, 2}, {}, with([](auto & p) { p.temp = 0; }), {1, 2}},
        {"penalty before temperature", {4, 0}, {4, 0}, {0}, with([](auto & p) {
             p.repeat_penalty = 2;
             p.temp = 0.5f;
         }),
         {4, 0}},
        {"min-p keeps within ln 20 of the best", {0, -2.9f, -3.1f, -10}, {0, 0, 0, 0}, {},
         with([](auto & p) { p.min_p = 0.05f; }), {0, -2.9f, ninf, ninf}},
        {"top-k keeps boundary ties", {5, 5, 1}, {5, 5, 1}, {}, with([](auto & p) { p.top_k = 1; }), {5, 5, ninf}},
        {"top-k 2", {1, 4, 3, 2}, {1, 4, 3, 2}, {}, with([](auto & p) { p.top_k = 2; }), {ninf, 4, 3, ninf}},
        {"top-k at the vocabulary size is off", {1, 4}, {1, 4}, {}, with([](auto & p) { p.top_k = 2; }), {1, 4}},
        // Probabilities 0.6, 0.3, 0.1 (as logits ln p): 0.6 alone misses 0.8, 0.9 reaches it.
        {"top-p keeps the crossing token", {std::log(0.6f), std::log(0.1f), std::log(0.3f)}, {0, 0, 0}, {},
         with([](auto & p) { p.top_p = 0.8f; }), {std::log(0.6f), ninf, std::log(0.3f)}},
    };
    for (const row & c : cases) {
        const std::vector<float> got = mtl_filtered_logits(c.cond, c.uncond, c.history, c.p);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // Infinities are compared exactly, because the difference of two equal infinities is
            // NaN and would fail a tolerance check.
            if (std::isinf(c.want[i])) {
                EXPECT_EQ(got[i], c.want[i]) << c.what << " [" << i << "]";
            } else {
                EXPECT_NEAR(got[i], c.want[i], 1e-5) << c.what << " [" << i << "]";
            }
        }
    }
    // The two rows must have the same length; a mismatch is an exception, not a read past the
    // shorter one.
    EXPECT_THROW(mtl_filtered_logits({1, 2}, {1}, {}, plain()), std::invalid_argument);
}

// The whole chain, written plainly in double with full sorts.
std::vector<double> reference_mtl(const std::vector<float> & c, const std::vector<float> & u,
                                  const std::vector<int32_t> & hist, const chatterbox_sampling_params & p) {
    const size_t n = c.size();
    std::vector<double> l(n);
    for (size_t i = 0; i < n; ++i) l[i] = double(c[i]) + double(p.cfg_weight) * (double(c[i]) - double(u[i]));
    // Walks the history itself and not a set of its tokens, so a repeated token is penalized
    // repeatedly. Ids outside the vocabulary are skipped before they are used as an index.
    for (int32_t t : hist)
        if (p.repeat_penalty != 1 && t >= 0 && size_t(t) < n)
            l[size_t(t)] = l[size_t(t)] > 0 ? l[size_t(t)] / p.repeat_penalty : l[size_t(t)] * p.repeat_penalty;
    if (p.temp > 0 && p.temp != 1)
        for (double & v : l) v /= p.temp;
    const double inf = std::numeric_limits<double>::infinity();
    if (p.min_p > 0) {
        // Works on logits without a softmax: p < min_p * p_max is the same as l < ln(min_p) +
        // l_max, since the normalizing sum cancels out.
        const double m = *std::max_element(l.begin(), l.end());
        for (double & v : l)
            if (v < std::log(double(p.min_p)) + m) v = -inf;
    }
    // The order matters: top-p runs over what min-p left and before top-k, so the probabilities it
    // adds up are not renormalized to the top k.
    if (p.top_p > 0 && p.top_p < 1) {
        std::vector<std::pair<double, size_t>> s;
        for (size_t i = 0; i < n; ++i) s.emplace_back(l[i], i);
        std::sort(s.begin(), s.end(), std::greater<>());
        double z = 0;
        // Subtracting the largest logit keeps each exponential at 1 or below, so none overflows,
        // and tokens already filtered add 0.
        for (auto & e : s) z += std::exp(e.first - s[0].first);
        double acc = 0;
        size_t j = 0;
        for (; j < n; ++j) {
            acc += std::exp(s[j].first - s[0].first) / z;
            if (acc >= p.top_p) break;
        }
        // Starts after j because the token that crosses the limit is kept. If rounding kept the
        // sum below the limit, j equals n and nothing is removed.
        for (size_t k = j + 1; k < n; ++k) l[s[k].second] = -inf;
    }
    if (p.top_k > 0 && size_t(p.top_k) < n) {
        // Takes the k-th largest value as the cutoff and drops only what is strictly below it, so
        // ties survive. When fewer than k tokens are still finite, the cutoff is minus infinity
        // and nothing changes.
        std::vector<double> s = l;
        std::sort(s.begin(), s.end(), std::greater<>());
        for (double & v : l)
            if (v < s[size_t(p.top_k - 1)]) v = -inf;
    }
    return l;
}

TEST(MtlSampler, RandomCasesMatchAPlainComputation) {
    // A fixed seed makes the 300 cases the same on each run, so a reported trial number can be
    // reproduced.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> logit(-6, 6);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t n = 2 + gen() % 60;
        std::vector<float> c(n), u(n);
        for (size_t i = 0; i < n; ++i) {
            c[i] = logit(gen);
            u[i] = logit(gen);
        }
        std::vector<int32_t> hist;
        // Tokens run from -2 to n + 1, so ids on both sides of the valid range turn up. The
        // history has at most seven entries.
        for (int i = 0; i < int(gen() % 8); ++i) hist.push_back(int32_t(gen() % (n + 4)) - 2);
        chatterbox_sampling_params p;
        p.cfg_weight = float(gen() % 3) * 0.5f;
        p.repeat_penalty = gen() % 2 ? 1.3f : 1.0f;
        p.temp = std::array<float, 4>{0.0f, 0.5f, 0.8f, 1.0f}[gen() % 4];
        p.min_p = gen() % 2 ? 0.02f : 0.0f;
        p.top_p = std::array<float, 3>{0.5f, 0.95f, 1.0f}[gen() % 3];
        // Covers 0, n and n + 1, which must all leave top-k off, as well as the real cutoffs
        // between them.
        p.top_k = int32_t(gen() % (n + 2));
        const std::vector<float> got = mtl_filtered_logits(c, u, hist, p);
        const std::vector<double> want = reference_mtl(c, u, hist, p);
        for (size_t i = 0; i < n; ++i) {
            if (std::isinf(want[i])) {
                EXPECT_TRUE(std::isinf(got[i])) << trial << " [" << i << "]";
            } else {
                // The looser tolerance leaves room for the rounding of the sampler's float results
                // against this double calculation.
                EXPECT_NEAR(got[i], want[i], 1e-4) << trial << " [" << i << "]";
            }
        }
    }
}

TEST(MtlSampler, DrawUsesTwoEngineOutputsOverTheCumulativeWeights) {
    const std::vector<float> c = {0.5f, 2.0f, -1.0f, 1.5f, ninf};
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed), mirror(seed);
        // The same row is passed twice, so guidance has no effect. The stop token 99 is outside
        // the five-token vocabulary, so a wrong fallback could not pass for a draw.
        const int32_t got = sample_next_token_mtl(c, c, {}, plain(), rng, 99);
        const double a = mirror(), b = mirror();
        // Joins two 32-bit outputs into one 64-bit number, the first as the low half, and divides
        // by 2 to the 64th to get a fraction of the unit interval.
        const double r_unit = (a + b * 4294967296.0) / 18446744073709551616.0;
        std::vector<double> w;
        double total = 0;
        // Subtracts 2.0, the largest logit, so the top weight is 1. The weights are about 0.22, 1,
        // 0.05, 0.61 and 0, with a total near 1.88.
        for (float v : c) total += w.emplace_back(std::exp(double(v) - 2.0));
        double cum = 0;
        int32_t want = int32_t(c.size()) - 1;
        for (size_t i = 0; i < w.size(); ++i) {
            cum += w[i];
            // Scales the random number by the total instead of normalizing the weights. With 0.5
            // the target is about 0.94; the running sum passes it at 1.22, so token 1 is chosen.
            if (total * r_unit <= cum) {
                want = int32_t(i);
                break;
            }
        }
        EXPECT_EQ(got, want) << seed;
        EXPECT_NE(got, 4);
        EXPECT_EQ(rng(), mirror()) << "advanced by exactly two outputs";
    }
}

TEST(MtlSampler, SameSeedSameTokensAndFrequenciesFollowTheWeights) {
    chatterbox_sampling_params p;  // the type's defaults
    std::vector<float> c(40), u(40);
    for (size_t i = 0; i < c.size(); ++i) {
        c[i] = float(std::sin(double(i) * 1.7) * 3);
        u[i] = float(std::cos(double(i)) * 2);
    }
    // Feeds each token back into the history, so the penalty depends on earlier draws and one
    // differing draw can change the rest of the sequence.
    auto run = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<int32_t> out, hist;
        for (int i = 0; i < 50; ++i) {
            out.push_back(sample_next_token_mtl(c, u, hist, p, rng, 39));
            hist.push_back(out.back());
        }
        return out;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));

    // Two tokens with weights 1 : 3.
    std::mt19937 rng(5);
    const std::vector<float> two = {0.0f, std::log(3.0f)};
    int ones = 0;
    // Adding up the returned ids counts the ones, since the only tokens are 0 and 1.
    for (int i = 0; i < 20000; ++i) ones += sample_next_token_mtl(two, two, {}, plain(), rng, -1);
    // The expected share is 3 / (1 + 3). The standard deviation over 20000 draws is about 0.003,
    // so the tolerance is nearly five of them.
    EXPECT_NEAR(ones / 20000.0, 0.75, 0.015);
}

TEST(MtlSampler, DegenerateLogitsReturnTheStopTokenWithoutDrawing) {
    // Three ways to have nothing to draw from: all filtered, an empty vocabulary and all NaN.
    const std::vector<std::vector<float>> cases = {
        {ninf, ninf, ninf}, {}, {std::nanf(""), std::nanf("")}};
    for (const auto & l : cases) {
        std::mt19937 rng(1), mirror(1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sample_next_token_mtl(l, l, {}, plain(), rng, 7), 7);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "sample_next_token_mtl: degenerate logits (all -inf/NaN); returning stop_token=7\n");
        // Equal next outputs show that the early return consumed no random numbers, so a seeded
        // sequence is not shifted by it.
        EXPECT_EQ(rng(), mirror());
    }
    // A stray NaN counts as filtered, not as the whole vector.
    std::mt19937 rng(3);
    // Token 1 is the only finite logit, so it must come out on every draw; a 9 would mean the NaN
    // had triggered the fallback.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sample_next_token_mtl({std::nanf(""), 1.0f, ninf}, {0, 0, 0}, {}, plain(), rng, 9), 1);
}

TEST(TurboSampler, WorkedExamples) {
    struct row {
        const char * what;
        std::vector<float> logits;
        std::vector<int32_t> history;
        chatterbox_sampling_params p;
        std::vector<float> kept_logits;  // what the softmax runs over, minus infinity for filtered
    };
    auto with = [](auto edit) {
        chatterbox_sampling_params p = plain();
        edit(p);
        return p;
    };
    // Here the history 1, 1 halves the logit only once, from 4 to 2. In the last row top-k runs
    // first and keeps 4 and 3, then the penalty turns 4 into 2. With the penalty first the row
    // would be 0.5, 2, 3, 2, and the tie at 2 would wrongly keep token 3.
    const std::vector<row> cases = {
        {"penalty once per distinct token", {0, 4}, {1, 1}, with([](auto & p) { p.repeat_penalty = 2; }), {0, 2}},
        {"negative logit", {-3, 1}, {0}, with([](auto & p) { p.repeat_penalty = 1.2f; }), {-3.6f, 1}},
        {"temperature", {1, 2}, {}, with([](auto & p) { p.temp = 0.5f; }), {2, 4}},
        {"top-k", {1, 4, 3, 2}, {}, with([](auto & p) { p.top_k = 2; }), {ninf, 4, 3, ninf}},
        {"top-k ties at the boundary stay", {5, 1, 5}, {}, with([](auto & p) { p.top_k = 1; }), {5, ninf, 5}},
        {"top-p keeps the crossing token", {std::log(0.6f), std::log(0.1f), std::log(0.3f)}, {},
         with([](auto & p) { p.top_p = 0.8f; }), {std::log(0.6f), ninf, std::log(0.3f)}},
        {"filtered tokens are not penalized", {1, 4, 3, 2}, {0, 1}, with([](auto & p) {
             p.top_k = 2;
             p.repeat_penalty = 2;
         }),
         {ninf, 2, 3, ninf}},
    };
    for (const row & c : cases) {
        const std::vector<float> prob = turbo_probabilities(c.logits, c.history, c.p);
        ASSERT_EQ(prob.size(), c.logits.size()) << c.what;
        double z = 0;
        // Rebuilds the softmax by hand. Filtered entries are left out of the sum, so the expected
        // probabilities of the kept tokens add up to 1.
        for (float v : c.kept_logits) z += std::isinf(v) ? 0 : std::exp(double(v));
        for (size_t i = 0; i < prob.size(); ++i) {
            const double want = std::isinf(c.kept_logits[i]) ? 0 : std::exp(double(c.kept_logits[i])) / z;
            EXPECT_NEAR(prob[i], want, 1e-6) << c.what << " [" << i << "]";
        }
    }
}

TEST(TurboSampler, GreedyDrawAndDegenerateCases) {
    chatterbox_sampling_params p = plain();
    // In this sampler temperature 0 means greedy choice, whereas the multilingual one just skips
    // the scaling and still draws.
    p.temp = 0;
    std::mt19937 rng(1), mirror(1);
    EXPECT_EQ(sample_next_token_ex({1, 3, 3, 2}, {}, p, rng), 1);  // first of the tied best
    // No stop token is passed to this function, so with nothing to draw from it returns 0.
    EXPECT_EQ(sample_next_token_ex({ninf, ninf}, {}, plain(), rng), 0);
    EXPECT_EQ(rng(), mirror()) << "greedy and degenerate returns leave the engine alone";

    const std::vector<float> l = {0.2f, -1.0f, 1.3f, 0.0f};
    for (uint32_t seed = 0; seed < 100; ++seed) {
        std::mt19937 r(seed), m(seed);
        const int32_t got = sample_next_token_ex(l, {}, plain(), r);
        const double a = m(), b = m();
        const double u = (a + b * 4294967296.0) / 18446744073709551616.0;
        double z = 0;
        for (float v : l) z += std::exp(double(v));
        double cum = 0;
        // The last token is the fallback in case rounding leaves the final sum at or below u.
        int32_t want = 3;
        for (size_t i = 0; i < l.size(); ++i) {
            cum += std::exp(double(l[i])) / z;
            // The weights are normalized here and the comparison is strict, unlike the
            // multilingual draw. The running sums are about 0.20, 0.25, 0.84 and 1, so u = 0.5
            // gives token 2.
            if (cum > u) {
                want = int32_t(i);
                break;
            }
        }
        EXPECT_EQ(got, want) << seed;
    }
    std::mt19937 one(9);
    EXPECT_EQ(sample_next_token_ex({2.5f}, {}, plain(), one), 0);
}

}  // namespace
