/*
 * Checks the WAV header bytes written for 16-bit mono PCM, reading the multi-byte fields back as
 * little-endian numbers.
 */
#include "wav_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint32_t u32_at(const unsigned char *h, int at) {
  return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24;
}

TEST(WavHeader, DescribesSixteenBitMonoPcm) {
  unsigned char h[ovw::kWavHeaderBytes];
  ovw::pcm16_mono_wav_header(h, 1000, 24000);
  // The size field holds F4 07 00 00, which is 2036: 1000 samples take 2000 bytes, plus 36.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 16), std::string("RIFF\xF4\x07\0\0WAVEfmt ", 16));
  EXPECT_EQ(u32_at(h, 16), 16u);
  EXPECT_EQ(u32_at(h, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(u32_at(h, 24), 24000u);
  EXPECT_EQ(u32_at(h, 28), 48000u);
  EXPECT_EQ(u32_at(h, 32), 0x00100002u);  // two bytes a frame, 16 bits
  EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(h, 40), 2000u);
  // Sizes wrap in 32 bits rather than overflowing.
  ovw::pcm16_mono_wav_header(h, 0x80000000u, 16000);
  // 0x80000000 samples of two bytes make 2^32, which wraps to 0 and leaves just 36 below.
  EXPECT_EQ(u32_at(h, 40), 0u);
  EXPECT_EQ(u32_at(h, 4), 36u);
}

}  // namespace
