#pragma once
// The MP4 file of a video export: H.264 High from BGRA frames and AAC mono from float
// samples, muxed with the index at the front of the file. Any failure throws
// std::runtime_error with a short text; a writer that threw must not be used again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace ov::publishing {

// A frame in the encoder's pixel format (yuv420p, BT.601, limited range). Each drawing
// thread keeps its own, so the colour conversion runs beside the drawing, not in the
// writer's one serial step.
class YuvFrame {
 public:
  // Throws std::runtime_error when out of memory.
  YuvFrame(int width, int height);
  ~YuvFrame();
  YuvFrame(const YuvFrame&) = delete;
  YuvFrame& operator=(const YuvFrame&) = delete;
  void convert(const std::uint8_t* bgra, int stride);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The libx264 settings of every export, on top of the profile ("high") and the requested bit rate;
// the benchmark gives the ffmpeg command line the same.
struct H264Settings {
  const char* preset;
  const char* params;  // x264 options "key=value:…", empty for none
};
extern const H264Settings kH264Settings;

class MediaWriter {
 public:
  struct Spec {
    int width = 1280, height = 720;
    int fps = 30;
    long long videoBitRate = 3'000'000;
    int audioRate = 44100;
    long long audioBitRate = 128'000;
  };

  virtual ~MediaWriter() = default;
  // Frame `index`, shown at index / fps; frames come in index order.
  virtual void addFrame(const std::uint8_t* bgra, int stride, long long index) = 0;
  // The same from a frame already converted; the writer keeps no reference to it.
  virtual void addFrame(const YuvFrame& frame, long long index) = 0;
  // The next samples of the mono sound track, in any chunk size.
  virtual void addAudio(const float* samples, std::size_t count) = 0;
  // Drains both encoders and completes the file.
  virtual void finish() = 0;
};

// Creates the file (replacing any file of that name) and writes its header.
std::unique_ptr<MediaWriter> openMp4Writer(const std::filesystem::path& file, const MediaWriter::Spec& spec);

}  // namespace ov::publishing
