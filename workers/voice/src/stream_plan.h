#pragma once
// The pieces of streamed synthesis that need no model: how a segment's speech tokens are
// cut into decoder chunks, the silence between streamed segments, the 16-bit conversion of
// streamed samples, and how live input text is cut into sentences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The speech token the decoder reads as silence; three close every streamed segment.
inline constexpr int32_t kSilenceSpeechToken = 4299;
inline constexpr int kStreamSampleRate = 24000;

// Cumulative token counts 0 = b[0] < b[1] < ... < b[n] = total for chunks of `chunk`
// tokens after a first chunk of `first` (below 1: `chunk`). A last chunk shorter than a
// third of the chunk size (at least 6) joins the one before it, and so does a first chunk
// that does not outlast the decoder's look-ahead (it would give no audio). Empty when
// total is below 1.
std::vector<int32_t> stream_chunk_plan(int32_t total, int32_t chunk, int32_t first);

// Milliseconds of silence between two streamed segments: twice the crossfade, at least
// 150; 0 when the crossfade is off.
int32_t stream_gap_ms(int32_t crossfade_ms);

// Signed 16-bit little-endian samples: lroundf(x * 32767) clamped.
std::vector<uint8_t> pcm_to_s16le(const std::vector<float> & pcm);

// Writes the samples as 16-bit PCM and flushes; false when the reader has gone (or any
// other write failure).
bool stream_emit_pcm(std::FILE * f, const std::vector<float> & pcm);
bool stream_emit_pcm_stdout(const std::vector<float> & pcm);

// Cutting live input into sentences.
struct live_cut_rules {
    bool by_line = false;      // only line feeds end a sentence
    int32_t max_chars = 0;     // no boundary: cut this many bytes once pending holds twice as many
    size_t max_pending = 4096; // no boundary and no max_chars: the most pending text kept waiting
};

// Moves the next sentence from the front of pending into out; false when none is complete
// yet. With flush the whole pending text is a sentence when no boundary is found.
bool take_live_sentence(std::string & pending, std::string & out, bool flush, const live_cut_rules & rules);

// A sentence as the live mode shows it: longer than 80 bytes, its first 77 and "...".
std::string live_display_text(const std::string & text);

// Whether the text has anything to say: an ASCII letter or digit, or a byte of 128 or above.
bool has_word_characters(const std::string & text);
