// The 44-byte header of a 16-bit mono PCM RIFF/WAVE file, as every worker writes it.
#pragma once

#include <cstdint>

namespace ovw {

inline constexpr int kWavHeaderBytes = 44;

// Sizes wrap in 32 bits, as the format's fields do.
void pcm16_mono_wav_header(unsigned char header[kWavHeaderBytes], uint32_t samples, int32_t sample_rate);

}  // namespace ovw
