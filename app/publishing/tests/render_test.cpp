// Drawn frames read back by independent tools: tesseract finds the English and Arabic
// captions again, exiftool marks a camera picture's orientation. Keeps a contact sheet of
// every design in $OV_TEST_ARTIFACTS.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backdrops.h"
#include "picture_load.h"
#include "platform/files.h"
#include "surface_probe.h"
#include "video_maker.h"

namespace ov::publishing {
namespace {

namespace fs = std::filesystem;
using test::Surface;

// Runs the drawing code on real files in a temporary folder and checks the result with command
// line tools, pixel reads or, for the contact sheet, a person's eye. Each tool goes through a
// shell that drops its error text, and its exit status is not looked at, so a tool that fails
// shows up only as empty output or a missing file, which the assertions after it catch. The
// fixture registers the fonts before anything is drawn and gives every test its own folder.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Gives an empty path when the variable is unset or empty; one caller then skips its copy and the
// other writes to the temporary folder. A folder that can't be made raises nothing here and shows
// at the later copy or write.
fs::path artifacts() {
  const char* dir = std::getenv("OV_TEST_ARTIFACTS");
  if (!dir || !*dir) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// The caption spans 0 to 99, which covers both times drawn here, 10 and 2. Each word is timed 0 to
// 0.1, so by then all words have been spoken.
VideoMaker::Cap caption(const std::string& text) {
  VideoMaker::Cap cap{0, 99, text, {}};
  for (const std::string& word : VideoMaker::wordsOf(text)) cap.words.push_back({word, 0, 0.1});
  return cap;
}

class Rendered : public ::testing::Test {
 protected:
  void SetUp() override { test::useStudioFonts(); }
  TempDir dir{"render-test"};
};

TEST_F(Rendered, TesseractReadsTheCaptionsBack) {
  struct Case {
    const char* design;
    const char* capStyle;
    int w, h;
    std::string text;
    const char* lang;
    std::vector<std::string> found;
  };
  // The words to find are only part of each caption, so a misread "an" or "before" does not fail
  // the case. Each row uses another caption style, and the Arabic one is also the upright frame.
  const Case cases[] = {
      {"aurora", "karaoke", 1280, 720, "The storm arrived an hour before midnight", "eng", {"storm", "midnight"}},
      {"paper", "line", 720, 1280,
       "\u0648\u0635\u0644\u062A \u0627\u0644\u0639\u0627\u0635\u0641\u0629 \u0642\u0628\u0644 "
       "\u0645\u0646\u062A\u0635\u0641 \u0627\u0644\u0644\u064A\u0644",
       "ara",
       {"\u0627\u0644\u0639\u0627\u0635\u0641\u0629", "\u0645\u0646\u062A\u0635\u0641"}},
      {"rain", "big", 1280, 720, "Harbour lights", "eng", {"Harbour", "lights"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.design);
    VideoMaker::Opts o;
    o.design = c.design;
    o.capStyle = c.capStyle;
    o.capPos = c.h > c.w ? "center" : "bottom";
    o.showTitle = false;
    o.duration = 60;
    Surface s(c.w, c.h);
    VideoMaker::frame(s.cr(), c.w, c.h, 10, o, 0.5f, {caption(c.text)});
    fs::path png = dir.path() / (std::string(c.design) + ".png");
    ASSERT_EQ(cairo_surface_write_to_png(s.surface(), png.c_str()), CAIRO_STATUS_SUCCESS);
    if (fs::path a = artifacts(); !a.empty()) fs::copy_file(png, a / ("caption-" + png.filename().string()),
                                                           fs::copy_options::overwrite_existing);
    // The lone dash sends the text to standard output, where run() collects it, and page mode 6
    // reads the picture as one block of text.
    std::string read = run("OMP_THREAD_LIMIT=1 tesseract " + png.string() + " - -l " + c.lang + " --psm 6");
    for (const std::string& word : c.found) EXPECT_NE(read.find(word), std::string::npos) << word << " in: " << read;
  }
}

TEST_F(Rendered, CameraOrientationIsApplied) {
  // Stored landscape, left half red; the camera says "turn 90° clockwise to show".
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 80, 40);
  gdk_pixbuf_fill(pb, 0x0000ffff);
  // A subpixbuf shares its parent's pixels, so filling it paints the left half of pb itself, and
  // the unref below drops only the view. Colours are written as RGBA, so 0xff0000ff is opaque red.
  GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(pb, 0, 0, 40, 40);
  gdk_pixbuf_fill(left, 0xff0000ff);
  g_object_unref(left);
  fs::path jpg = dir.path() / "camera.jpg";
  ASSERT_TRUE(gdk_pixbuf_save(pb, jpg.c_str(), "jpeg", nullptr, "quality", "95", nullptr));
  g_object_unref(pb);
  run("exiftool -q -overwrite_original -n -Orientation=6 " + jpg.string());
  // Reads the tag back first, so that a failed exiftool stops the test here and is not mistaken
  // for a fault in loadPicture.
  ASSERT_NE(run("exiftool -n -s3 -Orientation " + jpg.string()).find('6'), std::string::npos);

  Picture p = loadPicture(jpg);
  ASSERT_TRUE(p);
  // The stored 80x40 comes out as 40x80, and the red left half becomes the top half.
  EXPECT_EQ(p.width(), 40);
  EXPECT_EQ(p.height(), 80);
  Surface s(40, 80);
  cairo_set_source_surface(s.cr(), p.surface(), 0, 0);
  cairo_paint(s.cr());
  // Rows count from the bottom: 70 is row 80 - 1 - 70 = 9 from the top, well inside the red half.
  // The limit of 200 leaves room for JPEG loss.
  EXPECT_GT(s.at(20, 70).r, 200);  // top
  EXPECT_GT(s.at(20, 10).b, 200);  // bottom
}

// A movie stored landscape (left half red, right half blue) whose display matrix turns it:
// the poster stands as FFmpeg's own player shows the frame.
TEST_F(Rendered, MoviePosterStandsAsFfmpegShowsIt) {
  // The colours stand still for the whole second, so the poster and the reference need not come
  // from the same moment to be comparable.
  const fs::path flat = dir.path() / "flat.mp4";
  run("ffmpeg -v error -y -f lavfi -i color=blue:s=64x36:d=1:r=10 -vf "
      "\"drawbox=x=0:y=0:w=32:h=36:color=red:t=fill\" -c:v mpeg4 -q:v 2 " + flat.string());
  ASSERT_TRUE(fs::exists(flat));
  for (int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotate);
    const fs::path movie = dir.path() / ("turned-" + std::to_string(rotate) + ".mov");
    const fs::path shown = dir.path() / ("shown-" + std::to_string(rotate) + ".png");
    // Copying the stream keeps the coded pixels as they are; only the rotation asked for differs
    // between the four movies.
    run("ffmpeg -v error -y -i " + flat.string() + " -c copy -metadata:s:v:0 rotate=" + std::to_string(rotate) + " " +
        movie.string());
    run("ffmpeg -v error -y -ss 0.5 -i " + movie.string() + " -frames:v 1 " + shown.string());
    cairo_surface_t* ref = cairo_image_surface_create_from_png(shown.c_str());
    ASSERT_EQ(cairo_surface_status(ref), CAIRO_STATUS_SUCCESS);
    Picture reference(ref);
    Picture poster = VideoMaker::cg(movie);
    ASSERT_TRUE(poster);
    // Sizes must agree before pixels are read, since both surfaces below take the poster's size. A
    // quarter turn of 64x36 gives 36x64.
    ASSERT_EQ(std::pair(poster.width(), poster.height()), std::pair(reference.width(), reference.height()));
    Surface mine(poster.width(), poster.height()), theirs(poster.width(), poster.height());
    cairo_set_source_surface(mine.cr(), poster.surface(), 0, 0);
    cairo_paint(mine.cr());
    cairo_set_source_surface(theirs.cr(), reference.surface(), 0, 0);
    cairo_paint(theirs.cr());
    const int w = poster.width(), h = poster.height();
    // One point near the middle of each edge. Unturned, the left and right points tell red from
    // blue; after a quarter turn the top and bottom ones do. Swapped colours differ by about 255 +
    // 255 = 510, so 60 allows for coding loss but not for a wrong turn.
    for (auto [x, y] : {std::pair{w / 2, 3}, std::pair{w / 2, h - 4}, std::pair{3, h / 2}, std::pair{w - 4, h / 2}})
      EXPECT_LT(test::distance(mine.at(x, y), theirs.at(x, y)), 60) << x << "," << y;
  }

  const fs::path plain = dir.path() / "plain.m4v";
  // The container is named outright, so it does not depend on what ffmpeg would pick for the .m4v
  // ending.
  run("ffmpeg -v error -y -f lavfi -i color=green:s=48x32:d=1:r=10 -c:v mpeg4 -f mp4 " + plain.string());
  Picture q = VideoMaker::cg(plain);
  ASSERT_TRUE(q);
  EXPECT_EQ(std::pair(q.width(), q.height()), std::pair(48, 32));
  fs::path renamed = dir.path() / "not-a-movie.mp4";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(renamed) << "text";
  EXPECT_FALSE(VideoMaker::cg(renamed));
}

// Every design with its title card and a caption, in both video shapes.
TEST_F(Rendered, ContactSheetOfEveryDesign) {
  constexpr int cols = 6, tw = 320, th = 180;
  const auto& designs = Backdrops::designs();
  // Rounds up so that a part-filled last row still fits: 13 designs give (13 + 5) / 6 = 3 rows.
  const int rows = static_cast<int>((designs.size() + cols - 1) / cols);
  Surface sheet(cols * tw, rows * th);
  cairo_surface_t* cover = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 90, 120);
  {
    cairo_t* cr = cairo_create(cover);
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.7);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.95, 0.85, 0.3);
    cairo_rectangle(cr, 10, 10, 70, 30);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  Picture coverPicture(cover);
  for (std::size_t i = 0; i < designs.size(); ++i) {
    VideoMaker::Opts o;
    o.design = designs[i];
    o.title = designs[i];
    o.subtitle = "Chapter One";
    o.cover = coverPicture;
    o.duration = 12;
    // Each design gets a surface of its own, so its frame starts at 0,0 and can't paint over its
    // neighbours. Tile 7 then lands in column 1, row 1, at 320,180.
    Surface tile(tw, th);
    VideoMaker::frame(tile.cr(), tw, th, 2.0, o, 0.7f, {caption("The storm arrived an hour before midnight")});
    cairo_set_source_surface(sheet.cr(), tile.surface(), static_cast<double>(i % cols) * tw,
                             static_cast<double>(i / cols) * th);
    cairo_paint(sheet.cr());
  }
  fs::path out = artifacts();
  if (out.empty()) out = dir.path();
  ASSERT_EQ(cairo_surface_write_to_png(sheet.surface(), (out / "backdrops-contact-sheet.png").c_str()),
            CAIRO_STATUS_SUCCESS);
}

}  // namespace
}  // namespace ov::publishing
