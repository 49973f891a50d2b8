// The take and part files: 16-bit mono PCM WAV, written through a temporary file and
// read back for reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovfast {

// A sample as a 16-bit step: nearest step of x * 32767, limited; NaN is silence.
int16_t pcm16(float x);

// 16-bit mono PCM WAV through path + ".part", renamed into place.
bool write_wav(const std::string &path, const float *x, size_t n, int rate);

// Reads a part file back: 16-bit mono PCM with a sample rate, chunks walked from offset 12.
bool read_part_file(const std::string &path, std::vector<float> &out, int &rate);

}  // namespace ovfast
