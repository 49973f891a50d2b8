/*
 * Streams speech chunk by chunk, either to standard output as it is decoded or into one WAV
 * written at the end. run_stream_mode takes the segments in order, plans the chunk ends of each
 * and hands them to one chunk_decoder, which keeps the latency, chunk count and closed-reader
 * state across segments. Within a segment, each chunk after the first builds on the one before
 * through the source cache and the count of mel frames already emitted.
 */
#include "stream_mode.h"

#include "serve_pieces.h"
#include "stream_plan.h"
#include "wav_writer.h"

#include <ggml.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using zov_uri::chatterbox::s3gen_synthesize_opts;

namespace {

// Samples per mel frame of the 24 kHz decoder.
constexpr size_t kSamplesPerMelFrame = 480;
constexpr int32_t kSourceCacheLen = 480;

}  // namespace

// The flag is static, so the note appears once per process however many decoders meet a closed
// output.
void note_reader_gone() {
    static bool told = false;
    if (told) return;
    told = true;
    std::fprintf(stderr, "note: standard output was closed by its reader; streaming stopped\n");
}

int report_unwritten(const std::string & path) {
    // Saved first because fprintf may change errno; for the same reason this must be called
    // straight after the failed write.
    const int why = errno;
    std::fprintf(stderr, "error: the audio was not written to %s: %s\n", path.c_str(), std::strerror(why));
    return 1;
}

chunk_decoder::chunk_decoder(const cli_params & params, const s3gen_synthesize_opts & base, bool to_stdout,
                             int64_t start_us)
    : p_(params), base_(base), to_stdout_(to_stdout), start_us_(start_us) {
    // A closed pipe must end the stream with an error from the write, not kill the process.
    if (to_stdout_) std::signal(SIGPIPE, SIG_IGN);
}

bool chunk_decoder::emit(const std::vector<float> & pcm) {
    if (!to_stdout_) return true;
    if (reader_gone_) return false;
    if (!stream_emit_pcm_stdout(pcm)) {
        reader_gone_ = true;
        note_reader_gone();
        return false;
    }
    return true;
}

// At 24 kHz, 250 ms gives 250 * 24000 / 1000 = 6000 samples. The 64-bit product keeps long gaps
// from overflowing; ms must not be negative, since size_t would turn it into a huge count.
bool chunk_decoder::emit_silence(int32_t ms) {
    return emit(std::vector<float>(size_t(int64_t(ms) * kStreamSampleRate / 1000), 0.0f));
}

// Each chunk decodes the tokens again from the start up to its planned end and skips the frames
// already emitted. A plan of {0, 25, 50, 63} gives three chunks with prefixes of 25, 50 and 63
// tokens; plan[0] is not read, and no end may exceed tokens.size(). stop is asked only between
// chunks, so a running decode finishes first.
chunk_decoder::outcome chunk_decoder::decode(const std::vector<int32_t> & tokens, const std::vector<int32_t> & plan,
                                             std::vector<float> & pcm, const std::function<bool()> & stop,
                                             const std::function<void()> & after_first_chunk,
                                             const char * verbose_prefix) {
    std::vector<float> cache;
    int32_t mel_emitted = 0;
    const int n = int(plan.size()) - 1;
    for (int k = 1; k <= n; ++k) {
        if (stop && stop()) return outcome::stopped;
        const int32_t end = plan[size_t(k)];
        if (p_.verbose)
            std::fprintf(stderr, "\n--- %schunk %d/%d: tokens_total=%d finalize=%s ---\n", verbose_prefix, k, n, end,
                         end == int32_t(tokens.size()) ? "true" : "false");
        std::vector<float> chunk, cache_out;
        s3gen_synthesize_opts o = base_;
        o.out_wav_path.clear();
        o.pcm_out = &chunk;
        o.pad_silence = false;
        o.finalize = end == int32_t(tokens.size());
        o.skip_mel_frames = mel_emitted;
        o.head_fade = k == 1;
        o.cache_source = cache;
        o.cache_source_out = &cache_out;
        o.cache_source_len = kSourceCacheLen;
        o.cfm_steps = p_.stream_cfm_steps > 0 ? p_.stream_cfm_steps : p_.cfm_steps;
        o.cfm_f16_kv_attn = p_.cfm_f16_kv_attn;
        const std::vector<int32_t> prefix(tokens.begin(), tokens.begin() + end);
        rc_ = zov_uri::chatterbox::s3gen_synthesize_to_wav(prefix, o);
        if (rc_ != 0) return outcome::failed;
        // Measured before the chunk is sent and only while the value is negative, so later chunks
        // and segments keep the first one.
        if (first_latency_ms_ < 0) first_latency_ms_ = double(ggml_time_us() - start_us_) / 1000.0;
        ++chunks_;
        if (!emit(chunk)) return outcome::reader_gone;
        pcm.insert(pcm.end(), chunk.begin(), chunk.end());
        // Counts whole frames: 48000 samples add 100, which the next chunk passes on as
        // skip_mel_frames.
        mel_emitted += int32_t(chunk.size() / kSamplesPerMelFrame);
        cache = std::move(cache_out);
        if (k == 1 && after_first_chunk) after_first_chunk();
    }
    return outcome::done;
}

int run_stream_mode(const cli_params & p, segment_results & seg, const s3gen_synthesize_opts & base) {
    const bool to_stdout = p.out == "-";
    const int32_t c = p.stream_chunk_tokens;
    const size_t n_seg = seg.size();
    const char * suffix = to_stdout ? " \xe2\x86\x92 stdout (raw s16le @ 24 kHz mono)" : "";
    if (n_seg > 1)
        std::fprintf(stderr, "\n=== streaming synthesis: %zu segments, %d-token chunks%s ===\n", n_seg, c, suffix);
    else
        std::fprintf(stderr, "\n=== streaming synthesis: %d-token chunks%s ===\n", c, suffix);
    chunk_decoder dec(p, base, to_stdout, ggml_time_us());
    std::vector<float> whole;
    for (size_t s = 0; s < n_seg; ++s) {
        std::vector<int32_t> tokens = seg.ensure(s);
        // Added before planning, so the plan covers them: 97 tokens become 100.
        tokens.insert(tokens.end(), 3, kSilenceSpeechToken);
        const int32_t f = (s == 0 && p.stream_first_chunk_tokens >= 1) ? p.stream_first_chunk_tokens : c;
        const std::vector<int32_t> plan = stream_chunk_plan(int32_t(tokens.size()), c, f);
        if (n_seg > 1)
            std::fprintf(stderr, "\n[segment %zu/%zu: %d tokens \xe2\x86\x92 %d chunks]\n", s + 1, n_seg,
                         int(tokens.size()), int(plan.size()) - 1);
        std::vector<float> pcm;
        const auto r = dec.decode(tokens, plan, pcm, nullptr, [&] { seg.start_prefetch(s + 1); },
                                  n_seg > 1 ? "seg " : "");
        // A failure ends the run with the decoder's code, and no WAV is written even if earlier
        // segments succeeded.
        if (r == chunk_decoder::outcome::failed) return dec.rc();
        if (r == chunk_decoder::outcome::reader_gone) break;
        if (to_stdout) {
            // Audio already sent cannot be crossfaded, so standard output gets a silent gap
            // between segments instead, and none after the last.
            if (s + 1 < n_seg && p.crossfade_ms > 0 && !dec.emit_silence(stream_gap_ms(p.crossfade_ms))) break;
        } else {
            ovserve::append_pcm_crossfade(whole, pcm, kStreamSampleRate, n_seg == 1 ? 0 : p.crossfade_ms);
        }
    }
    // A reader that closed the stream counts as a normal end: exit code 0, without the summary
    // below.
    if (dec.reader_gone()) return 0;
    if (!to_stdout && !stream_write_wav(p.out, whole, kStreamSampleRate)) return report_unwritten(p.out);
    std::fprintf(stderr, "\n=== streaming done: %d chunks, first-chunk latency=%.1f ms, total=%.1f ms ===\n",
                 dec.chunks(), dec.first_latency_ms(), double(ggml_time_us() - dec.start_us()) / 1000.0);
    if (to_stdout)
        std::fprintf(stderr, "Streamed to stdout (raw s16le @ 24 kHz mono)\n");
    else
        std::fprintf(stderr, "Wrote %s\n", p.out.c_str());
    return 0;
}
