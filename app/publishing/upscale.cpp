// Each output pixel lies a quarter of a source pixel from its nearest source pixel in both
// directions, so its weights are 9/16, 3/16, 3/16 and 1/16: columns are blended first
// (3·near + far) into 16-bit sums, then rows, rounded once at the end.
#include "upscale.h"

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ov::publishing {

namespace {

// A source row doubled across: output pixel 2i is 3·p[i] + p[i-1], 2i + 1 is 3·p[i] + p[i+1],
// per channel in 16 bits, the edge pixels standing in for their missing neighbours.
void spreadColumns(const std::uint8_t* __restrict p, std::uint16_t* __restrict out, int width) {
  auto scalar = [&](int i) {
    const int left = i > 0 ? i - 1 : 0, right = i + 1 < width ? i + 1 : width - 1;
    for (int c = 0; c < 4; ++c) {
      out[8 * i + c] = static_cast<std::uint16_t>(3 * p[4 * i + c] + p[4 * left + c]);
      out[8 * i + 4 + c] = static_cast<std::uint16_t>(3 * p[4 * i + c] + p[4 * right + c]);
    }
  };
  int i = 0;
  scalar(i++);
#ifdef __SSE2__
  // Four pixels at a time, each with its left and right neighbours loaded a pixel to the side.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 5 <= width; i += 4) {
    auto load = [&](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * at)); };
    const __m128i c = load(i), l = load(i - 1), r = load(i + 1);
    for (int half = 0; half < 2; ++half) {
      const __m128i cw = half ? _mm_unpackhi_epi8(c, zero) : _mm_unpacklo_epi8(c, zero);
      const __m128i lw = half ? _mm_unpackhi_epi8(l, zero) : _mm_unpacklo_epi8(l, zero);
      const __m128i rw = half ? _mm_unpackhi_epi8(r, zero) : _mm_unpacklo_epi8(r, zero);
      const __m128i c3 = _mm_add_epi16(_mm_add_epi16(cw, cw), cw);
      const __m128i even = _mm_add_epi16(c3, lw), odd = _mm_add_epi16(c3, rw);
      auto* o = reinterpret_cast<__m128i*>(out + 8 * (i + 2 * half));
      _mm_storeu_si128(o, _mm_unpacklo_epi64(even, odd));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi64(even, odd));
    }
  }
#endif
  for (; i < width; ++i) scalar(i);
}

// Output row from the doubled rows nearest and farther: (3·near + far + 8) / 16.
void blendRows(const std::uint16_t* __restrict near, const std::uint16_t* __restrict far, std::uint8_t* __restrict out,
               int count) {
  for (int k = 0; k < count; ++k) out[k] = static_cast<std::uint8_t>((3 * near[k] + far[k] + 8) >> 4);
}

bool opaque(const std::uint8_t* p, int pixels) {
  std::uint8_t alpha = 255;
  for (int i = 0; i < pixels; ++i) alpha &= p[4 * i + 3];
  return alpha == 255;
}

// Premultiplied OVER.
void over(const std::uint8_t* src, std::uint8_t* dst, int pixels) {
  for (int i = 0; i < 4 * pixels; i += 4) {
    const int keep = 255 - src[i + 3];
    for (int c = 0; c < 4; ++c) {
      const int t = dst[i + c] * keep + 128;
      dst[i + c] = static_cast<std::uint8_t>(src[i + c] + ((t + (t >> 8)) >> 8));
    }
  }
}

}  // namespace

bool upscaleTwice(cairo_surface_t* from, cairo_surface_t* to) {
  for (cairo_surface_t* s : {from, to})
    if (cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE || cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32)
      return false;
  const int w = cairo_image_surface_get_width(from), h = cairo_image_surface_get_height(from);
  if (w < 1 || h < 1 || cairo_image_surface_get_width(to) != 2 * w || cairo_image_surface_get_height(to) != 2 * h)
    return false;
  cairo_surface_flush(from);
  cairo_surface_flush(to);
  const std::uint8_t* src = cairo_image_surface_get_data(from);
  std::uint8_t* dst = cairo_image_surface_get_data(to);
  const int srcStride = cairo_image_surface_get_stride(from), dstStride = cairo_image_surface_get_stride(to);
  // The doubled source rows, each made once and kept while the output rows near it need it,
  // and whether they are opaque: an output row between opaque rows replaces what was there.
  std::vector<std::uint16_t> doubled[3];
  int rowOf[3] = {-1, -1, -1};
  bool rowOpaque[3] = {};
  for (auto& d : doubled) d.resize(static_cast<std::size_t>(8 * w));
  auto doubledRow = [&](int y) {
    y = y < 0 ? 0 : y >= h ? h - 1 : y;
    const int slot = y % 3;
    if (rowOf[slot] != y) {
      const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(y) * srcStride;
      spreadColumns(p, doubled[slot].data(), w);
      rowOpaque[slot] = opaque(p, w);
      rowOf[slot] = y;
    }
    return slot;
  };
  std::vector<std::uint8_t> row(static_cast<std::size_t>(8 * w));
  for (int y = 0; y < 2 * h; ++y) {
    // Output row y sits at source row y/2 - 1/4: its nearest row is y/2, the other above or below.
    const int nearest = doubledRow(y / 2), other = doubledRow(y % 2 ? y / 2 + 1 : y / 2 - 1);
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    if (rowOpaque[nearest] && rowOpaque[other]) {
      blendRows(doubled[nearest].data(), doubled[other].data(), out, 8 * w);
    } else {
      blendRows(doubled[nearest].data(), doubled[other].data(), row.data(), 8 * w);
      over(row.data(), out, 2 * w);
    }
  }
  cairo_surface_mark_dirty(to);
  return true;
}

}  // namespace ov::publishing
