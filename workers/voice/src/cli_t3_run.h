#pragma once
// Speech-token generation for the command-line synthesis modes: one graph allocator and
// one random engine for the whole run, segment results generated on demand, at most once,
// and optionally ahead on a background thread.
#include "cli_params.h"
#include "t3/t3_model.h"
#include "t3/t3_sampler.h"

#include <ggml-alloc.h>

#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

// The speech tokens of one text under the command line's sampling options: up to four
// tries of the turbo model when one stops early, the multilingual model's repeated-token
// stop, and a stop at the smaller of the context and the speech-position table.
class t3_generator {
public:
    t3_generator(const cli_params & params, zov_uri::chatterbox::chatterbox_model & model);
    ~t3_generator();
    t3_generator(const t3_generator &) = delete;
    t3_generator & operator=(const t3_generator &) = delete;

    // `label` names the text in progress lines ("[t3 segment 1/2]"). Throws
    // std::runtime_error("prompt eval failed" / "step eval failed").
    std::vector<int32_t> generate(const std::vector<int32_t> & text_tokens, const std::string & label);

    // How many positions a generation may reach.
    int32_t position_limit() const;

    std::mt19937 & rng() { return rng_; }
    int64_t t3_us() const { return t3_us_; }
    size_t tokens_total() const { return tokens_total_; }

private:
    const cli_params & p_;
    zov_uri::chatterbox::chatterbox_model & m_;
    ggml_gallocr_t alloc_ = nullptr;
    std::mt19937 rng_;
    zov_uri::chatterbox::chatterbox_sampling_params sampling_;
    int64_t t3_us_ = 0;
    size_t tokens_total_ = 0;
};

// The segments of a text run and their speech tokens, generated in index order.
class segment_results {
public:
    segment_results(t3_generator & gen, std::vector<std::vector<int32_t>> text_tokens);
    // Waits for a generation still running in the background (its failure is not raised
    // here: the run is ending on another error already).
    ~segment_results();
    segment_results(const segment_results &) = delete;
    segment_results & operator=(const segment_results &) = delete;

    size_t size() const { return text_.size(); }
    // Generates segment i (or waits for its background generation, which rethrows its
    // failure) unless it is done, and returns its speech tokens.
    const std::vector<int32_t> & ensure(size_t i);
    // Starts segment i on a background thread unless it is done or already running; the
    // model is not touched by the caller until ensure(i) has returned.
    void start_prefetch(size_t i);
    bool done(size_t i) const { return done_[i] != 0; }
    // Waits for a background generation, if any, without raising its failure.
    void wait_prefetch();

private:
    void generate(size_t i);

    t3_generator & gen_;
    std::vector<std::vector<int32_t>> text_;
    std::vector<std::vector<int32_t>> results_;
    std::vector<uint8_t> done_;
    size_t prefetch_index_ = size_t(-1);
    std::future<void> prefetch_;
};
