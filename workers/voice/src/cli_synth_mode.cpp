/*
 * Carries out the command line's text and token file jobs, ending in printed tokens, a WAV file or
 * raw PCM on standard output. run_text_modes passes live input on; otherwise it turns the input
 * into one token list per segment and wraps them in segment_results, whose ensure(i) supplies the
 * speech tokens of a segment. Those are listed or go on to S3Gen, with options from
 * base_s3gen_options shared by all segments. Failures come back either as a nonzero code or as an
 * exception, so a caller must handle both.
 */
#include "cli_synth_mode.h"

#include "chatterbox_tts/voice_features.h"
#include "cli_t3_run.h"
#include "cli_text_split.h"
#include "gpt2_bpe.h"
#include "live_input.h"
#include "mtl_tokenizer.h"
#include "serve_pieces.h"
#include "speech_token_mode.h"
#include "stream_mode.h"
#include "stream_plan.h"
#include "t3/t3_alignment.h"
#include "token_file.h"
#include "voice_profile.h"
#include "wav_writer.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

using zov_uri::chatterbox::chatterbox_model;
using zov_uri::chatterbox::s3gen_synthesize_opts;

namespace {

const char * const kFn = "zov_uri_cli_main";

// Token lists as the command line prints and writes them: one line per segment.
std::string token_lines(const std::vector<std::vector<int32_t>> & lists) {
    // Two segments {1,2} and {3} give "1,2" and "3" on separate lines. An empty list still gives a
    // blank line, so line numbers keep matching segments.
    std::string s;
    for (const auto & l : lists) {
        for (size_t i = 0; i < l.size(); ++i) {
            if (i) s += ',';
            s += std::to_string(l[i]);
        }
        s += '\n';
    }
    return s;
}

// The text prepared for the model: segments and their text token ids. False after an
// error line (exit code 1).
bool prepare_text(const cli_params & p, const chatterbox_model & m, std::vector<std::vector<int32_t>> & tokens) {
    std::vector<std::string> segments{p.text};
    // A token dump skips the split because its caller prints only the first list, which must then
    // cover the whole text. A split into fewer than two pieces is dropped and the text stays as
    // given.
    if (p.max_sentence_chars > 0 && !p.dump_tokens_only) {
        std::vector<std::string> split = split_text_for_tts(p.text, p.max_sentence_chars);
        if (split.size() >= 2) segments = std::move(split);
    }
    if (m.hparams.variant == 1) {
        zov_uri::chatterbox::detail::mtl_tokenizer tok;
        using mtl = zov_uri::chatterbox::detail::mtl_tokenizer;
        // The tokenizer and the language are checked before any segment is encoded, so a refusal
        // leaves the token lists empty.
        if (m.mtl_tokenizer_json.empty()) {
            std::fprintf(stderr, "error: this t3_mtl GGUF has no embedded MTL tokenizer. Re-run\n       scripts/convert-t3-mtl-to-gguf.\n");
            return false;
        }
        if (!tok.load_from_json(m.mtl_tokenizer_json)) {
            std::fprintf(stderr, "error: failed to parse embedded MTL tokenizer\n");
            return false;
        }
        if (p.language.empty()) {
            std::fprintf(stderr, "error: t3_mtl variant requires --language CODE (tier-1: en, es, fr,\n       de, it, pt, nl, pl, tr, sv, da, fi, no, el, ms, sw, ar, ko).\n");
            return false;
        }
        if (!mtl::is_language_supported(p.language)) {
            std::fprintf(stderr, "error: language '%s' is not supported in this build.\n       Supported tier-1 codes: ",
                         p.language.c_str());
            for (const auto & code : mtl::supported_languages()) std::fprintf(stderr, "%s ", code.c_str());
            std::fprintf(stderr, "\n");
            return false;
        }
        // Each segment is generated on its own and so gets its own start and stop token. A list
        // therefore has at least two entries, even when the encoder yields nothing.
        for (size_t i = 0; i < segments.size(); ++i) {
            std::vector<int32_t> t{m.hparams.start_text_token};
            for (int32_t id : tok.encode(segments[i], p.language)) t.push_back(id);
            t.push_back(m.hparams.stop_text_token);
            if (p.verbose)
                std::fprintf(stderr, "%s: text[%zu] [lang=%s]: \"%s\" (%zu tokens incl. SOT/EOT)\n", kFn, i,
                             p.language.c_str(), segments[i].c_str(), t.size());
            tokens.push_back(std::move(t));
        }
        return true;
    }
    if (m.tok_tokens.empty()) {
        std::fprintf(stderr, "error: this GGUF has no embedded tokenizer. Re-run\n       scripts/convert-t3-turbo-to-gguf to produce a fresh GGUF\n       with tokenizer.ggml.* metadata.\n");
        return false;
    }
    zov_uri::chatterbox::detail::gpt2_bpe bpe;
    bpe.load_from_arrays(m.tok_tokens, m.tok_merges);
    // No start or stop token is added on this path, so a segment that yields no ids stays empty
    // and is refused in run_text_modes. The verbose line shows the segment before punc_norm, not
    // the text that was tokenized.
    for (size_t i = 0; i < segments.size(); ++i) {
        std::vector<int32_t> t = bpe.tokenize(zov_uri::chatterbox::detail::gpt2_bpe::punc_norm(segments[i]));
        if (p.verbose)
            std::fprintf(stderr, "%s: text[%zu]: \"%s\" (%zu bpe)\n", kFn, i, segments[i].c_str(), t.size());
        tokens.push_back(std::move(t));
    }
    return true;
}

// The data may live in GPU memory, so it is fetched through the backend and not through the data
// pointer. The tensor must be F32: the byte count is the element count times sizeof(float).
std::vector<float> tensor_f32(const ggml_tensor * t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    if (!v.empty()) ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The I32 counterpart of tensor_f32; passing a tensor of another element type would read the wrong
// number of bytes.
std::vector<int32_t> tensor_i32(const ggml_tensor * t) {
    std::vector<int32_t> v(size_t(ggml_nelements(t)));
    if (!v.empty()) ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

// One segment to samples with a copy of the base options.
int synthesize_pcm(const std::vector<int32_t> & tokens, const s3gen_synthesize_opts & base, std::vector<float> & pcm) {
    // The base options serve every segment and must stay unchanged. In the copy, the WAV path is
    // cleared and the samples are directed into the caller's vector.
    s3gen_synthesize_opts o = base;
    o.out_wav_path.clear();
    o.pcm_out = &pcm;
    return zov_uri::chatterbox::s3gen_synthesize_to_wav(tokens, o);
}

int run_batch(const cli_params & p, segment_results & seg, const s3gen_synthesize_opts & base) {
    const bool to_stdout = p.out == "-";
    if (to_stdout) std::signal(SIGPIPE, SIG_IGN);  // a closed reader shows as a failed write
    // A single segment needs no joining, so for a file the synthesis call writes the WAV itself.
    // Only standard output needs the samples in memory first.
    if (seg.size() == 1) {
        const std::vector<int32_t> & tokens = seg.ensure(0);
        if (!to_stdout) return zov_uri::chatterbox::s3gen_synthesize_to_wav(tokens, base);
        std::vector<float> pcm;
        if (const int rc = synthesize_pcm(tokens, base, pcm)) return rc;
        // A reader that closes the pipe early counts as a normal end, hence the note and exit code
        // 0.
        if (!stream_emit_pcm_stdout(pcm)) {
            std::fprintf(stderr, "note: standard output closed; nothing more is written\n");
            return 0;
        }
        std::fprintf(stderr, "Streamed to stdout (raw s16le @ 24 kHz mono)\n");
        return 0;
    }
    // All segments are joined in memory before anything is written, so a failure in a later one
    // leaves no partial output.
    std::vector<float> whole;
    const int64_t t0 = ggml_time_us();
    for (size_t i = 0; i < seg.size(); ++i) {
        const std::vector<int32_t> & tokens = seg.ensure(i);
        std::fprintf(stderr, "\n--- segment %zu/%zu: %zu speech tokens ---\n", i + 1, seg.size(), tokens.size());
        std::vector<float> pcm;
        if (const int rc = synthesize_pcm(tokens, base, pcm)) return rc;
        // Segments must be appended in order, as each is faded into the end of what is already
        // there. At 24 kHz the default of 30 ms spans 720 samples.
        ovserve::append_pcm_crossfade(whole, pcm, kStreamSampleRate, p.crossfade_ms);
    }
    const double ms = double(ggml_time_us() - t0) / 1000.0;
    // 48000 samples at 24 kHz are 2000 ms of audio; made in 500 ms, that prints RTF=0.25. The time
    // includes any waiting for speech tokens in ensure. Empty audio prints 0 instead of dividing
    // by zero.
    const double audio_ms = double(whole.size()) * 1000.0 / double(kStreamSampleRate);
    std::fprintf(stderr, "\n=== auto-split: %zu segments, %.0f ms for %.0f ms audio (RTF=%.2f) ===\n", seg.size(), ms,
                 audio_ms, audio_ms > 0 ? ms / audio_ms : 0.0);
    if (to_stdout) {
        if (!stream_emit_pcm_stdout(whole))
            std::fprintf(stderr, "note: standard output closed; nothing more is written\n");
        else
            std::fprintf(stderr, "Streamed to stdout (raw s16le @ 24 kHz mono)\n");
    } else {
        if (!stream_write_wav(p.out, whole, kStreamSampleRate)) return report_unwritten(p.out);
        std::fprintf(stderr, "Wrote %s\n", p.out.c_str());
    }
    return 0;
}

}  // namespace

s3gen_synthesize_opts base_s3gen_options(const cli_params & p, chatterbox_model & m,
                                         const std::vector<int32_t> & override_prompt_tokens) {
    s3gen_synthesize_opts o = s3gen_options_from_cli(p);
    // Without a reference recording the options from the command line are already complete.
    // Otherwise the features and the embedding are computed here, while the prompt tokens must
    // come ready from the caller.
    if (p.reference_audio.empty()) return o;
    namespace d = zov_uri::chatterbox::detail;
    int frames = 0;
    if (!d::compute_prompt_feat_native(p.reference_audio, p.s3gen_gguf, o.prompt_feat_override, frames, p.verbose))
        throw std::runtime_error("failed to compute prompt_feat from --reference-audio");
    o.prompt_feat_frames = frames;
    if (!d::compute_embedding_native(p.reference_audio, p.s3gen_gguf, o.embedding_override, m.backend, p.verbose))
        throw std::runtime_error("failed to compute the speaker embedding from --reference-audio");
    o.prompt_token_override = override_prompt_tokens;
    if (!p.save_voice.empty()) {
        // The first two arrays are read from the model's tensors as they stand now, so any step
        // that replaces them has to run before this function.
        save_voice_profile(p.save_voice, tensor_f32(m.builtin_speaker_emb), tensor_i32(m.builtin_cond_prompt_speech_tokens),
                           o.embedding_override, o.prompt_token_override, o.prompt_feat_override, frames);
        // The error code overload makes a failed lookup return false, so it ends in the exception
        // below with the directory named.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::path(p.save_voice) / "embedding.npy", ec))
            throw std::runtime_error("failed to write the voice profile to " + p.save_voice);
    }
    return o;
}

int run_text_modes(const cli_params & p, chatterbox_model & m, const std::function<void()> & join_preload,
                   const std::vector<int32_t> & override_prompt_tokens) {
    // The command line reads no attention rows.
    zov_uri::chatterbox::detail::ov_hooks.align = false;
    // Both hooks are set ahead of the live input branch, so each mode starts from the same state.
    zov_uri::chatterbox::detail::ov_hooks.speech_pos_offset = -1;
    if (!p.input_file.empty()) return run_live_input(p, m, join_preload, override_prompt_tokens);

    std::vector<std::vector<int32_t>> text_tokens;
    if (!p.text.empty()) {
        if (!prepare_text(p, m, text_tokens)) return 1;
        // Ends before the generator is created, so a dump prints text token ids and runs no T3
        // inference.
        if (p.dump_tokens_only) {
            std::fputs(token_lines({text_tokens[0]}).c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
    } else {
        // A token file always forms one segment; the automatic split applies only to --text.
        text_tokens.push_back(read_token_file(p.tokens_file));
    }
    for (const auto & t : text_tokens)
        if (t.empty()) throw std::runtime_error("empty token input");
    if (text_tokens.size() > 1)
        std::fprintf(stderr, "main: auto-split: %zu segments (max-sentence-chars=%d)\n", text_tokens.size(),
                     p.max_sentence_chars);

    // seg works on gen, so gen is declared first and destroyed last.
    t3_generator gen(p, m);
    segment_results seg(gen, std::move(text_tokens));
    if (!p.output.empty()) {
        // Every segment, one line each, in order.
        std::vector<std::vector<int32_t>> all;
        // All tokens are collected before the file is opened, so an exception during generation
        // leaves an existing file untouched.
        for (size_t i = 0; i < seg.size(); ++i) all.push_back(seg.ensure(i));
        std::ofstream f(p.output, std::ios::trunc);
        f << token_lines(all);
        // Small writes may sit in the stream's buffer; flushing first lets the test below notice a
        // full disk.
        f.flush();
        if (!f) throw std::runtime_error("failed to write output file: " + p.output);
    }
    int rc = 0;
    if (p.s3gen_gguf.empty()) {
        std::vector<std::vector<int32_t>> all;
        for (size_t i = 0; i < seg.size(); ++i) all.push_back(seg.ensure(i));
        std::fputs(token_lines(all).c_str(), stdout);
        std::fflush(stdout);
    } else {
        // The preload has to be finished before the first S3Gen work, which starts with the
        // reference features in base_s3gen_options.
        join_preload();
        const s3gen_synthesize_opts base = base_s3gen_options(p, m, override_prompt_tokens);
        rc = p.stream_chunk_tokens > 0 ? run_stream_mode(p, seg, base) : run_batch(p, seg, base);
    }
    // Waits even when synthesis failed, so no prefetch is still running when the counters are read
    // or when seg and gen are destroyed.
    seg.wait_prefetch();
    if (rc != 0) return rc;
    std::fprintf(stderr, "BENCH: T3_INFER_MS=%lld tokens=%zu\n", (long long)(gen.t3_us() / 1000), gen.tokens_total());
    return 0;
}
