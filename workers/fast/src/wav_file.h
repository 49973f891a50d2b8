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

// 16-bit mono PCM WAV through a temporary file of this writer's own, renamed into place.
// False when the file cannot be written or something other than a regular file (a
// directory, FIFO or device) is at path, which is left as it is; errno then says why.
bool write_wav(const std::string &path, const float *x, size_t n, int rate);

// Reads a part file back: 16-bit mono PCM with a sample rate, chunks walked from offset 12.
// Only a regular file of sensible size is read; a FIFO or device is refused without waiting.
bool read_part_file(const std::string &path, std::vector<float> &out, int &rate);

}  // namespace ovfast
