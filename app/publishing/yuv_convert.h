#pragma once
// Cairo's BGRA pixels to the encoder's yuv420p: BT.601 in limited (studio) range, each
// chroma sample the average of its 2×2 block. Alpha is ignored: video frames are opaque.
#include <cstdint>

namespace ov::publishing {

struct YuvPlanes {
  std::uint8_t* y;
  int yStride;
  std::uint8_t* u;
  int uStride;
  std::uint8_t* v;
  int vStride;
};

// Odd widths and heights repeat the last column or row into the chroma average.
void bgraToYuv420(const std::uint8_t* bgra, int stride, int width, int height, const YuvPlanes& out);

}  // namespace ov::publishing
