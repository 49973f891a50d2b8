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

// Throws MediaError when the file has no decodable audio stream.
DecodedAudio decodeAudioFile(const std::filesystem::path& path);

}  // namespace ov
