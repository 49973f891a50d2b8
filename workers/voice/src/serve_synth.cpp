/*
 * Serves speech requests on one loaded model. ov_serve records the startup voice, announces
 * readiness and runs the request loop; synth_command installs the asked voice, splits the text
 * into pieces and has piece_reader sample speech tokens for them, then turns the tokens into
 * audio, joins it and writes one file. Work is strictly sequential, because requests share the
 * model's voice tensors, the graph allocator and ov_hooks, through which an evaluation step hands
 * back its attention row. Voice selection has to come before any prompt is evaluated, and the
 * hooks are reset when a request ends.
 */
#include "serve_synth.h"

#include "chatterbox_tts/s3gen_synthesize.h"
#include "npy.h"
#include "serve_bake.h"
#include "serve_loop.h"
#include "serve_pieces.h"
#include "serve_text.h"
#include "t3/t3_alignment.h"
#include "t3/t3_graph.h"
#include "t3/t3_names.h"
#include "t3/t3_sampler.h"
#include "voice_override.h"
#include "voice_profile.h"
#include "wav_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>

namespace ovserve {

using zov_uri::chatterbox::chatterbox_model;
using zov_uri::chatterbox::chatterbox_sampling_params;
using zov_uri::chatterbox::s3gen_synthesize_opts;
using zov_uri::chatterbox::detail::mtl_tokenizer;
using zov_uri::chatterbox::detail::ov_hooks;

namespace {

constexpr int32_t kTakeRate = 24000;

double number_or(const req & r, const char * key, double fallback) {
    const double d = r.num(key, fallback);
    return std::isnan(d) ? fallback : d;
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// first. Fractions are cut towards zero: 2.9 gives 2. The callers keep NaN out.
int32_t saturate_i32(double d) {
    if (d >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (d <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(d);
}

// A token is an Arabic vowel mark when its text is made only of such marks.
bool is_mark_text(const std::string & s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The marks tested lie in the two-byte UTF-8 range, so any other lead byte settles the
        // answer. Bytes D9 8E give 0x19 shifted by 6, plus 0x0E, that is 0x064E, a mark.
        if (b < 0xC0 || b >= 0xE0 || i + 1 >= s.size()) return false;
        const uint32_t cp = (uint32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        if (!((cp >= 0x064B && cp <= 0x0655) || cp == 0x0670)) return false;
        i += 2;
    }
    return true;
}

template <typename T>
std::vector<T> npy_values(const std::string & path, const char * descr, const char * what) {
    const npy_array a = npy_load(path);
    // npy_load accepts floats and integers alike, and both are 4 bytes wide, so only this test
    // keeps one from being copied as the other.
    if (a.descr != descr) throw std::runtime_error(std::string("voice ") + what + " has the wrong element type");
    std::vector<T> v(a.data.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), a.data.data(), v.size() * sizeof(T));
    return v;
}

// Frees the separate token tensor of a voice, if there is one, and points the model back at
// builtin with its length. The pointers are cleared, so a second call frees nothing.
void release_override(chatterbox_model & m, ggml_tensor * builtin) {
    if (m.buffer_override) ggml_backend_buffer_free(m.buffer_override);
    if (m.ctx_override) ggml_free(m.ctx_override);
    m.buffer_override = nullptr;
    m.ctx_override = nullptr;
    m.builtin_cond_prompt_speech_tokens = builtin;
    m.hparams.cond_prompt_length = int32_t(ggml_nelements(builtin));
}

// The take is written through a fresh temporary beside the target, opened once and never by
// name again, and renamed into place: a link or another file planted near the take is never
// written through, and a failed write never leaves a half-written file under the client's name.
void write_take(const std::string & path, const std::vector<float> & take, int32_t rate) {
    // errno must be read straight after the failed write, before another library call can change
    // it.
    if (stream_write_wav(path, take, rate)) return;
    // No room left (the disk, or the person's quota): said apart, so the studio pauses.
    if (errno == ENOSPC || errno == EDQUOT) throw std::runtime_error("disk full");
    throw std::runtime_error("cannot write " + path);
}


// Options of one request after defaults and clamps.
struct synth_options {
    std::string lang, out, voice;
    float exaggeration = 0.5f;
    chatterbox_sampling_params sampling;
    bool rp_once = false, align = true, pos_python = false, debug = false, halves = true, trim_end = true;
    bool norm = true;
    int32_t seed = 42, max_chars = 220, cfm_steps = 0;
    // Kept apart from the value, because 0 is a cap a request may set.
    bool has_unit_cap = false;
    int32_t unit_cap = 0;
};

synth_options read_options(const req & r, const cli_params & cli) {
    synth_options o;
    o.lang = r.str("lang", "en");
    o.out = r.str("out", "");
    o.voice = r.str("voice", "");
    o.exaggeration = std::clamp(num_f32(r, "exaggeration", 0.5f), 0.0f, 1.0f);
    o.sampling.top_k = num_i32(r, "top_k", 1000);
    o.sampling.top_p = num_f32(r, "top_p", 0.95f);
    o.sampling.temp = num_f32(r, "temp", 0.8f);
    o.sampling.repeat_penalty = num_f32(r, "repeat_penalty", 1.2f);
    o.sampling.min_p = num_f32(r, "min_p", 0.05f);
    o.sampling.cfg_weight = std::max(0.0f, num_f32(r, "cfg", 0.5f));
    o.rp_once = num_flag(r, "rp_once", false);
    o.align = num_flag(r, "align", true);
    o.pos_python = num_flag(r, "pos_python", false);
    o.debug = num_flag(r, "debug", false);
    o.seed = num_i32(r, "seed", 42);
    o.max_chars = num_i32(r, "max_chars", 220);
    o.cfm_steps = num_i32(r, "cfm_steps", cli.cfm_steps);
    o.norm = num_flag(r, "norm", true);
    o.halves = num_flag(r, "halves", true);
    o.trim_end = num_flag(r, "trim_end", true);
    const double cap = r.num("unit_cap", std::nan(""));
    o.has_unit_cap = !std::isnan(cap);
    if (o.has_unit_cap) o.unit_cap = saturate_i32(cap);
    return o;
}

struct kept_take {
    std::vector<int32_t> tokens;
    int grade = 0;  // 0: none kept yet
    // -1 when the end of the text was not located, which turns the end cut off.
    int32_t end_frame = -1;
};

// One piece under the alignment stop control: up to three tries; the best take, whether
// one was accepted, and a halving plan when a long piece failed them all.
class piece_reader {
public:
    piece_reader(serve_state & st, const synth_options & o) : st_(st), o_(o) {}

    bool read(const std::string & piece, size_t index, bool halved, kept_take & kept, std::string & half1,
              std::string & half2, bool & plan) {
        const auto & hp = st_.model.hparams;
        std::vector<int32_t> text{hp.start_text_token};
        for (int32_t id : st_.tokenizer.encode(piece, o_.lang)) text.push_back(id);
        text.push_back(hp.stop_text_token);
        const int32_t n = int32_t(text.size());
        std::vector<uint8_t> marks(size_t(n), 0);
        for (int32_t k = 1; n >= 3 && k < n - 1; ++k)
            marks[size_t(k)] = is_mark_text(st_.tokenizer.decode({text[size_t(k)]})) ? 1 : 0;
        const int32_t letters = count_letters(piece);
        // 30 letters allow 190 units; a request's own unit_cap replaces the rule.
        const int32_t unit_cap = o_.has_unit_cap ? o_.unit_cap : saturate_i32(5.0 * letters + 40.0);
        const size_t least = letters <= 8 ? 8 : size_t(letters);
        int caps = 0;
        plan = false;
        for (int t = 0; t < 3; ++t) {
            // The plan is made ahead of the third try but used only if that one fails too. A half
            // is never halved again, which bounds the rereading.
            if (t == 2 && letters >= 40 && !halved && o_.halves) plan = split_in_halves(piece, half1, half2);
            // Two tries that both ran into the cap suggest it is too tight, so the last gets
            // double: 190 becomes 380.
            const int32_t cap = (t == 2 && caps == 2) ? saturate_i32(2.0 * unit_cap) : unit_cap;
            // Unsigned arithmetic wraps around without undefined behaviour, and the same try,
            // index and request seed give the same start value: try 1 of piece 2 with seed 42
            // starts from 1000003 + 15838 + 42 = 1015883.
            const uint32_t seed = uint32_t(t) * 1000003u + uint32_t(index) * 7919u + uint32_t(o_.seed);
            try_result r = run_try(text, marks, cap, seed);
            const char * status = r.at_cap ? "cap" : !r.stopped ? "limit" : r.forced ? "forced stop" : "own stop";
            // The last peak lies before the final three non-mark tokens and pos never reached
            // them, so the text looks unread. Texts with fewer than 6 non-mark tokens are exempt,
            // and frame >= 2 means at least one row was seen.
            const bool early = o_.align && r.tr.frame >= 2 && r.tr.non_mark >= 6 && !r.tr.complete &&
                               r.tr.peak < r.tr.last3_from;
            // The stop was forced for rereading the text alone, so the take probably holds
            // repeated speech.
            const bool reads_on = r.forced && r.tr.read_again && !r.tr.long_tail && !r.tr.past_end;
            const int32_t end_frame = (o_.align && r.tr.complete) ? r.tr.complete_frame : -1;
            if (o_.debug) {
                std::fprintf(stderr, "ov_serve: piece %zu try %d: %zu units, letters %d, S %d, %s%s%s%s, complete at frame %d, pos %d\n",
                             index, t, r.tokens.size(), letters, n, status,
                             r.tr.long_tail ? " (long tail)" : r.tr.past_end ? " (1 s after the end)" : "",
                             r.tr.read_again ? " (read again)" : "", early ? " EARLY" : "", r.tr.complete_frame,
                             r.tr.pos);
                std::fprintf(stderr, "ov_serve: non-mark tokens %d of %d, last 3 from %d\n", r.tr.non_mark, n,
                             r.tr.last3_from);
                std::fprintf(stderr, "ov_serve: positions %s\n", r.positions.c_str());
            }
            if (r.stopped && !early && !reads_on && r.tokens.size() >= least) {
                kept = {std::move(r.tokens), 5, end_frame};
                return true;
            }
            if (r.at_cap) ++caps;
            if (r.tokens.empty()) continue;
            // Fallback order when no try is accepted: 4 for rereading, 3 for other stopped takes,
            // 2 for one that never stopped, 1 for a stopped take under 8 tokens. A later try
            // replaces the kept one on a higher grade, or at grade 3 when it is longer.
            const int grade = !r.stopped ? 2 : r.tokens.size() < 8 ? 1 : reads_on ? 4 : 3;
            if (kept.grade == 0 || grade > kept.grade ||
                (grade == 3 && kept.grade == 3 && r.tokens.size() > kept.tokens.size()))
                kept = {std::move(r.tokens), grade, end_frame};
        }
        return false;
    }

private:
    struct try_result {
        std::vector<int32_t> tokens;
        align_check tr;
        bool stopped = false, forced = false, at_cap = false;
        std::string positions;
    };

    // Samples one take token by token. The loop alternates a model step on the last token with a
    // draw from the new logits, and ends on a stop token, three equal tokens, a token outside the
    // vocabulary, or one of the limits; only the first two count as stopped.
    try_result run_try(const std::vector<int32_t> & text, const std::vector<uint8_t> & marks, int32_t cap,
                       uint32_t seed) {
        const chatterbox_model & m = st_.model;
        const auto & hp = m.hparams;
        const int32_t stop = hp.stop_speech_token;
        const int32_t vocab = hp.speech_vocab_size;
        const int32_t n = int32_t(text.size());
        // The step pass refuses positions past the context and the speech positions.
        int32_t limit = hp.n_ctx;
        if (hp.max_speech_tokens >= 1) limit = std::min(limit, hp.max_speech_tokens);
        if (m.speech_pos_emb) limit = std::min<int32_t>(limit, int32_t(m.speech_pos_emb->ne[1]));

        try_result r;
        std::mt19937 rng(seed);
        std::vector<float> lc, lu;
        int L = 0;
        if (!zov_uri::chatterbox::eval_prompt_mtl(m, st_.gallocr, st_.cli.threads, text, o_.exaggeration, lc, lu, L))
            throw std::runtime_error("prompt eval failed");
        // The text sits just before the last two prompt positions: with L = 100 and n = 30 it
        // covers 68 up to, not including, 98. The bounds depend on this prompt, so they are set
        // before the first step.
        ov_hooks.text_start = L - 2 - n;
        ov_hooks.text_end = L - 2;
        ov_hooks.speech_pos_offset = o_.pos_python ? L - 1 : -1;
        // Has to precede the first draw, which already consults the tracker.
        r.tr.start(marks);
        bool row_ok = true;
        // history holds the tokens in order with repeats and feeds the model; distinct holds each
        // valid one once. rp_once chooses which of them the sampler sees.
        std::vector<int32_t> history, distinct;
        std::vector<uint8_t> seen(size_t(std::max(vocab, 0)), 0);
        const auto sample_one = [&]() {
            // Bars the stop token from being drawn while the text is unread, by sinking it in both
            // sets of logits. A row of the wrong size lifts the bar, since the tracker's position
            // can no longer be relied on.
            if (o_.align && row_ok && !r.tr.complete && r.tr.peak < r.tr.last3_from && r.tr.non_mark >= 6 &&
                stop >= 0 && size_t(stop) < lc.size() && size_t(stop) < lu.size())
                lc[size_t(stop)] = lu[size_t(stop)] = -1e30f;
            const int32_t tok = zov_uri::chatterbox::sample_next_token_mtl(lc, lu, o_.rp_once ? distinct : history,
                                                                          o_.sampling, rng, stop);
            if (tok >= 0 && size_t(tok) < seen.size() && !seen[size_t(tok)]) {
                seen[size_t(tok)] = 1;
                distinct.push_back(tok);
            }
            return tok;
        };
        const auto usable = [&](int32_t tok) { return tok == stop || (tok >= 0 && tok < vocab); };

        bool three_equal = false;
        const int32_t first = sample_one();
        if (usable(first)) history.push_back(first);
        if (usable(first) && st_.cli.n_predict > 0 && first != stop) {
            int n_past = L;
            for (int steps = 0;;) {
                if (n_past >= limit) break;
                // The test comes before the step, so a cap of 190 is hit once 191 tokens are held.
                if (history.size() > size_t(std::max(cap, 0))) {
                    r.at_cap = true;
                    break;
                }
                // Cleared so that a row left from the step before cannot be taken for this one's.
                ov_hooks.row_ready = false;
                if (!zov_uri::chatterbox::eval_step_mtl(m, st_.gallocr, st_.cli.threads, n_past, history.back(), lc,
                                                        lu))
                    throw std::runtime_error("step eval failed");
                int32_t tok = 0;
                if (ov_hooks.row_ready) {
                    row_ok = int32_t(ov_hooks.row.size()) == n;
                    bool force = false;
                    if (o_.align && row_ok) {
                        // The tracker is updated before the draw, so the stop bar in sample_one
                        // acts on this step's peak.
                        r.tr.update(ov_hooks.row);
                        force = r.tr.long_tail || r.tr.read_again || r.tr.past_end;
                    }
                    if (force) r.forced = true;
                    tok = force ? stop : sample_one();
                } else {
                    row_ok = false;
                    tok = sample_one();
                }
                if (o_.debug) r.positions += std::to_string(r.tr.peak) + (tok == stop ? "|" : " ");
                if (!usable(tok)) break;  // never fed to the model nor kept as speech
                history.push_back(tok);
                const size_t h = history.size();
                // Three equal tokens in a row end the take as if it had stopped; all three stay in
                // it.
                if (h >= 3 && history[h - 1] == history[h - 2] && history[h - 2] == history[h - 3]) {
                    three_equal = true;
                    break;
                }
                if (++steps >= st_.cli.n_predict) break;
                ++n_past;
                if (tok == stop) break;
            }
        }
        // The stop token is taken off, also when it arrived on the last permitted step, so that
        // only speech tokens go on to the decoder.
        if (!history.empty() && history.back() == stop) {
            history.pop_back();
            r.stopped = true;
        } else if (three_equal) {
            r.stopped = true;
        }
        if (!r.stopped) r.forced = false;
        r.tokens = std::move(history);
        return r;
    }

    serve_state & st_;
    const synth_options & o_;
};

}  // namespace

int32_t num_i32(const req & r, const char * key, int32_t fallback) { return saturate_i32(number_or(r, key, fallback)); }

// Clamped because a double beyond the float range has no defined conversion; infinity becomes
// FLT_MAX.
float num_f32(const req & r, const char * key, float fallback) {
    const double d = number_or(r, key, double(fallback));
    return float(std::clamp(d, -double(FLT_MAX), double(FLT_MAX)));
}

bool num_flag(const req & r, const char * key, bool fallback) { return number_or(r, key, fallback ? 1.0 : 0.0) != 0.0; }

// Makes a voice the model's current one; an empty name means the startup voice. The arrays are
// loaded and checked before the first tensor write, so a rejected folder leaves the voice in use
// as it was.
void select_voice(serve_state & st, const std::string & voice) {
    if (voice == st.voice_key) return;
    chatterbox_model & m = st.model;
    std::vector<float> emb = st.start_speaker_emb;
    std::vector<int32_t> tokens = st.start_cond_tokens;
    if (!voice.empty()) {
        emb = npy_values<float>(voice + "/speaker_emb.npy", "<f4", "speaker_emb");
        tokens = npy_values<int32_t>(voice + "/cond_prompt_speech_tokens.npy", "<i4", "cond_prompt_speech_tokens");
        if (tokens.empty()) throw std::runtime_error("voice cond_prompt_speech_tokens is empty");
        for (int32_t t : tokens)
            if (t < 0 || t >= m.hparams.speech_vocab_size)
                throw std::runtime_error("voice cond_prompt_speech_tokens holds a token outside the speech vocabulary");
        if (m.speech_pos_emb && int64_t(tokens.size()) > m.speech_pos_emb->ne[1])
            throw std::runtime_error("voice cond_prompt_speech_tokens is longer than the model allows");
        // The decoder reads the prompt mel once the speech tokens are made; a malformed one is
        // refused here, before that work.
        load_prompt_feat(voice);
    }
    // The write below takes its byte count from the tensor, so a shorter array would be read past
    // its end.
    if (int64_t(emb.size()) != ggml_nelements(m.builtin_speaker_emb))
        throw std::runtime_error("voice speaker_emb has the wrong size");
    ggml_backend_tensor_set(m.builtin_speaker_emb, emb.data(), 0, ggml_nbytes(m.builtin_speaker_emb));
    release_override(m, st.builtin_cond_tensor);
    ggml_tensor * builtin = st.builtin_cond_tensor;
    if (int64_t(tokens.size()) == ggml_nelements(builtin)) {
        ggml_backend_tensor_set(builtin, tokens.data(), 0, ggml_nbytes(builtin));
    } else {
        // A voice of equal length may have overwritten this tensor earlier, so the startup tokens
        // go back before the override is installed. The lengths can differ when a command-line
        // voice was in place at startup.
        if (int64_t(st.start_cond_tokens.size()) == ggml_nelements(builtin))
            ggml_backend_tensor_set(builtin, st.start_cond_tokens.data(), 0, ggml_nbytes(builtin));
        use_cond_token_override(m, tokens);
    }
    st.voice_key = voice;
}

std::string synth_command(serve_state & st, const req & r, const std::string & id, int64_t t0_us) {
    // Its destructor runs on every way out, exceptions included, so these settings of one request
    // do not reach the next.
    struct hook_reset {
        ~hook_reset() {
            ov_hooks.align = false;
            ov_hooks.speech_pos_offset = -1;
            ov_hooks.row_ready = false;
        }
    } reset;
    std::string text = r.str("text", "");
    if (text.empty()) throw std::runtime_error("empty text");
    if (r.str("out", "").empty()) throw std::runtime_error("missing out");
    const std::string lang = r.str("lang", "en");
    if (!mtl_tokenizer::is_language_supported(lang)) throw std::runtime_error("language not supported: " + lang);
    select_voice(st, r.str("voice", ""));
    const synth_options o = read_options(r, st.cli);

    s3gen_synthesize_opts tmpl;
    tmpl.s3gen_gguf_path = st.cli.s3gen_gguf;
    tmpl.ref_dir = o.voice;
    tmpl.seed = o.seed;
    tmpl.n_threads = st.cli.threads;
    tmpl.sample_rate = kTakeRate;
    tmpl.verbose = st.cli.verbose;
    tmpl.n_gpu_layers = st.cli.n_gpu_layers;
    tmpl.cfm_steps = o.cfm_steps;
    tmpl.cfm_f16_kv_attn = st.cli.cfm_f16_kv_attn;
    const int32_t rate = tmpl.sample_rate ? tmpl.sample_rate : kTakeRate;

    if (o.norm) text = clean_text(text);
    // Cleaning can leave nothing of a text that was not empty at first.
    if (text.empty()) throw std::runtime_error("empty text");
    std::vector<std::string> pieces = split_pieces(text, piece_limit(text, o.max_chars));
    // Runs parallel to pieces; the two must grow together.
    std::vector<uint8_t> halved(pieces.size(), 0);

    ov_hooks.align = o.align;
    piece_reader reader(st, o);
    std::vector<float> take;
    int tokens_total = 0;
    for (size_t i = 0; i < pieces.size();) {
        kept_take kept;
        std::string h1, h2;
        bool plan = false;
        const bool accepted = reader.read(pieces[i], i, halved[i] != 0, kept, h1, h2, plan);
        // The kept take is dropped in favour of the halves, and i stays put so the first half is
        // read next. Later pieces move up by one, which changes their seeds: a piece going from
        // index 1 to 2 adds 7919.
        if (!accepted && plan) {
            pieces[i] = h1;
            pieces.insert(pieces.begin() + std::ptrdiff_t(i) + 1, h2);
            halved[i] = 1;
            halved.insert(halved.begin() + std::ptrdiff_t(i) + 1, 1);
            if (o.debug) std::fprintf(stderr, "ov_serve: piece %zu read again as two halves\n", i);
            continue;
        }
        if (!kept.tokens.empty()) {
            std::vector<float> pcm;
            s3gen_synthesize_opts so = tmpl;
            so.out_wav_path.clear();
            so.pcm_out = &pcm;
            if (zov_uri::chatterbox::s3gen_synthesize_to_wav(kept.tokens, so) != 0)
                throw std::runtime_error("vocoder failed");
            // Done before the join, so noise after the text is not blended into the next piece.
            if (kept.end_frame >= 0 && o.trim_end) {
                const size_t removed = end_cut(pcm, rate, kept.end_frame);
                if (o.debug && removed > 0)
                    std::fprintf(stderr, "ov_serve: piece %zu: %.2f s after the end cut\n", i,
                                 double(removed) / double(rate));
            }
            append_pcm_crossfade(take, pcm, rate, st.cli.crossfade_ms);
            tokens_total += int(kept.tokens.size());
        }
        ++i;
    }
    shorten_pauses(take, rate);
    if (take.empty()) throw std::runtime_error("no audio produced");
    write_take(o.out, take, rate);
    const long long ms = (ggml_time_us() - t0_us) / 1000;
    return synth_reply(id, take.size(), rate, tokens_total, ms);
}

// Returns 1 before the ready line when the model cannot serve, and 0 after quit or the end of
// input.
int ov_serve(cli_params & cli, chatterbox_model & model) {
    if (model.hparams.variant != 1) {
        std::fprintf(stderr, "error: --serve needs the multilingual (t3_mtl) GGUF\n");
        return 1;
    }
    serve_state st(cli, model);
    if (model.mtl_tokenizer_json.empty() || !st.tokenizer.load_from_json(model.mtl_tokenizer_json)) {
        std::fprintf(stderr, "error: t3_mtl GGUF has no usable MTL tokenizer\n");
        return 1;
    }
    // Copied out before any request can overwrite the tensors; select_voice goes back to these
    // values.
    st.start_speaker_emb.resize(size_t(ggml_nelements(model.builtin_speaker_emb)));
    ggml_backend_tensor_get(model.builtin_speaker_emb, st.start_speaker_emb.data(), 0,
                            st.start_speaker_emb.size() * sizeof(float));
    st.start_cond_tokens.resize(size_t(ggml_nelements(model.builtin_cond_prompt_speech_tokens)));
    ggml_backend_tensor_get(model.builtin_cond_prompt_speech_tokens, st.start_cond_tokens.data(), 0,
                            st.start_cond_tokens.size() * sizeof(int32_t));
    // The file's own tensor, even when a command-line voice already replaced it.
    const auto it = model.tensors.find(zov_uri::chatterbox::t3_tensor::builtin_cond_tokens);
    st.builtin_cond_tensor = it != model.tensors.end() ? it->second : model.builtin_cond_prompt_speech_tokens;
    st.gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
    reply(ready_event(mtl_tokenizer::supported_languages()));

    serve_commands commands;
    bake_state bake;
    // The lambdas hold st and bake by reference, which works as both live until serve_requests has
    // returned.
    commands.bake = [&st, &bake](const req & r, const std::string & id, int64_t t0) {
        return bake_command(st, bake, r, id, t0);
    };
    commands.synth = [&st](const req & r, const std::string & id, int64_t t0) { return synth_command(st, r, id, t0); };
    serve_requests(stdin, commands);

    ggml_gallocr_free(st.gallocr);
    release_override(model, st.builtin_cond_tensor);
    return 0;
}

}  // namespace ovserve
