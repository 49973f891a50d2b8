#pragma once
// The door between audio files and sample buffers. A sound is a vector of mono 32-bit float
// samples (full scale 1.0, never clamped here) with its rate in Hz carried beside it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

namespace ov {

using Samples = std::vector<float>;

namespace AudioIO {

// The longest sound the studio reads: far beyond any take, music bed or recording it uses.
inline constexpr double kMaxReadSeconds = 2 * 3600;

// Any file FFmpeg can decode, mixed down to mono (the mean of its channels) and converted to
// `rate`. Throws AudioErr::read() for a file without samples, MediaError when FFmpeg cannot
// open or decode it, when its rate lies outside 8000 to 384000 Hz, or when it holds more
// than maxSeconds of audio (decoding stops there).
Samples read(const std::filesystem::path& url, double rate, double maxSeconds = kMaxReadSeconds);

// The same sound at another rate (libsoxr, very high quality). Gives the input back when
// the rates differ by less than 0.5 Hz, the buffer is empty, or no conversion is possible.
Samples resample(const Samples& samples, double from, double to);

// A mono integer PCM WAV file of `bits` (8, 16, 24 or 32) bits. The file replaces whatever
// was at url, and only once it is complete. Throws std::system_error on I/O failure,
// std::invalid_argument for an unsupported depth, AudioErr::write() for a buffer too long
// for the format.
void writeWAV(const Samples& samples, double rate, const std::filesystem::path& url, int bits = 24);

// A mono 24-bit FLAC file, replacing whatever was at url once complete. Throws
// std::system_error when it cannot be written.
void writeFLAC(const Samples& samples, double rate, const std::filesystem::path& url);

// A WAV or FLAC file written piece by piece, for sounds too long to hold at once: the same
// bytes writeWAV and writeFLAC make of the whole sound, and the same errors. The target is
// replaced by finish() only; a writer dropped before then leaves it as it was.
class PcmFileWriter {
 public:
  static std::unique_ptr<PcmFileWriter> wav(double rate, const std::filesystem::path& url, int bits = 24);
  static std::unique_ptr<PcmFileWriter> flac(double rate, const std::filesystem::path& url);
  virtual ~PcmFileWriter() = default;
  virtual void append(const float* samples, size_t n) = 0;
  virtual void finish() = 0;
};

}  // namespace AudioIO
}  // namespace ov
