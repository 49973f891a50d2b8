/*
 * Keeps small JPEG previews in a folder and answers with their paths as JSON. Thumbnails are
 * cached by file name alone: a name that exists is reused, so whatever should cause a redraw has
 * to be part of the name. The preview still is instead redrawn on each call, after the earlier
 * ones are removed.
 */
#include "video_previews.h"

#include <sys/stat.h>

#include <system_error>

#include "backdrops.h"
#include "theme.h"
#include "video_maker.h"

namespace ov::publishing {

namespace {

constexpr int kThumbW = 256, kThumbH = 144;

// An empty path or a failed stat counts as time 0, so a stamp can still be formed.
long long modifiedSeconds(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtime);
}

}  // namespace

std::uint64_t coverStamp(std::string_view coverPath, long long modified) {
  std::uint64_t h = 5381;
  // Unsigned arithmetic wraps by definition, so long paths are fine. An empty path with time 0
  // hashes the single byte "0": 5381 * 33 + 48 = 177621.
  for (unsigned char b : std::string(coverPath) + std::to_string(modified)) h = h * 33 + b;
  return h % 1000000007ULL;
}

std::string thumbFileName(std::string_view theme, std::string_view design, std::uint64_t stamp) {
  std::string name = "v2-" + std::string(theme) + "-" + std::string(design);
  if (design == "cover") name += "-" + std::to_string(stamp);
  return name + ".jpg";
}

Json designThumbs(const std::filesystem::path& folder, const std::string& theme, const std::string& coverPath) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string known = findTheme(theme) ? theme : VideoMaker::Opts{}.theme;
  const Picture cover = coverPath.empty() ? Picture() : VideoMaker::cg(coverPath);
  const std::uint64_t stamp = coverStamp(coverPath, modifiedSeconds(coverPath));

  Json thumbs = Json::object();
  const VideoMaker maker;
  for (const std::string& design : Backdrops::designs()) {
    const std::filesystem::path file = folder / thumbFileName(known, design, stamp);
    // Drawing is attempted only for a missing file, and a design whose thumbnail could not be
    // written is left out of the answer.
    if (std::filesystem::exists(file, ec) || maker.thumb(design, known, cover, kThumbW, kThumbH, file))
      thumbs[design] = file.string();
  }
  return Json{{"thumbs", thumbs}, {"designs", Backdrops::designs()}, {"themes", themeOrder()}};
}

Json previewStill(const std::filesystem::path& folder, const Json& job, long long nowMs) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("video-still-")) {
      // A separate error code lets the loop go on when one file can't be removed.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  const std::filesystem::path file = folder / ("video-still-" + std::to_string(nowMs % 100000) + ".jpg");
  const bool ok = VideoMaker().still(job, file);
  return Json{{"ok", ok}, {"path", file.string()}};
}

}  // namespace ov::publishing
