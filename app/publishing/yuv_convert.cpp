// Fixed-point BT.601: luma in 16.16, chroma from the sum of four pixels in 14.18. The loops are
// kept simple so the compiler vectorises them; the AVX2 clone is picked at load time where the
// processor has it.
#include "yuv_convert.h"

namespace ov::publishing {

namespace {

constexpr double kR = 0.299, kB = 0.114, kG = 1 - kR - kB;
constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;

constexpr int fixed(double c, int shift) {
  const double scaled = c * (1 << shift);
  return static_cast<int>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

constexpr int kYR = fixed(kLuma * kR, 16), kYG = fixed(kLuma * kG, 16), kYB = fixed(kLuma * kB, 16);
constexpr int kYOffset = (16 << 16) + (1 << 15);

// For the sum of four pixels: shift 18 = 16 + log2(4).
constexpr double kU = kChroma / (2 * (1 - kB)), kV = kChroma / (2 * (1 - kR));
constexpr int kUR = fixed(-kU * kR, 16), kUG = fixed(-kU * kG, 16), kUB = fixed(kU * (1 - kB), 16);
constexpr int kVR = fixed(kV * (1 - kR), 16), kVG = fixed(-kV * kG, 16), kVB = fixed(-kV * kB, 16);
constexpr int kCOffset = (128 << 18) + (1 << 17);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define OV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OV_VECTOR_CLONES
#endif

OV_VECTOR_CLONES
void lumaRow(const std::uint8_t* __restrict p, std::uint8_t* __restrict y, int width) {
  for (int x = 0; x < width; ++x) {
    const int b = p[4 * x], g = p[4 * x + 1], r = p[4 * x + 2];
    y[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> 16);
  }
}

// `pairs` whole 2×2 blocks from rows a and b.
OV_VECTOR_CLONES
void chromaRow(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict u,
               std::uint8_t* __restrict v, int pairs) {
  for (int x = 0; x < pairs; ++x) {
    const int i = 8 * x;
    const int sb = a[i] + a[i + 4] + b[i] + b[i + 4];
    const int sg = a[i + 1] + a[i + 5] + b[i + 1] + b[i + 5];
    const int sr = a[i + 2] + a[i + 6] + b[i + 2] + b[i + 6];
    u[x] = static_cast<std::uint8_t>((kUR * sr + kUG * sg + kUB * sb + kCOffset) >> 18);
    v[x] = static_cast<std::uint8_t>((kVR * sr + kVG * sg + kVB * sb + kCOffset) >> 18);
  }
}

// The last column of an odd width: its one pixel per row counted twice.
void chromaEdge(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u, std::uint8_t* v) {
  const int sb = 2 * (a[0] + b[0]), sg = 2 * (a[1] + b[1]), sr = 2 * (a[2] + b[2]);
  *u = static_cast<std::uint8_t>((kUR * sr + kUG * sg + kUB * sb + kCOffset) >> 18);
  *v = static_cast<std::uint8_t>((kVR * sr + kVG * sg + kVB * sb + kCOffset) >> 18);
}

}  // namespace

void bgraToYuv420(const std::uint8_t* bgra, int stride, int width, int height, const YuvPlanes& out) {
  const int pairs = width / 2;
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* a = bgra + static_cast<std::ptrdiff_t>(row) * stride;
    const std::uint8_t* b = row + 1 < height ? a + stride : a;
    lumaRow(a, out.y + static_cast<std::ptrdiff_t>(row) * out.yStride, width);
    if (row + 1 < height) lumaRow(b, out.y + static_cast<std::ptrdiff_t>(row + 1) * out.yStride, width);
    std::uint8_t* u = out.u + static_cast<std::ptrdiff_t>(row / 2) * out.uStride;
    std::uint8_t* v = out.v + static_cast<std::ptrdiff_t>(row / 2) * out.vStride;
    chromaRow(a, b, u, v, pairs);
    if (width % 2) chromaEdge(a + 8 * pairs, b + 8 * pairs, u + pairs, v + pairs);
  }
}

}  // namespace ov::publishing
