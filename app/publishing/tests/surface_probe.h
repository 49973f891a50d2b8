#pragma once
// Test helpers: a drawn surface with pixel reads in y-up coordinates, and the studio's
// own fonts for every text drawn.
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fonts.h"

namespace ov::publishing::test {

struct Pixel {
  int r, g, b, a;
};

class Surface {
 public:
  Surface(int w, int h) : s_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr_(cairo_create(s_)) {}
  ~Surface() {
    cairo_destroy(cr_);
    cairo_surface_destroy(s_);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  cairo_t* cr() const { return cr_; }
  cairo_surface_t* surface() const { return s_; }
  int w() const { return cairo_image_surface_get_width(s_); }
  int h() const { return cairo_image_surface_get_height(s_); }

  // The pixel at column x and row y counted from the bottom (y-up).
  Pixel at(int x, int yUp) const {
    cairo_surface_flush(s_);
    const unsigned char* row =
        cairo_image_surface_get_data(s_) + static_cast<std::ptrdiff_t>(h() - 1 - yUp) * cairo_image_surface_get_stride(s_);
    std::uint32_t p;
    std::memcpy(&p, row + 4 * x, 4);
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff), int(p >> 24)};
  }

  std::string bytes() const {
    cairo_surface_flush(s_);
    const auto* d = reinterpret_cast<const char*>(cairo_image_surface_get_data(s_));
    return std::string(d, static_cast<std::size_t>(cairo_image_surface_get_stride(s_)) * h());
  }

 private:
  cairo_surface_t* s_;
  cairo_t* cr_;
};

inline int distance(Pixel a, Pixel b) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a.r, b.r) + d(a.g, b.g) + d(a.b, b.b);
}

inline void useStudioFonts() {
  static bool once = [] {
    registerAppFonts(std::string(OV_SOURCE_DIR) + "/resources/web/fonts");
    return true;
  }();
  (void)once;
}

}  // namespace ov::publishing::test
