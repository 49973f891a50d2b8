// The doubling of half-size backdrops against Cairo's own bilinear upscale with a padded
// pattern: opaque and translucent pictures of awkward widths, over what the surface held, and
// the surfaces it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "drawing.h"
#include "surface_probe.h"
#include "upscale.h"

namespace ov::publishing {
namespace {

using test::Surface;

// Random premultiplied pixels; alpha 255 everywhere unless translucent.
Picture noise(int w, int h, bool translucent, unsigned seed) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  std::mt19937 gen(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = cairo_image_surface_get_data(s) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
    for (int x = 0; x < w; ++x) {
      const int a = translucent && x % 3 ? static_cast<int>(gen() % 256) : 255;
      for (int c = 0; c < 3; ++c) row[4 * x + c] = static_cast<std::uint8_t>(a ? gen() % (a + 1) : 0);
      row[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_mark_dirty(s);
  return Picture(s);
}

// The largest difference of any channel of any pixel.
int largestDifference(const std::string& a, const std::string& b) {
  int most = a.size() == b.size() ? 0 : 256;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    most = std::max(most, std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
  return most;
}

TEST(BackdropUpscale, MatchesCairosBilinearUpscale) {
  struct Case {
    int w, h;
    bool translucent;
  };
  // Widths below, at and around the four-pixel steps; a single pixel; a wide frame.
  for (const Case& c : {Case{1, 1, false}, Case{2, 3, false}, Case{5, 4, false}, Case{13, 7, false},
                        Case{64, 9, false}, Case{640, 12, false}, Case{13, 7, true}, Case{66, 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.translucent ? " translucent" : ""));
    const Picture half = noise(c.w, c.h, c.translucent, static_cast<unsigned>(c.w * 31 + c.h));
    Surface cairo(2 * c.w, 2 * c.h), ours(2 * c.w, 2 * c.h);
    for (const Surface* s : {&cairo, &ours}) {
      // What the surface held shows through where the picture is translucent.
      cairo_set_source_rgb(s->cr(), 0.9, 0.2, 0.1);
      cairo_paint(s->cr());
    }
    {
      YUp up(cairo.cr(), 2 * c.h);
      drawPicture(cairo.cr(), half, 0, 0, 2 * c.w, 2 * c.h, 1, CAIRO_FILTER_BILINEAR);
    }
    ASSERT_TRUE(upscaleTwice(half.surface(), ours.surface()));
    EXPECT_LE(largestDifference(ours.bytes(), cairo.bytes()), 1);
  }
}

TEST(BackdropUpscale, RefusesSurfacesNotTwiceTheSize) {
  const Picture half = noise(8, 6, false, 1);
  for (const auto& [w, h] : {std::pair{17, 12}, std::pair{16, 13}, std::pair{8, 6}}) {
    Surface target(w, h);
    const std::string before = target.bytes();
    EXPECT_FALSE(upscaleTwice(half.surface(), target.surface())) << w << "x" << h;
    EXPECT_TRUE(target.bytes() == before);
  }
  cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, 16, 12);
  EXPECT_FALSE(upscaleTwice(half.surface(), a8));
  cairo_surface_destroy(a8);
}

}  // namespace
}  // namespace ov::publishing
