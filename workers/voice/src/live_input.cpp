/*
 * Collects incoming bytes in a pending buffer and speaks each sentence as soon as it can be cut
 * from it. Reading and speaking share one thread, so input waits while a sentence is generated and
 * decoded. Each sentence is normalized, tokenized, turned into speech tokens and decoded in
 * chunks. The signal counter ends the loop and also interrupts decoding; text left over after a
 * signal gets one last pass.
 */
#include "live_input.h"

#include "cli_synth_mode.h"
#include "cli_t3_run.h"
#include "gpt2_bpe.h"
#include "stream_mode.h"
#include "stream_plan.h"

#include <ggml.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

using zov_uri::chatterbox::chatterbox_model;
using zov_uri::chatterbox::detail::gpt2_bpe;

namespace {

// Stop signals received; the handler only counts. The first stops the input, a second
// one also abandons the last pending sentence.
std::atomic<int> live_stop{0};

// Adding to an atomic is all the handler does, since little else is allowed in signal context.
extern "C" void on_stop_signal(int) { live_stop.fetch_add(1); }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking read or wait returns EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

constexpr size_t kReadBuffer = 4096;
constexpr auto kPoll = std::chrono::milliseconds(25);

class live_session {
public:
    live_session(const cli_params & p, chatterbox_model & m, const zov_uri::chatterbox::s3gen_synthesize_opts & base)
        : p_(p), gen_(p, m), dec_(p, base, true, ggml_time_us()) {
        bpe_.load_from_arrays(m.tok_tokens, m.tok_merges);
    }

    // 0 when spoken or skipped, else the decoder's result. stoppable: a stop signal
    // abandons the sentence before its next chunk (the closing flush needs a second one).
    int speak(const std::string & text, bool stoppable) {
        const std::string t = gpt2_bpe::punc_norm(text);
        // Tested before generation, so a skipped sentence costs no model time and does not advance
        // the sentence count.
        if (t.empty() || !has_word_characters(t)) {
            if (p_.verbose) std::fprintf(stderr, "[skipped: no word characters]\n");
            return 0;
        }
        const std::vector<int32_t> text_tokens = bpe_.tokenize(t);
        if (text_tokens.empty()) return 0;
        const size_t n = sentences_;
        std::fprintf(stderr, "\n[live seg %zu] %s\n", n + 1, live_display_text(t).c_str());
        // Reseeding makes a sentence independent of how many draws earlier ones used: with seed 42
        // the third sentence uses 44. The index counts completed sentences, so the one after a
        // skipped sentence gets the seed the skipped one would have had.
        gen_.rng().seed(uint32_t(p_.seed) + uint32_t(n));
        std::vector<int32_t> tokens = gen_.generate(text_tokens, "[live seg " + std::to_string(n + 1) + "]");
        // Appended after the stop token was stripped. It also means the plan below gets at least
        // three tokens, even if generation returned none.
        tokens.insert(tokens.end(), 3, kSilenceSpeechToken);
        const int32_t c = p_.stream_chunk_tokens;
        // The separate first chunk size applies only until one sentence has completed; a small
        // value lets the first sound start sooner.
        const int32_t f = (n == 0 && p_.stream_first_chunk_tokens >= 1) ? p_.stream_first_chunk_tokens : c;
        const std::vector<int32_t> plan = stream_chunk_plan(int32_t(tokens.size()), c, f);
        std::vector<float> pcm;
        // The final flush runs when one signal has already arrived, so it must wait for a second
        // before giving up.
        const int need = stoppable ? 1 : 2;
        const auto r = dec_.decode(tokens, plan, pcm, [need] { return live_stop.load() >= need; }, nullptr, "");
        if (r == chunk_decoder::outcome::failed) return dec_.rc();
        // A sentence that was stopped or lost its reader is no error: it returns 0 uncounted, and
        // the caller's loop ends on the signal count or reader_gone().
        if (r != chunk_decoder::outcome::done) return 0;
        if (p_.crossfade_ms > 0 && !dec_.emit_silence(stream_gap_ms(p_.crossfade_ms))) return 0;
        ++sentences_;
        return 0;
    }

    bool reader_gone() const { return dec_.reader_gone(); }
    size_t sentences() const { return sentences_; }
    const chunk_decoder & decoder() const { return dec_; }
    const t3_generator & generator() const { return gen_; }

private:
    const cli_params & p_;
    gpt2_bpe bpe_;
    t3_generator gen_;
    chunk_decoder dec_;
    size_t sentences_ = 0;
};

}  // namespace

int run_live_input(const cli_params & p, chatterbox_model & m, const std::function<void()> & join_preload,
                   const std::vector<int32_t> & override_prompt_tokens) {
    // Done before the checks below, so their early returns also come after the join.
    join_preload();
    if (m.tok_tokens.empty()) {
        std::fprintf(stderr, "error: GGUF has no embedded tokenizer; --input-file requires one\n");
        return 1;
    }
    const bool from_stdin = p.input_file == "-";
    int fd = STDIN_FILENO;
    if (!from_stdin) {
        fd = ::open(p.input_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "error: cannot open --input-file '%s': %s\n", p.input_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Closes the descriptor on every later return or exception, but only if it was opened here;
    // standard input is left open.
    struct fd_closer {
        int fd;
        bool own;
        ~fd_closer() {
            if (own) ::close(fd);
        }
    } closer{fd, !from_stdin};
    const bool interactive = from_stdin && ::isatty(STDIN_FILENO);

    const auto base = base_s3gen_options(p, m, override_prompt_tokens);
    // Installed only now, so a signal during the voice preparation above is not merely counted by
    // this handler.
    install_stop_handlers();
    live_session session(p, m, base);
    const int64_t t0 = ggml_time_us();

    const char * mode = interactive ? (p.input_by_line ? "type a request + Enter (Ctrl-D to exit)"
                                                       : "type a sentence + Enter (Ctrl-D to exit)")
                        : !p.input_eof_marker.empty() ? "stops at eof-marker or Ctrl-C"
                                                      : "Ctrl-C to stop";
    std::fprintf(stderr, "\n=== live input: %s (%s%s) ===\n", from_stdin ? "<stdin>" : p.input_file.c_str(), mode,
                 p.input_by_line ? ", line-mode" : "");
    std::string pending;
    bool stdin_ended = false, marker_seen = false;
    const live_cut_rules rules{p.input_by_line, p.max_sentence_chars, 4096};
    auto show_prompt = [&] {
        // No prompt appears while part of a sentence is still pending, because the user is then in
        // the middle of an entry.
        if (interactive && !stdin_ended && pending.empty() && live_stop.load() == 0) {
            std::fputs("> ", stderr);
            std::fflush(stderr);
        }
    };
    show_prompt();

    int rc = 0;
    char buf[kReadBuffer];
    while (live_stop.load() == 0 && rc == 0 && !session.reader_gone()) {
        if (interactive) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            // The 25 ms limit bounds the delay when a signal lands between the loop test and the
            // wait: the next pass sees the count.
            timeval tv{0, 25000};
            const int ready = ::select(fd + 1, &set, nullptr, nullptr, &tv);
            if (ready <= 0) continue;  // timeout or a signal: the loop test sees live_stop
        }
        bool idle = false;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            pending.append(buf, size_t(got));
            if (!p.input_eof_marker.empty() && pending.size() >= p.input_eof_marker.size()) {
                // Searches the whole buffer, not just the new bytes, so a marker split over two
                // reads is still found. The marker and everything after it are discarded.
                const size_t at = pending.find(p.input_eof_marker);
                if (at != std::string::npos) {
                    pending.erase(at);
                    marker_seen = true;
                }
            }
        } else {
            idle = true;
            // Zero bytes from a file only means that nothing new has been appended yet, so reading
            // goes on. On standard input it is the end.
            if (got == 0 && from_stdin) stdin_ended = true;
        }
        bool spoke = false;
        std::string sentence;
        // One read may complete several sentences, so they are taken until none is left; an
        // unfinished tail stays in pending for the next read.
        while (rc == 0 && live_stop.load() == 0 && !session.reader_gone() &&
               take_live_sentence(pending, sentence, false, rules)) {
            rc = session.speak(sentence, true);
            spoke = true;
        }
        if (rc != 0 || session.reader_gone()) break;
        if (marker_seen || stdin_ended) {
            // At the end of input the cutter is called with true, to release the tail that the
            // loop above held back.
            if (live_stop.load() == 0 && take_live_sentence(pending, sentence, true, rules))
                rc = session.speak(sentence, true);
            break;
        }
        if (spoke) show_prompt();
        // Without this pause, waiting at the end of a growing file would spin on read.
        if (idle) std::this_thread::sleep_for(kPoll);
    }
    // Text still waiting when a stop signal came is spoken once.
    std::string rest;
    // The signal count is already above zero here, so passing true would abandon this text at
    // once; false lets it play unless another signal comes.
    if (live_stop.load() > 0 && rc == 0 && !session.reader_gone() && take_live_sentence(pending, rest, true, rules))
        rc = session.speak(rest, false);
    if (interactive) std::fputs("\n", stderr);

    const double first = session.decoder().first_latency_ms();
    // A negative latency means no audio was produced, and is printed as 0.0.
    std::fprintf(stderr, "\n=== live input done: %zu sentences, first-audio=%.1f ms, total=%.1f s ===\n",
                 session.sentences(), first < 0 ? 0.0 : first, double(ggml_time_us() - t0) / 1e6);
    std::fprintf(stderr, "BENCH: T3_INFER_MS=%lld tokens=%zu\n", (long long)(session.generator().t3_us() / 1000),
                 session.generator().tokens_total());
    return rc;
}
