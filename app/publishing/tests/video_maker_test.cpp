// The look options and frame drawing: sizes, options from a job, captions' words and
// colours, the progress line, dimming, the title card's absence, pictures and stills.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backdrops.h"
#include "picture_load.h"
#include "platform/files.h"
#include "surface_probe.h"
#include "video_maker.h"

namespace ov::publishing {
namespace {

namespace fs = std::filesystem;
using test::Pixel;
using test::Surface;

class VideoFrames : public ::testing::Test {
 protected:
  void SetUp() override { test::useStudioFonts(); }
  TempDir dir{"frame-test"};
};

TEST_F(VideoFrames, SizesByNameAndDefinition) {
  struct Case {
    const char* size;
    bool hd;
    std::pair<int, int> dims;
  };
  for (const Case& c : {Case{"16:9", true, {1920, 1080}}, Case{"9:16", true, {1080, 1920}}, Case{"1:1", true, {1080, 1080}},
                        Case{"16:9", false, {1280, 720}}, Case{"9:16", false, {720, 1280}}, Case{"1:1", false, {720, 720}},
                        Case{"4:3", false, {1280, 720}}, Case{"", true, {1920, 1080}}})
    EXPECT_EQ(VideoMaker::dims(c.size, c.hd), c.dims) << c.size << " " << c.hd;
}

TEST_F(VideoFrames, OptionsFromAJob) {
  Json job = {{"design", "rain"},     {"theme", "ocean"},      {"title", "T"},        {"subtitle", "S"},
              {"showTitle", false},   {"captions", false},     {"capStyle", "big"},   {"capPos", "center"},
              {"progressLine", false}, {"backdropPath", ""},   {"cover", "/no/such.png"}};
  VideoMaker::Opts o = VideoMaker::opts(job, "16:9");
  EXPECT_EQ(o.design, "rain");
  EXPECT_EQ(o.theme, "ocean");
  EXPECT_EQ(o.title, "T");
  EXPECT_EQ(o.subtitle, "S");
  EXPECT_FALSE(o.showTitle);
  EXPECT_FALSE(o.captions);
  EXPECT_EQ(o.capStyle, "big");
  EXPECT_EQ(o.capPos, "bottom");  // the size decides, not the job
  EXPECT_TRUE(o.progressLine);
  EXPECT_FALSE(o.image);
  EXPECT_FALSE(o.cover);
  EXPECT_FALSE(o.videoFrame);
  EXPECT_EQ(o.duration, 1.0);
  EXPECT_EQ(VideoMaker::opts(job, "9:16").capPos, "center");
  EXPECT_EQ(VideoMaker::opts(job, "1:1").capPos, "bottom");

  // Keys of the wrong type give the defaults.
  Json odd = {{"design", 3}, {"theme", true}, {"title", nullptr}, {"showTitle", "no"}, {"capStyle", 1}};
  VideoMaker::Opts d = VideoMaker::opts(odd, "16:9");
  EXPECT_EQ(d.design, "aurora");
  EXPECT_EQ(d.theme, "tangerine");
  EXPECT_EQ(d.title, "");
  EXPECT_TRUE(d.showTitle);
  EXPECT_EQ(d.capStyle, "karaoke");
}

TEST_F(VideoFrames, MoviesByExtension) {
  for (auto [path, movie] : {std::pair{"a.mp4", true}, std::pair{"b.MOV", true}, std::pair{"/x/c.m4v", true},
                             std::pair{"d.mkv", false}, std::pair{"mp4", false}, std::pair{"e.jpg", false}})
    EXPECT_EQ(VideoMaker::isMovie(path), movie) << path;
}

VideoMaker::Cap sevenWords() {
  VideoMaker::Cap cap{0, 10, "one two three four five six seven", {}};
  const char* words[] = {"one", "two", "three", "four", "five", "six", "seven"};
  for (int i = 0; i < 7; ++i) cap.words.push_back({words[i], 1.0 + i, 1.5 + i});
  return cap;
}

// Each word of the caption text with its colour's alpha and whether it is the highlight.
std::vector<std::tuple<std::string, double, bool>> words(const AttrText& text, Rgba highlight) {
  std::vector<std::tuple<std::string, double, bool>> out;
  for (const TextRun& r : text.runs)
    if (r.text != " ") out.emplace_back(r.text, r.colour.a, r.colour == highlight);
  return out;
}

TEST_F(VideoFrames, CaptionWordsAndColoursFollowTheTime) {
  const Rgba ink = rgb(1, 1, 1), hi = rgb(1, 0.8, 0.45);
  using W = std::tuple<std::string, double, bool>;
  VideoMaker::Cap cap = sevenWords();
  auto at = [&](std::string_view style, double t) { return words(VideoMaker::captionText(cap, style, t, 20, ink, hi), hi); };

  // Karaoke before the first word: every word still to come.
  for (const W& w : at("karaoke", 0.5)) EXPECT_EQ(std::get<1>(w), 0.72) << std::get<0>(w);
  // At the third word: two spoken, one highlighted, four to come.
  auto mid = at("karaoke", 3.2);
  ASSERT_EQ(mid.size(), 7u);
  EXPECT_EQ(mid[1], (W{"two", 1.0, false}));
  EXPECT_EQ(mid[2], (W{"three", 1.0, true}));
  EXPECT_EQ(mid[3], (W{"four", 0.72, false}));
  // After the last word's start: the last one highlighted, the rest plain.
  auto end = at("unknown-style", 9);
  EXPECT_EQ(end.back(), (W{"seven", 1.0, true}));
  EXPECT_EQ(end.front(), (W{"one", 1.0, false}));

  // "big" shows the chunk of three around the current word; past the sixth, the seventh alone.
  EXPECT_EQ(at("big", 7.2), (std::vector<W>{{"seven", 1.0, true}}));
  EXPECT_EQ(at("big", 5.0), (std::vector<W>{{"four", 1.0, false}, {"five", 1.0, true}, {"six", 1.0, false}}));
  EXPECT_EQ(at("big", 0.0), (std::vector<W>{{"one", 1.0, true}, {"two", 1.0, false}, {"three", 1.0, false}}));
  // "line", or a caption without words: the text as it is.
  EXPECT_EQ(at("line", 3.2), (std::vector<W>{{cap.text, 1.0, false}}));
  cap.words.clear();
  EXPECT_EQ(at("big", 3.2), (std::vector<W>{{cap.text, 1.0, false}}));

  // Words are split at spaces only, empty pieces dropped.
  EXPECT_EQ(VideoMaker::wordsOf("  one  two\tthree "), (std::vector<std::string>{"one", "two\tthree"}));
  EXPECT_TRUE(VideoMaker::wordsOf("   ").empty());
}

Pixel bottomRow(const Surface& s, int x) { return s.at(x, 0); }

// The track runs the whole width in the text colour at alpha 0.18, the fill covers
// t / duration of it in the highlight colour (the theme's colour a on paper).
TEST_F(VideoFrames, ProgressLineFillsItsShareOfTheWidth) {
  struct Case {
    const char* design;
    double t, duration;
    Pixel fill;
  };
  const Case cases[] = {
      {"minimal", 2.5, 10, {255, 204, 115, 255}},   // tangerine accent
      {"waves", 30, 20, {255, 204, 115, 255}},      // past the end: full width
      {"paper", 5, 10, {237, 102, 23, 255}},        // tangerine a
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.design);
    Surface s(640, 360);
    VideoMaker::Opts o;
    o.design = c.design;
    o.showTitle = false;
    o.captions = false;
    o.duration = c.duration;
    VideoMaker::frame(s.cr(), 640, 360, c.t, o, 0.5f, {});
    const double share = std::min(c.t / c.duration, 1.0);
    const int edge = static_cast<int>(share * 640);
    for (int x : {2, edge / 2, edge - 2}) EXPECT_LE(test::distance(bottomRow(s, x), c.fill), 6) << x;
    // Thickness max(0.005 · 360, 3) = 3 rows.
    EXPECT_LE(test::distance(s.at(edge / 2, 2), c.fill), 6);
    EXPECT_GT(test::distance(s.at(edge / 2, 4), c.fill), 30);
    if (share < 1) {
      // Past the fill, the track: the background lightened (or darkened on paper) a little.
      Surface bare(640, 360);
      o.progressLine = false;
      VideoMaker::frame(bare.cr(), 640, 360, c.t, o, 0.5f, {});
      const int x = (edge + 640) / 2;
      Pixel track = bottomRow(s, x), under = bottomRow(bare, x);
      EXPECT_GT(test::distance(track, under), 10);
      EXPECT_GT(test::distance(track, c.fill), 60);
    }
  }
}

TEST_F(VideoFrames, EmptyTitleDrawsNoTitleCard) {
  VideoMaker::Opts o;
  o.design = "minimal";
  o.captions = false;
  o.subtitle = "Chapter One";
  Surface withSubtitle(320, 180), none(320, 180);
  VideoMaker::frame(withSubtitle.cr(), 320, 180, 2, o, 0.5f, {});
  o.showTitle = false;
  VideoMaker::frame(none.cr(), 320, 180, 2, o, 0.5f, {});
  EXPECT_TRUE(withSubtitle.bytes() == none.bytes());
}

// Summed colour difference of two frames inside a y-up box.
long regionDifference(const Surface& a, const Surface& b, Box box) {
  long sum = 0;
  for (int y = static_cast<int>(box.y); y < static_cast<int>(box.y + box.h); ++y)
    for (int x = static_cast<int>(box.x); x < static_cast<int>(box.x + box.w); ++x) sum += test::distance(a.at(x, y), b.at(x, y));
  return sum;
}

// The title stands until 4.0 s and fades out by 4.6 s; the header line fades in from
// 4.2 s. A blank title draws the same shade and vignette, so only the texts differ.
TEST_F(VideoFrames, TitleCardHandsOverToTheHeaderLine) {
  struct Case {
    double t;
    bool title, header;
  };
  const double w = 640, h = 360;
  const Box titleBox{0.08 * w, 0.6 * h, 0.84 * w, 0.22 * h}, headerBox{0.06 * w, 0.885 * h, 0.88 * w, 0.08 * h};
  for (const Case& c : {Case{4.0, true, false}, Case{4.3, true, true}, Case{4.6, false, true}, Case{9, false, true}}) {
    SCOPED_TRACE(c.t);
    VideoMaker::Opts o;
    o.design = "minimal";
    o.captions = o.progressLine = false;
    o.title = " ";
    Surface blank(640, 360), titled(640, 360);
    VideoMaker::frame(blank.cr(), w, h, c.t, o, 0.5f, {});
    o.title = "Gull Point";
    VideoMaker::frame(titled.cr(), w, h, c.t, o, 0.5f, {});
    EXPECT_EQ(regionDifference(blank, titled, titleBox) > 2000, c.title);
    EXPECT_EQ(regionDifference(blank, titled, headerBox) > 2000, c.header);
  }

  // No top shade on paper, and none without a title.
  for (const char* design : {"paper", "minimal"}) {
    VideoMaker::Opts o;
    o.design = design;
    o.captions = o.progressLine = false;
    Surface none(320, 180), titled(320, 180);
    o.showTitle = false;
    o.title = "x";
    VideoMaker::frame(none.cr(), 320, 180, 8, o, 0.5f, {});
    o.showTitle = true;
    VideoMaker::frame(titled.cr(), 320, 180, 8, o, 0.5f, {});
    const int darker = none.at(5, 179).r - titled.at(5, 179).r;
    if (std::string(design) == "paper") {
      EXPECT_EQ(darker, 0);
    } else {
      EXPECT_GT(darker, 20);
    }
  }
}

// The costly designs are painted at half size and scaled up on frames above 500000 pixels.
TEST_F(VideoFrames, CostlyDesignsAreDrawnAtHalfSizeOnLargeFrames) {
  struct Case {
    const char* design;
    int w, h;
    bool half;
  };
  for (const Case& c : {Case{"aurora", 1280, 720, true}, Case{"aurora", 640, 360, false}, Case{"dust", 720, 720, true},
                        Case{"rain", 1280, 720, false}, Case{"paper", 1280, 720, false}}) {
    SCOPED_TRACE(std::string(c.design) + " " + std::to_string(c.w));
    VideoMaker::Opts o;
    o.design = c.design;
    o.showTitle = o.captions = o.progressLine = false;
    Surface framed(c.w, c.h), direct(c.w, c.h);
    VideoMaker::frame(framed.cr(), c.w, c.h, 2, o, 0.5f, {});
    Backdrops::draw(c.design, themeOrDefault("tangerine"), direct.cr(), c.w, c.h, 2, 0.5f, {});
    EXPECT_EQ(framed.bytes() == direct.bytes(), !c.half);
  }
}

// Frames drawn on several threads at once come out as when drawn one after another.
TEST_F(VideoFrames, ParallelFramesMatchSerialOnes) {
  VideoMaker::Opts o;
  o.title = "The Lamp at Gull Point";
  o.subtitle = "Chapter One";
  o.duration = 60;
  std::vector<VideoMaker::Cap> caps = {sevenWords()};
  caps[0].words[2].word = "\u0627\u0644\u0639\u0627\u0635\u0641\u0629";
  const char* designs[] = {"aurora", "paper", "skyline", "pulse"};
  std::vector<std::string> serial, parallel(std::size(designs));
  for (const char* d : designs) {
    VideoMaker::Opts look = o;
    look.design = d;
    Surface s(480, 270);
    VideoMaker::frame(s.cr(), 480, 270, 4.3, look, 0.5f, caps);
    serial.push_back(s.bytes());
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(designs); ++i)
    threads.emplace_back([&, i] {
      VideoMaker::Opts look = o;
      look.design = designs[i];
      Surface s(480, 270);
      VideoMaker::frame(s.cr(), 480, 270, 4.3, look, 0.5f, caps);
      parallel[i] = s.bytes();
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(designs); ++i) EXPECT_TRUE(parallel[i] == serial[i]) << designs[i];
}

// Draws the cases one after another on one thread, which keeps what it made, and each again on
// a fresh thread that kept nothing; the frames must be the same. `name` labels a failing case.
template <typename Case, std::size_t N, typename Draw, typename Name>
void expectKeptMatchesFresh(const Case (&cases)[N], Draw draw, Name name) {
  std::vector<std::string> inTurn;
  std::thread([&] {
    for (const Case& c : cases) inTurn.push_back(draw(c));
  }).join();
  for (std::size_t i = 0; i < N; ++i) {
    std::string fresh;
    std::thread([&] { fresh = draw(cases[i]); }).join();
    EXPECT_TRUE(fresh == inTurn[i]) << name(cases[i]);
  }
}

// Each drawing thread keeps the blurred shadows of the texts it drew last; a frame drawn
// after others (the title fading, the header, another title, the same again) must equal the
// frame drawn by a thread that kept nothing.
TEST_F(VideoFrames, KeptTextShadowsMatchFreshOnes) {
  struct Case {
    const char* title;
    double t;
  };
  const Case cases[] = {{"The Lamp at Gull Point", 4.0}, {"The Lamp at Gull Point", 4.3},
                        {"The Lamp at Gull Point", 4.5}, {"The Lamp at Gull Point", 10},
                        {"The Lamp at Gull Pond", 10},   {"The Lamp at Gull Point", 10},
                        {"The Lamp at Gull Point", 4.3}};
  auto draw = [](const Case& c) {
    VideoMaker::Opts look;
    look.design = "minimal";
    look.title = c.title;
    look.duration = 60;
    Surface s(480, 270);
    VideoMaker::frame(s.cr(), 480, 270, c.t, look, 0.5f, {});
    return s.bytes();
  };
  expectKeptMatchesFresh(cases, draw, [](const Case& c) { return testing::Message() << c.title << " at " << c.t; });
}

// Captions and headers drawn from the layouts a thread keeps match those of a fresh thread, as
// the highlighted word, the fade, the caption style and the frame width change.
TEST_F(VideoFrames, KeptTextLayoutsMatchFreshOnes) {
  struct Case {
    double t;
    const char* style;
    int w;
  };
  const Case cases[] = {{4.3, "karaoke", 480}, {4.5, "karaoke", 480}, {5.1, "karaoke", 480}, {5.1, "karaoke", 480},
                        {6.2, "karaoke", 480}, {6.2, "big", 480},     {6.2, "line", 480},    {6.2, "karaoke", 400},
                        {5.1, "karaoke", 480}, {4.3, "karaoke", 480}};
  auto draw = [](const Case& c) {
    VideoMaker::Opts look;
    look.design = "minimal";
    look.title = "The Lamp at Gull Point";
    look.subtitle = "Chapter One";
    look.capStyle = c.style;
    look.duration = 60;
    VideoMaker::Cap cap = sevenWords();
    for (VideoMaker::Word& word : cap.words) word.start += 4, word.end += 4;
    Surface s(c.w, 270);
    VideoMaker::frame(s.cr(), c.w, 270, c.t, look, 0.5f, {cap});
    return s.bytes();
  };
  expectKeptMatchesFresh(cases, draw,
                         [](const Case& c) { return testing::Message() << c.style << " " << c.w << " at " << c.t; });
}

// A clip that has no frame leaves the design, dimmed by 0.28; a clip frame is turned
// upright by its display matrix.
TEST_F(VideoFrames, ClipFramesAndTheirAbsence) {
  VideoMaker::Opts o;
  o.design = "minimal";
  o.showTitle = o.captions = o.progressLine = false;
  Surface plain(320, 180), dimmed(320, 180);
  VideoMaker::frame(plain.cr(), 320, 180, 1, o, 0.5f, {});
  o.videoFrame = [](double) { return std::optional<VideoMaker::ClipFrame>(); };
  VideoMaker::frame(dimmed.cr(), 320, 180, 1, o, 0.5f, {});
  for (int x : {10, 160, 300}) {
    Pixel p = plain.at(x, 90), d = dimmed.at(x, 90);
    EXPECT_NEAR(d.r, p.r * 0.72, 2);
    EXPECT_NEAR(d.g, p.g * 0.72, 2);
  }

  // A landscape frame (left red, right blue) from a phone held upright: the stream's
  // matrix turns it 90° clockwise for display, so red ends on top.
  cairo_surface_t* raw = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 36);
  cairo_t* cr = cairo_create(raw);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, 32, 36);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  Picture landscape(raw);
  o.videoFrame = [landscape](double) { return std::optional<VideoMaker::ClipFrame>({landscape, FrameTurn{0, 1, -1, 0}}); };
  Surface portrait(180, 320);
  VideoMaker::frame(portrait.cr(), 180, 320, 1, o, 0.5f, {});
  Pixel top = portrait.at(90, 300), low = portrait.at(90, 20);
  EXPECT_GT(top.r, 150);
  EXPECT_LT(top.b, 30);
  EXPECT_GT(low.b, 150);
  EXPECT_LT(low.r, 30);
  EXPECT_EQ(uprightFrame(landscape, FrameTurn{}).surface(), landscape.surface());
  EXPECT_EQ(uprightFrame(landscape, FrameTurn{-1, 0, 0, -1}).width(), 64);
}

void savePng(GdkPixbuf* pixbuf, const fs::path& path) {
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
}

TEST_F(VideoFrames, PicturesAreCheckedBeforeDecodingAndScaledDown) {
  // A header that promises 10000 × 5000 pixels: refused before anything is decoded.
  fs::path huge = dir.path() / "huge.ppm";
  {
    std::ofstream f(huge, std::ios::binary);
    f << "P6\n10000 5000\n255\n" << std::string(30, '\x7f');
  }
  EXPECT_FALSE(VideoMaker::cg(huge));
  EXPECT_FALSE(VideoMaker::cg(dir.path() / "missing.png"));
  fs::path junk = dir.path() / "junk.jpg";
  std::ofstream(junk) << "not a picture";
  EXPECT_FALSE(VideoMaker::cg(junk));
  EXPECT_FALSE(VideoMaker::cg(dir.path() / "clip.mp4"));

  // A long strip is scaled to 4096 pixels on its long side, its shape kept.
  GdkPixbuf* strip = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5000, 100);
  gdk_pixbuf_fill(strip, 0x3366ccff);
  savePng(strip, dir.path() / "strip.png");
  g_object_unref(strip);
  Picture p = VideoMaker::cg(dir.path() / "strip.png");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.width(), 4096);
  EXPECT_NEAR(p.height(), 82, 1);
}

TEST_F(VideoFrames, StillAndThumbWriteJpegsOfTheirSizes) {
  struct Case {
    const char* size;
    int w, h;
  };
  VideoMaker maker;
  for (const Case& c : {Case{"16:9", 1280, 720}, Case{"9:16", 720, 1280}, Case{"1:1", 720, 720}, Case{"x", 1280, 720}}) {
    fs::path out = dir.path() / (std::string("still-") + c.size + ".jpg");
    Json job = {{"size", c.size}, {"design", "paper"}, {"title", "A Title"}, {"sample", "one two three"}};
    ASSERT_TRUE(maker.still(job, out)) << c.size;
    int w = 0, h = 0;
    ASSERT_TRUE(gdk_pixbuf_get_file_info(out.c_str(), &w, &h));
    EXPECT_EQ(std::pair(w, h), std::pair(c.w, c.h)) << c.size;
  }
  fs::path thumb = dir.path() / "thumb.jpg";
  ASSERT_TRUE(maker.thumb("bokeh", "plum", {}, 240, 135, thumb));
  int w = 0, h = 0;
  ASSERT_TRUE(gdk_pixbuf_get_file_info(thumb.c_str(), &w, &h));
  EXPECT_EQ(std::pair(w, h), std::pair(240, 135));

  // A folder that does not exist, or a size that cannot be drawn: false, nothing written.
  EXPECT_FALSE(maker.thumb("bokeh", "plum", {}, 240, 135, dir.path() / "no" / "thumb.jpg"));
  EXPECT_FALSE(maker.thumb("bokeh", "plum", {}, 0, 135, dir.path() / "zero.jpg"));
  EXPECT_FALSE(fs::exists(dir.path() / "zero.jpg"));
  // A good file is never replaced by a failed write.
  std::string before = readFile(thumb);
  EXPECT_FALSE(maker.thumb("bokeh", "plum", {}, -5, 135, thumb));
  EXPECT_EQ(readFile(thumb), before);
}

}  // namespace
}  // namespace ov::publishing
