#pragma once
// A movie played as a looping backdrop: each next() gives the picture of the next output
// frame, skipping or repeating movie frames to match the output rate, and starting over
// from the beginning when the movie ends. Not safe for concurrent use.
#include <filesystem>
#include <memory>
#include <optional>

#include "video_maker.h"

namespace ov::publishing {

class VideoLoop {
 public:
  VideoLoop(std::filesystem::path url, double fps);
  ~VideoLoop();
  VideoLoop(const VideoLoop&) = delete;
  VideoLoop& operator=(const VideoLoop&) = delete;

  // The picture for the next output frame with the turn of the stream's display matrix; nothing
  // before the first picture and for a movie that cannot be read.
  std::optional<VideoMaker::ClipFrame> next();

  // Movie frames per output frame.
  double stride() const { return stride_; }
  // Passes through the movie started so far, counting the failed ones.
  long long opens() const { return opens_; }

 private:
  struct Decoder;
  void open();

  std::filesystem::path url_;
  double fps_;
  std::unique_ptr<Decoder> decoder_;
  std::optional<VideoMaker::ClipFrame> last_;
  double stride_ = 1;
  double acc_ = 0;
  FrameTurn turn_;
  bool unreadable_ = false;  // no pass has ever produced a frame; opening again is pointless
  long long framesThisPass_ = 0;
  long long opens_ = 0;
};

}  // namespace ov::publishing
