/*
 * Turns a row of logits into one token id by reweighting, masking unwanted entries with minus
 * infinity and drawing from what is left. The multilingual path mixes two rows and applies the
 * repetition penalty before its filters; the turbo path filters first and penalises only the
 * survivors, so the same settings can give different candidates. Each path separates the
 * deterministic filtering from the draw, and a successful draw takes two engine outputs, which
 * keeps a seeded sequence reproducible.
 */
#include "t3/t3_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

namespace zov_uri::chatterbox {

namespace {

constexpr float neg_inf = -std::numeric_limits<float>::infinity();

}  // namespace

double draw_unit(std::mt19937 & rng) {
    // Two statements fix which output is the low word; inside one expression the order of the
    // calls would be unspecified. Outputs 0 and 2147483648 give 0.5.
    const double a = double(rng());
    const double b = double(rng());
    return (a + b * 4294967296.0) / 18446744073709551616.0;
}

std::vector<float> mtl_filtered_logits(const std::vector<float> & c, const std::vector<float> & u,
                                       const std::vector<int32_t> & history, const chatterbox_sampling_params & p) {
    if (c.size() != u.size()) throw std::invalid_argument("conditional and unconditional logits differ in length");
    const size_t n = c.size();
    std::vector<float> l(n);
    // Pushes the conditional row away from the unconditional one: 2 and 1 with weight 0.5 give
    // 2.5, and weight 0 leaves the conditional row as it is.
    for (size_t i = 0; i < n; ++i) l[i] = c[i] + p.cfg_weight * (c[i] - u[i]);

    if (p.repeat_penalty != 1.0f) {
        // History is walked with its duplicates, so the penalty compounds: a logit of 2.88 seen
        // twice at 1.2 drops to 2.
        for (int32_t t : history) {
            if (t < 0 || size_t(t) >= n) continue;
            float & v = l[size_t(t)];
            // The sign decides the operation, since dividing a negative logit would raise it: -2
            // at 1.2 becomes -2.4.
            v = v > 0 ? v / p.repeat_penalty : v * p.repeat_penalty;
        }
    }
    if (p.temp > 0 && p.temp != 1.0f)
        for (float & v : l) v = v / p.temp;

    if (p.min_p > 0 && n > 0) {
        const float m = *std::max_element(l.begin(), l.end());
        // Keeps tokens with at least min_p times the best token's probability. In log space the
        // softmax normaliser cancels, so no softmax is needed: min_p 0.1 and a best logit of 5
        // give a threshold near 2.7.
        const float threshold = std::log(p.min_p) + m;
        for (float & v : l)
            if (v < threshold) v = neg_inf;
    }

    if (p.top_p > 0 && p.top_p < 1 && n > 0) {
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return l[a] > l[b]; });
        const float m = l[order[0]];
        std::vector<double> w(n);
        double total = 0;
        for (size_t i = 0; i < n; ++i) {
            // Subtracting the maximum keeps the exponential from overflowing; entries already
            // filtered weigh zero.
            w[i] = std::exp(double(l[i] - m));
            total += w[i];
        }
        double sum = 0;
        for (size_t j = 0; j < n; ++j) {
            sum += w[order[j]] / total;
            // The token that reaches top_p is kept and the cut starts after it: probabilities 0.5,
            // 0.3 and 0.2 with top_p 0.7 keep the first two.
            if (sum >= double(p.top_p)) {
                for (size_t k = j + 1; k < n; ++k) l[order[k]] = neg_inf;
                break;
            }
        }
    }

    if (p.top_k > 0 && size_t(p.top_k) < n) {
        // Selection reorders its input, so it works on a copy; positions in l are token ids.
        std::vector<float> sorted = l;
        std::nth_element(sorted.begin(), sorted.begin() + (p.top_k - 1), sorted.end(), std::greater<float>());
        const float kth = sorted[size_t(p.top_k - 1)];
        // Ties with the k-th value stay: 5, 4, 4, 1 with k = 2 keeps three tokens.
        for (float & v : l)
            if (v < kth) v = neg_inf;
    }
    return l;
}

int32_t sample_next_token_mtl(const std::vector<float> & logits_cond, const std::vector<float> & logits_uncond,
                              const std::vector<int32_t> & history, const chatterbox_sampling_params & params,
                              std::mt19937 & rng, int32_t stop_token) {
    std::vector<float> l = mtl_filtered_logits(logits_cond, logits_uncond, history, params);
    // A NaN would poison every cumulative sum after it and hand the draw to the last token;
    // it counts as a filtered entry instead.
    for (float & v : l)
        if (std::isnan(v)) v = neg_inf;
    double m = -std::numeric_limits<double>::infinity();
    for (float v : l) m = std::max(m, double(v));
    // Also catches an empty row, where m is still minus infinity, and a plus-infinite logit, which
    // would make the weights NaN.
    if (!std::isfinite(m)) {
        std::fprintf(stderr, "sample_next_token_mtl: degenerate logits (all -inf/NaN); returning stop_token=%d\n",
                     stop_token);
        return stop_token;
    }
    std::vector<double> w(l.size());
    double total = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        w[i] = std::exp(double(l[i]) - m);
        total += w[i];
    }
    // Scaling the draw by the total saves normalising the weights: weights 1 and 0.5 with a draw
    // of 0.8 give r = 1.2 and so token 1.
    const double r = total * draw_unit(rng);
    double cum = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        cum += w[i];
        if (r <= cum) return int32_t(i);
    }
    return int32_t(l.size()) - 1;
}

std::vector<float> turbo_probabilities(const std::vector<float> & logits, const std::vector<int32_t> & history,
                                       const chatterbox_sampling_params & p) {
    std::vector<float> l = logits;
    const size_t n = l.size();
    if (p.temp > 0 && p.temp != 1.0f) {
        const float inv = 1.0f / p.temp;
        for (float & v : l) v = v * inv;
    }

    if (p.top_k > 0 && size_t(p.top_k) < n) {
        std::vector<float> sorted = l;
        // Index k holds the value just below the top k, so a strict comparison keeps exactly k
        // when nothing ties: 5, 4, 3, 1 with k = 2 gives threshold 3 and keeps 5 and 4.
        std::nth_element(sorted.begin(), sorted.begin() + p.top_k, sorted.end(), std::greater<float>());
        const float threshold = sorted[size_t(p.top_k)];
        const auto above = size_t(std::count_if(l.begin(), l.end(), [&](float v) { return v > threshold; }));
        // Fewer than k strictly above: values tie at the boundary, and all of them stay
        // (lowering the threshold by a tiny step is lost to float rounding and would
        // filter every token out).
        const bool keep_ties = above < size_t(p.top_k);
        for (float & v : l)
            if (keep_ties ? v < threshold : v <= threshold) v = neg_inf;
    }

    if (p.top_p < 1) {
        std::vector<std::pair<size_t, float>> alive;
        for (size_t i = 0; i < n; ++i)
            if (l[i] > neg_inf) alive.emplace_back(i, l[i]);
        if (!alive.empty()) {
            std::sort(alive.begin(), alive.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
            std::vector<float> pj(alive.size());
            float sum = 0;
            for (size_t j = 0; j < alive.size(); ++j) {
                pj[j] = std::exp(alive[j].second - alive[0].second);
                sum += pj[j];
            }
            std::vector<bool> keep(n, false);
            float acc = 0;
            for (size_t j = 0; j < alive.size(); ++j) {
                acc += pj[j] / sum;
                // Marking before the test keeps at least the best token, even with top_p at or
                // below zero.
                keep[alive[j].first] = true;
                if (acc >= p.top_p) break;
            }
            for (size_t i = 0; i < n; ++i)
                if (!keep[i]) l[i] = neg_inf;
        }
    }

    if (p.repeat_penalty != 1.0f && !history.empty()) {
        // The set makes each token pay once, however often it occurs in the history.
        const std::set<int32_t> distinct(history.begin(), history.end());
        for (int32_t t : distinct) {
            if (t < 0 || size_t(t) >= n || !(l[size_t(t)] > neg_inf)) continue;
            float & v = l[size_t(t)];
            v = v > 0 ? v / p.repeat_penalty : v * p.repeat_penalty;
        }
    }

    // Comparisons with NaN are false, so NaN entries neither become the maximum nor receive a
    // probability.
    float m = neg_inf;
    for (float v : l)
        if (v > m) m = v;
    std::vector<float> prob(n, 0.0f);
    float s = 0;
    for (size_t i = 0; i < n; ++i) {
        if (l[i] > neg_inf) prob[i] = std::exp(l[i] - m);
        s += prob[i];
    }
    // The sum is zero when nothing survived, and NaN when a logit was plus infinity.
    if (s == 0 || !std::isfinite(s)) return {};
    for (float & v : prob) v /= s;
    return prob;
}

int32_t sample_next_token_ex(const std::vector<float> & logits, const std::vector<int32_t> & history,
                             const chatterbox_sampling_params & params, std::mt19937 & rng) {
    const std::vector<float> prob = turbo_probabilities(logits, history, params);
    if (prob.empty()) return 0;
    // Greedy choice without touching the engine; the lowest id wins a tie.
    if (params.temp <= 0) return int32_t(std::max_element(prob.begin(), prob.end()) - prob.begin());
    // Float division leaves a sum slightly off 1, so it is normalised again in double.
    double total = 0;
    for (float v : prob) total += double(v);
    const double u = draw_unit(rng);
    double cum = 0;
    for (size_t i = 0; i < prob.size(); ++i) {
        cum += double(prob[i]) / total;
        // The strict comparison passes over zero-probability tokens, as they do not raise cum.
        if (cum > u) return int32_t(i);
    }
    // Reached when rounding leaves cum at or below u after the last token.
    return int32_t(prob.size()) - 1;
}

}  // namespace zov_uri::chatterbox
