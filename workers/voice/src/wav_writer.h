#pragma once
// 16-bit PCM mono RIFF/WAVE takes. Two writers with the same 44-byte header: the serve
// loop's, which logs a file it cannot write and answers false, and the decoder's, which throws.
#include <cstdint>
#include <string>
#include <vector>

// Rounds halves away from zero; -1.5 saturates to -32768. The file is written through the
// descriptor of a fresh temporary beside path (never a name opened again), flushed and renamed
// into place; false with errno set, and "error: cannot write PATH" logged, when it cannot be.
bool stream_write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate);

// Clamps to [-1, 1] first (NaN becomes 1) and rounds halves to even: -32767..32767.
// Throws std::runtime_error("cannot open " + path).
void write_wav(const std::string & path, const std::vector<float> & samples, int32_t sample_rate);
