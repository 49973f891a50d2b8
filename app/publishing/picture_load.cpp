/*
 * Decodes picture files with gdk-pixbuf into premultiplied Cairo surfaces, and turns clip frames
 * upright. loadPicture checks the kind of file, then the size in its header, and only then
 * decodes; the result is oriented before toPicture converts it. For clips, frameTurn reduces a
 * display matrix to a quarter turn, which uprightFrame applies by redrawing the frame. A file that
 * fails at some step gives an empty Picture.
 */
#include "picture_load.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gobject_ref.h"
#include "platform/regular_file.h"

namespace ov::publishing {

namespace {

using PixbufRef = GObjectRef<GdkPixbuf>;

Picture toPicture(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return {};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(surface);
  const int dstStride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    // Rows may be padded, so each one is found through its stride. The cast keeps the offset from
    // overflowing an int.
    const guchar* s = src + static_cast<std::ptrdiff_t>(y) * srcStride;
    auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
    for (int x = 0; x < w; ++x, s += channels) {
      std::uint32_t a = alpha ? s[3] : 255;
      // Premultiplies with rounding: value 200 at alpha 128 gives (25600 + 127) / 255 = 100, and
      // at alpha 255 a value stays as it is.
      auto pre = [a](std::uint32_t v) { return (v * a + 127) / 255; };
      d[x] = (a << 24) | (pre(s[0]) << 16) | (pre(s[1]) << 8) | pre(s[2]);
    }
  }
  // Cairo has to be told that its pixels were written directly.
  cairo_surface_mark_dirty(surface);
  return Picture(surface);
}

}  // namespace

bool isReadableFile(const std::filesystem::path& file) {
  try {
    requireRegularFile(file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Picture loadPicture(const std::filesystem::path& file) {
  if (!isReadableFile(file)) return {};
  int w = 0, h = 0;
  // Reads the header only.
  if (!gdk_pixbuf_get_file_info(file.c_str(), &w, &h) || w <= 0 || h <= 0) return {};
  // Widened before multiplying, as the product of two ints could overflow. Exactly 40,000,000
  // pixels still pass.
  if (static_cast<long long>(w) * h > kMaxPicturePixels) return {};
  GError* err = nullptr;
  PixbufRef loaded(nullptr);
  // Scaling keeps the proportions: 8000 × 4000 loads as 4096 × 2048.
  if (std::max(w, h) > kMaxPictureSide)
    loaded.p = gdk_pixbuf_new_from_file_at_size(file.c_str(), kMaxPictureSide, kMaxPictureSide, &err);
  else
    loaded.p = gdk_pixbuf_new_from_file(file.c_str(), &err);
  if (err) g_error_free(err);
  if (!loaded.p) return {};
  // Photos from cameras carry their orientation separately; show them upright.
  PixbufRef upright(gdk_pixbuf_apply_embedded_orientation(loaded.p));
  if (!upright.p) return {};
  return toPicture(upright.p);
}

FrameTurn frameTurn(const int32_t* m) {
  if (!m) return {};
  const double a = m[0], b = m[1], c = m[3], d = m[4];
  const auto sign = [](double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
  FrameTurn t;
  // The larger pair decides whether the axes are swapped; a tie keeps them. A first row (0, 65536)
  // and second row (-65536, 0) give {0, 1, -1, 0}.
  if (std::abs(a) + std::abs(d) >= std::abs(b) + std::abs(c))
    t = {sign(a), 0, 0, sign(d)};
  else
    t = {0, sign(b), sign(c), 0};
  // A matrix that collapses an axis shows nothing sensible: keep the frame as stored.
  if (t.a * t.d - t.b * t.c == 0) return {};
  return t;
}

Picture uprightFrame(const Picture& frame, FrameTurn t) {
  if (!frame || t == FrameTurn{}) return frame;
  const int w = frame.width(), h = frame.height();
  // With the turn {0, 1, -1, 0} a 1920 × 1080 frame becomes 1080 × 1920, and x0 is 1080 because x
  // runs negative.
  const int ow = std::abs(t.a) * w + std::abs(t.c) * h, oh = std::abs(t.b) * w + std::abs(t.d) * h;
  // The stored frame's corner that lands at the least x and y is moved to the origin.
  const double x0 = -std::min(0, t.a * w) - std::min(0, t.c * h);
  const double y0 = -std::min(0, t.b * w) - std::min(0, t.d * h);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ow, oh);
  cairo_t* cr = cairo_create(out);
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, x0, y0);
  cairo_set_matrix(cr, &m);
  cairo_set_source_surface(cr, frame.surface(), 0, 0);
  // Quarter turns map pixels one to one, so nearest sampling copies them without blur. The filter
  // belongs to the source pattern and must be set after it.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_destroy(cr);
  return Picture(out);
}

}  // namespace ov::publishing
