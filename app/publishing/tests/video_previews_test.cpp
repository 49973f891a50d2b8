// Design thumbnails: their names, size and caching, the cover stamp, and a theme from the
// page that is not a known one; the preview still replacing earlier ones.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "backdrops.h"
#include "platform/files.h"
#include "surface_probe.h"
#include "theme.h"
#include "video_previews.h"

namespace ov::publishing {
namespace {

namespace fs = std::filesystem;

// Checks design thumbnails and preview stills through the files they leave on disk. Each test
// works in its own temporary folder, calls designThumbs or previewStill, then compares the
// returned JSON paths with what that folder holds. Reuse is detected by overwriting a finished
// file with marker text and seeing whether a later call leaves it alone.
class VideoPreviews : public ::testing::Test {
 protected:
  void SetUp() override { test::useStudioFonts(); }
  TempDir dir{"video-previews-test"};
  // Initialised from dir, so it must stay declared after it. Nothing here creates the folder;
  // designThumbs has to do that itself.
  fs::path thumbs = dir.path() / "support" / "thumbs";
};

TEST_F(VideoPreviews, ThumbnailsAreNamedByThemeDesignAndCoverStamp) {
  // The hashed text is the path followed by the time in decimal, here just "0": 5381 * 33 + 48 =
  // 177621.
  EXPECT_EQ(coverStamp("", 0), 177621u);
  EXPECT_EQ(coverStamp("/a.jpg", 1700000000), [] {
    std::uint64_t h = 5381;
    // Sixteen characters overflow 64 bits, so h wraps; the remainder is taken once, after the
    // loop, and reducing at each step would give another number.
    for (unsigned char b : std::string("/a.jpg1700000000")) h = h * 33 + b;
    return h % 1000000007ULL;
  }());

  const Json reply = designThumbs(thumbs, "ocean", "");
  EXPECT_EQ(reply["designs"], Json(Backdrops::designs()));
  EXPECT_EQ(reply["themes"], Json(themeOrder()));
  EXPECT_EQ(reply["thumbs"]["aurora"], (thumbs / "v2-ocean-aurora.jpg").string());
  // Without a cover the name still carries a stamp, that of an empty path and time 0.
  EXPECT_EQ(reply["thumbs"]["cover"], (thumbs / "v2-ocean-cover-177621.jpg").string());
  for (const std::string& design : Backdrops::designs()) {
    SCOPED_TRACE(design);
    ASSERT_TRUE(reply["thumbs"].contains(design));
    int w = 0, h = 0;
    ASSERT_TRUE(gdk_pixbuf_get_file_info(reply["thumbs"][design].get<std::string>().c_str(), &w, &h));
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 144);
  }
}

TEST_F(VideoPreviews, ThumbnailsAreDrawnOncePerThemeDesignAndCover) {
  const fs::path cover = dir.path() / "cover.png";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=red:s=64x64 -frames:v 1 '" + cover.string() + "'").c_str()),
            0);
  const Json first = designThumbs(thumbs, "ocean", cover.string());
  const std::string aurora = first["thumbs"]["aurora"], coverThumb = first["thumbs"]["cover"];
  // No longer a JPEG, so any redraw would show as changed bytes.
  std::ofstream(aurora, std::ios::trunc) << "kept";

  // Same theme and cover: the files are taken as they are.
  const Json again = designThumbs(thumbs, "ocean", cover.string());
  EXPECT_EQ(again["thumbs"], first["thumbs"]);
  EXPECT_EQ(readFile(aurora), "kept");

  // A newer cover at the same path gets a new cover thumbnail; the others are reused.
  fs::last_write_time(cover, fs::last_write_time(cover) + std::chrono::hours(1));
  const Json newer = designThumbs(thumbs, "ocean", cover.string());
  EXPECT_NE(newer["thumbs"]["cover"], coverThumb);
  EXPECT_TRUE(fs::exists(newer["thumbs"]["cover"].get<std::string>()));
  EXPECT_EQ(newer["thumbs"]["aurora"], aurora);
  EXPECT_EQ(readFile(aurora), "kept");
}

TEST_F(VideoPreviews, UnknownThemesDrawTheDefaultInsideTheFolder) {
  for (const std::string theme : {"../../escape", "nope", ""}) {
    SCOPED_TRACE(theme);
    const Json reply = designThumbs(thumbs, theme, "");
    EXPECT_EQ(reply["thumbs"]["aurora"], (thumbs / "v2-tangerine-aurora.jpg").string());
  }
  // The walk starts two levels above thumbs, so a file that landed in a parent folder is found
  // too.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().parent_path(), thumbs) << entry.path();
  }
}

TEST_F(VideoPreviews, AStillReplacesEveryEarlierOne) {
  for (const char* name : {"video-still-1.jpg", "video-still-99999.jpg"}) std::ofstream(dir.path() / name) << "old";
  std::ofstream(dir.path() / "other.jpg") << "kept";
  // The name takes the last five digits of the number: 1234567890123 gives 90123, while 5 below
  // stays a plain 5 without padding.
  const Json reply = previewStill(dir.path(), Json{{"design", "paper"}, {"title", "Tales"}}, 1234567890123);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["path"], (dir.path() / "video-still-90123.jpg").string());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.jpg", "video-still-90123.jpg"}));

  // A still that cannot be written answers false with the path it would have had.
  const Json failed = previewStill(dir.path() / "missing", Json::object(), 5);
  EXPECT_EQ(failed, (Json{{"ok", false}, {"path", (dir.path() / "missing" / "video-still-5.jpg").string()}}));
}

}  // namespace
}  // namespace ov::publishing
