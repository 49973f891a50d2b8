#pragma once
// What the self test reads back from the files it made, through independent readers: an
// MP4's tracks (FFmpeg), whether an XML document is well formed (libxml2, no network), and
// one HTTP download in the background (libcurl).
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ov::shell::selftest {

struct VideoFacts {
  double duration = 0;  // seconds
  bool hasVideo = false;
  int width = 0, height = 0;  // of the first video track
  int audioTracks = 0;
};
VideoFacts probeVideo(const std::filesystem::path& file);

bool xmlWellFormed(const std::filesystem::path& file);

// A GET of url on a thread of its own. The main thread polls done() and then takes the
// body; a transfer that ends after the poller gave up is never read.
class Download {
 public:
  explicit Download(const std::string& url);
  bool done() const;
  // The received bytes, nothing when the transfer failed; only once done() is true.
  std::optional<std::string> take();

 private:
  struct State {
    std::mutex lock;
    std::atomic<bool> finished{false};
    std::optional<std::string> body;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ov::shell::selftest
