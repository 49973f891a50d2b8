#pragma once
// Decoding an audio file with FFmpeg into float channels at the file's own rate. This is
// the platform edge under AudioIO::read; nothing here mixes or resamples.
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace ov {

// A file FFmpeg cannot open or decode (the platform's error, not AudioErr).
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedAudio {
  double rate = 0;
  std::vector<std::vector<float>> channels;  // equal lengths
};

// The rates the studio reads: a rate far below hearing would turn a few samples into
// billions once converted to a working rate.
inline constexpr double kMinDecodeRate = 8000;
inline constexpr double kMaxDecodeRate = 384000;

// Throws MediaError when the file has no decodable audio stream, when its rate lies
// outside kMinDecodeRate..kMaxDecodeRate (before decoding) and when it holds more than
// maxSeconds of audio (decoding stops there).
DecodedAudio decodeAudioFile(const std::filesystem::path& path, double maxSeconds);

}  // namespace ov
