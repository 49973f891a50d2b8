#pragma once
// The WAV reader of "listen": takes to proof-listen are mono or stereo PCM or float WAV
// files; everything is mixed down to mono floats at the file's own rate.
#include <cstdint>
#include <string>
#include <vector>

namespace ot {

struct WavAudio {
  std::vector<float> samples;  // mono, integer formats scaled to [-1, 1)
  int rate = 0;
};

// The rates a take may have: a rate far below speech would turn a few samples into
// billions once resampled to 16 kHz.
constexpr uint32_t kMinWavRate = 8000;
constexpr uint32_t kMaxWavRate = 384000;
// The longest take "listen" transcribes: two hours.
constexpr uint64_t kMaxWavSeconds = 2 * 3600;

// False when the bytes are no WAV file this reader can take: too short, not RIFF/WAVE,
// no data chunk, a rate of 0, fewer than 8 bits or no channels, or a format chunk that is
// cut off by the end of the file. Also false, before any sample is converted, for a rate
// outside kMinWavRate..kMaxWavRate or more than kMaxWavSeconds of audio; why (when given)
// then receives the reason, and is cleared otherwise.
bool parseWav(const std::string& bytes, WavAudio& out, std::string* why = nullptr);
// The largest take "listen" reads: two hours of 48 kHz stereo 24-bit audio fit.
constexpr uint64_t kMaxWavBytes = uint64_t(2) << 30;

// Reads and parses a regular file of at most kMaxWavBytes; a FIFO, a device, a larger file
// or an unreadable one is refused at once, like bytes parseWav cannot take.
bool readWavFile(const std::string& path, WavAudio& out, std::string* why = nullptr);

}  // namespace ot
