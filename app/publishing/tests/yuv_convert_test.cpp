// The colour conversion for the encoder against the BT.601 limited-range formulas, computed
// here in floating point: pure colours, 2×2 chroma averaging, odd sizes and padded rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "yuv_convert.h"

namespace ov::publishing {
namespace {

struct Rgb {
  int r, g, b;
};

struct Yuv {
  double y, u, v;
};

Yuv bt601(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
  return {16 + 219 * luma, 128 + 224 * (b - luma) / 1.772, 128 + 224 * (r - luma) / 1.402};
}

// A BGRA image with padding after each row (filled with a colour that must not leak in) and
// planes with padding of their own.
struct Image {
  int w, h, stride;
  std::vector<std::uint8_t> bgra, y, u, v;
  int yStride, cStride;

  Image(int width, int height) : w(width), h(height), stride(4 * width + 12) {
    bgra.assign(static_cast<std::size_t>(stride) * h, 0xff);
    yStride = w + 7;
    cStride = (w + 1) / 2 + 5;
    y.assign(static_cast<std::size_t>(yStride) * h, 0);
    u.assign(static_cast<std::size_t>(cStride) * ((h + 1) / 2), 0);
    v = u;
  }
  void set(int x, int row, Rgb c) {
    std::uint8_t* p = &bgra[static_cast<std::size_t>(row) * stride + 4 * static_cast<std::size_t>(x)];
    p[0] = static_cast<std::uint8_t>(c.b), p[1] = static_cast<std::uint8_t>(c.g), p[2] = static_cast<std::uint8_t>(c.r);
    p[3] = 255;
  }
  void fill(Rgb c) {
    for (int row = 0; row < h; ++row)
      for (int x = 0; x < w; ++x) set(x, row, c);
  }
  void convert() { bgraToYuv420(bgra.data(), stride, w, h, {y.data(), yStride, u.data(), cStride, v.data(), cStride}); }
  int lumaAt(int x, int row) const { return y[static_cast<std::size_t>(row) * yStride + x]; }
  int uAt(int cx, int cy) const { return u[static_cast<std::size_t>(cy) * cStride + cx]; }
  int vAt(int cx, int cy) const { return v[static_cast<std::size_t>(cy) * cStride + cx]; }
};

TEST(YuvConversion, PureColoursFollowTheBt601Formulas) {
  const Rgb colours[] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},     {0, 0, 255},
                         {255, 255, 0}, {0, 255, 255},   {255, 0, 255}, {128, 128, 128}, {200, 120, 40}};
  for (const Rgb c : colours) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    // 37×5: whole vector blocks, a remainder, an odd last column and an odd last row.
    Image image(37, 5);
    image.fill(c);
    image.convert();
    const Yuv want = bt601(c);
    for (int row = 0; row < image.h; ++row)
      for (int x = 0; x < image.w; ++x) ASSERT_NEAR(image.lumaAt(x, row), want.y, 0.51) << x << "," << row;
    for (int cy = 0; cy < 3; ++cy)
      for (int cx = 0; cx < 19; ++cx) {
        ASSERT_NEAR(image.uAt(cx, cy), want.u, 0.51) << cx << "," << cy;
        ASSERT_NEAR(image.vAt(cx, cy), want.v, 0.51) << cx << "," << cy;
      }
  }
  // The range ends: black and white luma, and the chroma extremes of blue and red.
  Image ends(2, 2);
  for (const auto& [c, y, u, v] : {std::tuple{Rgb{0, 0, 0}, 16, 128, 128}, std::tuple{Rgb{255, 255, 255}, 235, 128, 128},
                                   std::tuple{Rgb{0, 0, 255}, 41, 240, 110}, std::tuple{Rgb{255, 0, 0}, 81, 90, 240}}) {
    ends.fill(c);
    ends.convert();
    EXPECT_EQ(ends.lumaAt(1, 1), y);
    EXPECT_EQ(ends.uAt(0, 0), u);
    EXPECT_EQ(ends.vAt(0, 0), v);
  }
}

TEST(YuvConversion, ChromaAveragesItsOwnBlockOnly) {
  // Each 2×2 block holds four different colours; the blocks around it hold others.
  Image image(5, 3);
  const Rgb block[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
  image.fill({30, 60, 90});
  image.set(2, 0, block[0]), image.set(3, 0, block[1]), image.set(2, 1, block[2]), image.set(3, 1, block[3]);
  // The odd last column and row: their own pixels weigh double, nothing from outside the image.
  image.set(4, 0, {255, 255, 0}), image.set(4, 1, {0, 0, 0});
  image.set(0, 2, {0, 255, 255}), image.set(1, 2, {255, 0, 255});
  image.convert();

  auto average = [](std::initializer_list<Rgb> cs) {
    Yuv sum{0, 0, 0};
    for (Rgb c : cs) {
      const Yuv t = bt601(c);
      sum.u += t.u / static_cast<double>(cs.size()), sum.v += t.v / static_cast<double>(cs.size());
    }
    return sum;
  };
  struct Case {
    int cx, cy;
    Yuv want;
  };
  for (const Case& c : {Case{1, 0, average({block[0], block[1], block[2], block[3]})},
                        Case{2, 0, average({{255, 255, 0}, {0, 0, 0}})},
                        Case{0, 1, average({{0, 255, 255}, {255, 0, 255}})},
                        Case{2, 1, average({{30, 60, 90}})}}) {
    EXPECT_NEAR(image.uAt(c.cx, c.cy), c.want.u, 0.51) << c.cx << "," << c.cy;
    EXPECT_NEAR(image.vAt(c.cx, c.cy), c.want.v, 0.51) << c.cx << "," << c.cy;
  }
  // Luma stays per pixel.
  EXPECT_NEAR(image.lumaAt(3, 0), bt601(block[1]).y, 0.51);
  EXPECT_NEAR(image.lumaAt(2, 1), bt601(block[2]).y, 0.51);
}

}  // namespace
}  // namespace ov::publishing
