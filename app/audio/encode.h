#pragma once
// The audiobook writers: AAC in an MPEG-4 container (M4B/M4A) with a QuickTime chapter
// text track, tags and cover, and constant-bit-rate MP3 with ID3v2 tags. Each takes a
// finished mono buffer and replaces the target only once the new file is complete.
#include <filesystem>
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

// Writes an AAC file in the iPod flavour of MPEG-4 at kbps kilobits per second. A chapter
// text track is written only for two chapters or more. Blocks until the file is complete.
// Throws AudioErr::encode with where it failed, std::system_error when the finished file
// cannot be moved into place; the previous file at url is then left as it was.
void aac(const Samples& samples, double sr, const std::filesystem::path& url, int kbps,
         const Chapters& chapters, const Meta& meta);

// The chapter list of an MPEG-4 file; empty when it has none. Throws MediaError when the
// file cannot be opened.
Chapters readChapters(const std::filesystem::path& url);

// Writes a constant-bit-rate mono MP3 with an ID3v2 tag only (no ID3v1 trailer). track <= 0
// writes no track number. The stream is built in memory and written in one atomic write.
// Throws AudioErr::encode ("lame", "lame params", "lame <code>") or std::system_error.
void mp3(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
         int track);

}  // namespace Encode
}  // namespace ov
