/*
 * Turns text token ids into speech tokens: the prompt is evaluated once per try, then one token is
 * sampled per model step until a stop token, a length limit or a repetition ends it. One allocator
 * and one random engine serve all generations, so two must not overlap. The segment store keeps to
 * that by holding at most one background generation and collecting it before it starts another. A
 * segment is marked done only after its generation succeeded, so a failed one never passes for a
 * result.
 */
#include "cli_t3_run.h"

#include "t3/t3_graph.h"
#include "t3/t3_turbo_graph.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using zov_uri::chatterbox::chatterbox_model;

namespace {

constexpr int kTries = 4;
// Try k starts k * 1009 draws past the saved engine state: retries 1, 2 and 3 skip 1009, 2018 and
// 3027 draws. They sample differently from the first try, yet repeat exactly for the same seed.
constexpr unsigned long long kRetryDraws = 1009;

}  // namespace

t3_generator::t3_generator(const cli_params & params, chatterbox_model & model)
    : p_(params), m_(model), rng_(uint32_t(params.seed)) {
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
    if (!alloc_) throw std::runtime_error("ggml_gallocr_new failed");
    sampling_.top_k = params.top_k;
    sampling_.top_p = params.top_p;
    sampling_.temp = params.temp;
    sampling_.repeat_penalty = params.repeat_penalty;
    if (model.hparams.variant == 1) {
        sampling_.min_p = params.min_p;
        sampling_.cfg_weight = params.cfg_weight;
    } else {
        sampling_.min_p = 0.0f;
        sampling_.cfg_weight = 0.0f;
    }
}

t3_generator::~t3_generator() {
    if (alloc_) ggml_gallocr_free(alloc_);
}

// Takes the smallest bound that applies. With n_ctx 4096, max_speech_tokens 3000 and a position
// table of 2048 rows, variant 1 gets 2048; a max_speech_tokens below 1 is ignored.
int32_t t3_generator::position_limit() const {
    const auto & hp = m_.hparams;
    int64_t limit = hp.n_ctx;
    if (hp.variant == 1) {
        if (hp.max_speech_tokens >= 1) limit = std::min<int64_t>(limit, hp.max_speech_tokens);
        if (m_.speech_pos_emb) limit = std::min<int64_t>(limit, m_.speech_pos_emb->ne[1]);
    } else if (m_.wpe) {
        limit = std::min<int64_t>(limit, m_.wpe->ne[1]);
    }
    return int32_t(limit);
}

std::vector<int32_t> t3_generator::generate(const std::vector<int32_t> & text, const std::string & label) {
    namespace cb = zov_uri::chatterbox;
    const bool mtl = m_.hparams.variant == 1;
    const int32_t stop = m_.hparams.stop_speech_token;
    const int32_t limit = position_limit();
    // The shortest plausible length is five speech tokens per text token, but at least 8: one text
    // token expects 8, twenty expect 100.
    const int min_len = std::max(8, int(5 * text.size()));
    const int64_t t0 = ggml_time_us();
    // Each try rewinds to this state, so a retry's draws don't depend on how many the try before
    // it used. Afterwards the engine stays where the last try left it, so segments generated in
    // another order would sample differently.
    const std::mt19937 saved = rng_;
    std::vector<int32_t> longest, result;
    std::vector<float> lc, lu;
    for (int k = 0; k < kTries; ++k) {
        rng_ = saved;
        if (k > 0) rng_.discard(kRetryDraws * (unsigned long long)k);
        int n_past = 0;
        const bool prompt_ok = mtl ? cb::eval_prompt_mtl(m_, alloc_, p_.threads, text, p_.exaggeration, lc, lu, n_past)
                                   : cb::eval_prompt(m_, alloc_, p_.threads, text, lc, n_past);
        if (!prompt_ok) throw std::runtime_error("prompt eval failed");
        std::vector<int32_t> toks;
        toks.reserve(size_t(std::max(p_.n_predict, 0)) + 1);
        auto sample = [&] {
            return mtl ? cb::sample_next_token_mtl(lc, lu, toks, sampling_, rng_, stop)
                       : cb::sample_next_token_ex(lc, toks, sampling_, rng_);
        };
        // The first token comes from the prompt's own logits, before any step. The loop adds at
        // most n_predict more, hence the reserve of n_predict + 1.
        toks.push_back(sample());
        bool repeated = false;
        if (p_.n_predict > 0 && toks.back() != stop) {
            for (int s = 1;; ++s, ++n_past) {
                // Tested before the step because positions count from 0: with a limit of 2048 the
                // last one evaluated is 2047. The tokens so far are kept.
                if (n_past >= limit) {
                    std::fprintf(stderr, "KV cache full\n");
                    break;
                }
                const bool step_ok = mtl ? cb::eval_step_mtl(m_, alloc_, p_.threads, n_past, toks.back(), lc, lu)
                                         : cb::eval_step(m_, alloc_, p_.threads, n_past, toks.back(), lc);
                if (!step_ok) throw std::runtime_error("step eval failed");
                toks.push_back(sample());
                const size_t h = toks.size();
                // The three equal tokens stay in the result; only sampling ends here.
                if (mtl && h >= 3 && toks[h - 1] == toks[h - 2] && toks[h - 2] == toks[h - 3]) {
                    repeated = true;
                    break;
                }
                if (s >= p_.n_predict || toks.back() == stop) break;
            }
        }
        const bool ended_on_stop = !toks.empty() && toks.back() == stop;
        // The stop token is not speech and is dropped, which may leave the take empty.
        if (ended_on_stop) toks.pop_back();
        if (repeated && p_.verbose)
            std::fprintf(stderr, "  %s stopped on 3x repeated token (%d) at %zu tokens; MTL end-of-speech cadence\n",
                         label.c_str(), toks.empty() ? -1 : toks.back(), toks.size());
        if (toks.size() > longest.size() || k == 0) longest = toks;
        // Only a turbo take that ended on the stop token below min_len is tried again. For 20 text
        // tokens, a stop after 60 retries and a stop after 120 is accepted. A take cut off by
        // n_predict or the position limit is accepted at any length.
        if (mtl || !ended_on_stop || int(toks.size()) >= min_len) {
            if (k > 0)
                std::fprintf(stderr, "  %s recovered after %d retries (%zu tokens)\n", label.c_str(), k, toks.size());
            result = std::move(toks);
            break;
        }
        if (k + 1 < kTries) {
            std::fprintf(stderr, "  %s early-stop at %zu tokens (expected >= %d for %zu BPE tokens); retrying %d/%d\n",
                         label.c_str(), toks.size(), min_len, text.size(), k + 1, kTries - 1);
        } else {
            std::fprintf(stderr, "  %s all %d retries produced short output; keeping longest (%zu tokens)\n",
                         label.c_str(), kTries, longest.size());
            result = longest;
        }
    }
    if (p_.verbose) std::fprintf(stderr, "  %s %zu speech tokens\n", label.c_str(), result.size());
    // The time covers every try, while the token count covers only the take returned.
    t3_us_ += ggml_time_us() - t0;
    tokens_total_ += result.size();
    return result;
}

segment_results::segment_results(t3_generator & gen, std::vector<std::vector<int32_t>> text_tokens)
    : gen_(gen), text_(std::move(text_tokens)), results_(text_.size()), done_(text_.size(), 0) {}

// The background task writes into this object's members, so they must outlive it.
segment_results::~segment_results() { wait_prefetch(); }

// Waiting leaves the future valid, so a stored failure can still reach a later ensure.
void segment_results::wait_prefetch() {
    if (prefetch_.valid()) prefetch_.wait();
}

void segment_results::generate(size_t i) {
    const std::string label = "[t3 segment " + std::to_string(i + 1) + "/" + std::to_string(text_.size()) + "]";
    results_[i] = gen_.generate(text_[i], label);
}

const std::vector<int32_t> & segment_results::ensure(size_t i) {
    if (done_[i]) return results_[i];
    if (i == prefetch_index_ && prefetch_.valid()) {
        // Cleared before get(), which may throw. The segment then stays not done, and the emptied
        // future lets a new prefetch start.
        prefetch_index_ = size_t(-1);
        prefetch_.get();  // rethrows the background failure
    } else {
        // The model is free only when no background generation runs.
        if (prefetch_.valid()) {
            // If segment 3 runs in the background when segment 2 is asked for, 3 is finished and
            // marked done first, then 2 is generated. If 3 failed, its exception leaves here and 2
            // is not generated.
            const size_t other = prefetch_index_;
            prefetch_index_ = size_t(-1);
            prefetch_.get();
            done_[other] = 1;
        }
        generate(i);
    }
    done_[i] = 1;
    return results_[i];
}

void segment_results::start_prefetch(size_t i) {
    // An index past the end is ignored, so a caller may pass the current index plus one. A
    // finished task also blocks a new one until ensure collects it.
    if (i >= text_.size() || done_[i] || prefetch_.valid()) return;
    prefetch_index_ = i;
    // The async policy forces a real thread rather than deferring the work to get(). The thread
    // fills results_[i] but leaves done_ to ensure.
    prefetch_ = std::async(std::launch::async, [this, i] { generate(i); });
}
