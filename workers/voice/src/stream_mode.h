#pragma once
// Streamed synthesis: a segment's speech tokens decoded in growing chunks, each chunk's new
// audio written at once to standard output as 16-bit PCM (or collected for a WAV file),
// while the next segment's tokens are generated on a background thread.
#include "chatterbox_tts/s3gen_synthesize.h"
#include "cli_params.h"
#include "cli_t3_run.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Decodes chunk plans one after the other, carrying the source cache across chunks of a
// segment and keeping the run's chunk count and first-audio latency.
class chunk_decoder {
public:
    enum class outcome { done, stopped, reader_gone, failed };

    chunk_decoder(const cli_params & params, const zov_uri::chatterbox::s3gen_synthesize_opts & base, bool to_stdout,
                  int64_t start_us);

    // tokens already end with the silence tokens; plan from stream_chunk_plan. stop is asked
    // before every chunk; after_first_chunk runs once the first chunk is out. The samples of
    // every chunk are appended to pcm. On failed, rc() holds the decoder's result.
    outcome decode(const std::vector<int32_t> & tokens, const std::vector<int32_t> & plan, std::vector<float> & pcm,
                   const std::function<bool()> & stop, const std::function<void()> & after_first_chunk,
                   const char * verbose_prefix);

    // Writes samples to standard output (when streaming there); false when the reader is gone.
    bool emit(const std::vector<float> & pcm);
    // A silence of ms milliseconds on standard output; only a flush when it has no samples.
    bool emit_silence(int32_t ms);

    int rc() const { return rc_; }
    int chunks() const { return chunks_; }
    double first_latency_ms() const { return first_latency_ms_; }
    int64_t start_us() const { return start_us_; }
    bool reader_gone() const { return reader_gone_; }

private:
    const cli_params & p_;
    const zov_uri::chatterbox::s3gen_synthesize_opts & base_;
    bool to_stdout_;
    int64_t start_us_;
    int rc_ = 0;
    int chunks_ = 0;
    double first_latency_ms_ = -1.0;
    bool reader_gone_ = false;
};

// Writes a line once when standard output has been closed by its reader.
void note_reader_gone();

// Says why the file of a run could not be written (errno as stream_write_wav left it), so the
// run ends as failed: its exit code, 1.
int report_unwritten(const std::string & path);

// The streaming chunk mode of a text run; the exit code.
int run_stream_mode(const cli_params & params, segment_results & segments,
                    const zov_uri::chatterbox::s3gen_synthesize_opts & base);
