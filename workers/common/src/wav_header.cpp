/*
 * Fills the header byte by byte, low byte first, so the host's own byte order does not matter.
 */
#include "wav_header.h"

#include <cstring>

namespace ovw {

namespace {

void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

void pcm16_mono_wav_header(unsigned char h[kWavHeaderBytes], uint32_t samples, int32_t sample_rate) {
  const uint32_t data_bytes = 2u * samples;
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36: 1000 samples give 2036.
  put_u32(h + 4, 36u + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, uint32_t(sample_rate));
  // Bytes per second: 24000 Hz gives 48000.
  put_u32(h + 28, 2u * uint32_t(sample_rate));
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
}

}  // namespace ovw
