#pragma once
// The audiobook writers: AAC in an MPEG-4 container (M4B/M4A) with a QuickTime chapter
// text track, tags and cover, and constant-bit-rate MP3 with ID3v2 tags. Each takes a
// finished mono buffer, or the sound piece by piece through a BookWriter, and replaces the
// target only once the new file is complete.
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_io.h"

namespace ov {

namespace Encode {

// Audiobook tags, shared by both writers.
struct Meta {
  std::string title;
  std::string author;
  std::string narrator;
  std::string year;
  std::optional<std::string> cover;  // encoded picture bytes (PNG or JPEG)
  std::string genre = "Audiobook";
  std::string comment;
};

// (title, start in seconds), in playing order.
using Chapters = std::vector<std::pair<std::string, double>>;

// How a long sound is encoded: in stretches of `seconds` on `threads` threads (0: one per
// core), each started a little early so the joins cannot be heard. threads == 1 encodes in
// one pass.
struct Stretches {
  unsigned threads = 0;
  double seconds = 40;
  // MP3: how many frames past a stretch's start its join may move to find a frame whose bit
  // reservoir fits (at most 16). Where none fits, the stretch is encoded again in one pass
  // with the one before it; 0 does that for every stretch.
  unsigned mp3JoinFrames = 16;
};

// What a writer is told while it works. `stop` is polled between stretches and every few
// frames, also from the writer's own threads: once it answers true the writer throws Stopped
// from append() or finish() and the target stays as it was. `encoded` hears how many samples
// are encoded so far, on the thread that calls append() and finish().
struct Watch {
  std::function<bool()> stop;
  std::function<void(size_t samples)> encoded;
};

// Thrown by a writer whose Watch said stop.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// A sound written as it arrives, so that memory does not grow with its length. The target
// is replaced only by finish(); a writer dropped before then leaves it as it was.
class BookWriter {
 public:
  virtual ~BookWriter() = default;
  virtual void append(const float* samples, size_t n) = 0;
  // chapters as aac() takes them; the other formats ignore them.
  virtual void finish(const Chapters& chapters) = 0;
  // Samples appended so far.
  virtual size_t length() const = 0;
};

std::unique_ptr<BookWriter> aacWriter(double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
                                      Stretches stretches = {}, Watch watch = {});
std::unique_ptr<BookWriter> mp3Writer(double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
                                      int track, Stretches stretches = {}, Watch watch = {});
// WAV (bits as AudioIO::writeWAV) and 24-bit FLAC, byte for byte what the whole-buffer
// writers make.
std::unique_ptr<BookWriter> wavWriter(double sr, const std::filesystem::path& url, int bits = 24, Watch watch = {});
std::unique_ptr<BookWriter> flacWriter(double sr, const std::filesystem::path& url, Watch watch = {});

// Writes an AAC file in the iPod flavour of MPEG-4 at kbps kilobits per second. A chapter
// text track is written only for two chapters or more. Blocks until the file is complete.
// Throws AudioErr::encode with where it failed, std::system_error when the finished file
// cannot be moved into place; the previous file at url is then left as it was.
void aac(const Samples& samples, double sr, const std::filesystem::path& url, int kbps,
         const Chapters& chapters, const Meta& meta, Stretches stretches = {});

// The chapter list of an MPEG-4 file; empty when it has none. Throws MediaError when the
// file cannot be opened.
Chapters readChapters(const std::filesystem::path& url);

// Writes a constant-bit-rate mono MP3 with an ID3v2 tag only (no ID3v1 trailer). track <= 0
// writes no track number. Throws AudioErr::encode ("lame", "lame params", "lame <code>") or
// std::system_error.
void mp3(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
         int track, Stretches stretches = {});

}  // namespace Encode
}  // namespace ov
