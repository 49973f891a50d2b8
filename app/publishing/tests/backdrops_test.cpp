// The backdrop designs and colour themes: generator values, theme tables, determinism, what
// the audio level moves, the fallbacks, and where the cover card sits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backdrops.h"
#include "surface_probe.h"
#include "theme.h"

namespace ov::publishing {
namespace {

using test::Pixel;
using test::Surface;

std::string render(std::string_view design, double w, double h, double t, float level, const Picture& cover = {},
                   std::string_view theme = "tangerine") {
  Surface s(static_cast<int>(w), static_cast<int>(h));
  Backdrops::draw(design, themeOrDefault(theme), s.cr(), w, h, t, level, cover);
  return s.bytes();
}

// A picture whose top half is red and bottom half blue.
Picture redOverBlue(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, w, h / 2.0);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  return Picture(s);
}

TEST(BackdropGenerator, SeedsGiveTheirKnownDraws) {
  struct Case {
    std::uint64_t seed;
    std::vector<double> draws;
  };
  for (const Case& c : {Case{0, {0.51807, 0.96424, 0.21937}}, Case{5, {0.82992, 0.67773, 0.18234, 0.43405}}}) {
    Backdrops::RNG g(c.seed);
    for (double want : c.draws) EXPECT_NEAR(g.next(), want, 1e-12) << "seed " << c.seed;
  }
  // Values stay in [0, 0.99999] on the 0.00001 grid over a long run.
  Backdrops::RNG g(97);
  for (int i = 0; i < 100000; ++i) {
    double v = g.next();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 0.99999);
    ASSERT_NEAR(v * 100000, std::round(v * 100000), 1e-6);
  }
}

TEST(BackdropThemes, TablesHoldTheExactColours) {
  struct Row {
    const char* name;
    Rgba a, b, c, accent;
  };
  const Row rows[] = {
      {"tangerine", rgb(0.93, 0.40, 0.09), rgb(0.45, 0.10, 0.20), rgb(1.00, 0.75, 0.35), rgb(1.00, 0.80, 0.45)},
      {"midnight", rgb(0.10, 0.12, 0.32), rgb(0.02, 0.03, 0.10), rgb(0.45, 0.55, 1.00), rgb(1.00, 0.82, 0.45)},
      {"forest", rgb(0.08, 0.35, 0.25), rgb(0.02, 0.10, 0.08), rgb(0.55, 0.85, 0.55), rgb(0.95, 0.90, 0.55)},
      {"rose", rgb(0.75, 0.25, 0.45), rgb(0.20, 0.05, 0.18), rgb(1.00, 0.65, 0.75), rgb(1.00, 0.85, 0.65)},
      {"ocean", rgb(0.05, 0.45, 0.60), rgb(0.01, 0.10, 0.20), rgb(0.40, 0.85, 0.95), rgb(1.00, 0.85, 0.50)},
      {"gold", rgb(0.62, 0.45, 0.12), rgb(0.12, 0.08, 0.02), rgb(1.00, 0.85, 0.45), rgb(1.00, 0.90, 0.60)},
      {"plum", rgb(0.42, 0.18, 0.55), rgb(0.08, 0.03, 0.12), rgb(0.80, 0.55, 0.95), rgb(1.00, 0.78, 0.50)},
      {"mono", rgb(0.30, 0.31, 0.34), rgb(0.05, 0.05, 0.06), rgb(0.80, 0.80, 0.82), rgb(0.98, 0.62, 0.30)},
  };
  ASSERT_EQ(themeOrder().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(themeOrder()[i], r.name);
    const Theme* t = findTheme(r.name);
    ASSERT_NE(t, nullptr) << r.name;
    EXPECT_EQ(*t, (Theme{r.a, r.b, r.c, rgb(1, 1, 1), r.accent})) << r.name;
  }
  EXPECT_EQ(findTheme("Tangerine"), nullptr);
  EXPECT_EQ(&themeOrDefault("no such theme"), findTheme("tangerine"));
}

TEST(BackdropDesigns, ListsEighteenDesignsInPageOrder) {
  const std::vector<std::string> want = {"aurora", "starry", "desert", "lanterns", "geometric", "fireplace",
                                         "rain",   "snow",   "bokeh",  "fireflies", "skyline",  "sunset",
                                         "waves",  "dust",   "paper",  "pulse",    "cover",     "minimal"};
  EXPECT_EQ(Backdrops::designs(), want);
}

// Every design paints the whole frame, the same bytes again for the same inputs, something
// else a second later, and ignores the audio level unless it is "pulse".
TEST(BackdropDesigns, FramesFollowTimeAloneAndOnlyPulseFollowsTheLevel) {
  Picture cover = redOverBlue(40, 60);
  for (const std::string& design : Backdrops::designs()) {
    SCOPED_TRACE(design);
    const std::string first = render(design, 320, 180, 2.5, 0.0f, cover);
    EXPECT_TRUE(render(design, 320, 180, 2.5, 0.0f, cover) == first);
    const std::string loud = render(design, 320, 180, 2.5, 1.0f, cover);
    EXPECT_EQ(loud == first, design != "pulse");
    // Opaque everywhere: nothing of an earlier frame can show through.
    Surface s(320, 180);
    Backdrops::draw(design, themeOrDefault("midnight"), s.cr(), 320, 180, 7.25, 0.5f, cover);
    for (int y = 0; y < 180; y += 7) {
      for (int x = 0; x < 320; x += 7) ASSERT_EQ(s.at(x, y).a, 255) << x << "," << y;
    }
    if (design != "minimal" && design != "cover") {
      EXPECT_FALSE(render(design, 320, 180, 3.5, 0.5f, cover) == render(design, 320, 180, 2.5, 0.5f, cover));
    }
  }
}

TEST(BackdropDesigns, UnknownNamesPaintMinimal) {
  const std::string minimal = render("minimal", 200, 120, 4, 0.3f);
  for (const char* name : {"", "Aurora", "no-such-design"}) EXPECT_TRUE(render(name, 200, 120, 4, 0.3f) == minimal) << name;
}

TEST(BackdropDesigns, EmptyFramesPaintNothingAndReturn) {
  for (const std::string& design : Backdrops::designs()) {
    for (auto [w, h] : {std::pair{0.0, 0.0}, std::pair{0.0, 90.0}, std::pair{160.0, 0.0}, std::pair{std::nan(""), 90.0}}) {
      Surface s(8, 8);
      Backdrops::draw(design, themeOrDefault("tangerine"), s.cr(), w, h, 1, 0.5f, {});
      EXPECT_EQ(s.at(4, 4).a, 0) << design;
    }
  }
}

// Height in pixels of the pulse bar i = 24 on a 960 × 540 frame: the rows where its centre
// column departs from the gap beside it.
int middleBarHeight(float level, double t) {
  Surface s(960, 540);
  Backdrops::draw("pulse", themeOrDefault("tangerine"), s.cr(), 960, 540, t, level, {});
  int rows = 0;
  for (int y = 0; y < 540; ++y)
    if (test::distance(s.at(490, y), s.at(482, y)) > 40) ++rows;
  return rows;
}

TEST(BackdropDesigns, PulseBarsRiseWithTheLevel) {
  const double crest = (M_PI / 2 + 2 * M_PI - 4.5) / 6;  // sin(9 · 0.5 + 6t) = 1 for the middle bar
  EXPECT_NEAR(middleBarHeight(0.0f, crest), 0.04 * 540, 2);
  EXPECT_NEAR(middleBarHeight(1.0f, crest), 0.34 * 540, 2);
  // Bars never shrink below 4 pixels, however small the frame.
  Surface s(480, 40);
  Backdrops::draw("pulse", themeOrDefault("tangerine"), s.cr(), 480, 40, 0, 0.0f, {});
  int rows = 0;
  for (int y = 0; y < 40; ++y)
    if (test::distance(s.at(245, y), s.at(241, y)) > 40) ++rows;
  EXPECT_GE(rows, 4);
  EXPECT_LE(rows, 5);
}

// The card is 0.42 × the short side, its lower edge at 0.4 h (0.52 h when portrait), and
// the picture stands upright in it.
TEST(BackdropDesigns, CoverCardSitsUprightAtItsPlace) {
  struct Case {
    int w, h;
    double lower;
  };
  Picture cover = redOverBlue(60, 60);
  for (const Case& c : {Case{640, 360, 0.4}, Case{400, 400, 0.4}, Case{360, 640, 0.52}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Surface s(c.w, c.h);
    Backdrops::draw("cover", themeOrDefault("tangerine"), s.cr(), c.w, c.h, 0, 0, cover);
    const double q = 0.42 * std::min(c.w, c.h), bottom = c.lower * c.h;
    const int cx = c.w / 2;
    Pixel low = s.at(cx, static_cast<int>(bottom + 3)), high = s.at(cx, static_cast<int>(bottom + q - 3));
    EXPECT_GT(low.b, 200);
    EXPECT_LT(low.r, 60);
    EXPECT_GT(high.r, 200);
    EXPECT_LT(high.b, 60);
    // Just outside the card only the dimmed background picture shows.
    EXPECT_LT(s.at(cx, static_cast<int>(bottom - 3)).b, 150);
  }
  // Without a picture only the gradient shows, which does not move.
  EXPECT_TRUE(render("cover", 320, 180, 0, 0, {}) == render("cover", 320, 180, 40, 0, {}));
  EXPECT_FALSE(render("cover", 320, 180, 0, 0, cover) == render("cover", 320, 180, 40, 0, cover));
}

}  // namespace
}  // namespace ov::publishing
