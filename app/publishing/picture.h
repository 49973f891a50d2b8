#pragma once
// A decoded picture (a Cairo image surface, ARGB32 premultiplied) shared read-only between
// the frames that draw it; copying shares the pixels.
#include <cairo.h>

#include <memory>

namespace ov::publishing {

class Picture {
 public:
  Picture() = default;
  // Takes over the reference of an image surface; an errored or empty surface gives no picture.
  explicit Picture(cairo_surface_t* adopted);

  explicit operator bool() const { return static_cast<bool>(surface_); }
  cairo_surface_t* surface() const { return surface_.get(); }
  int width() const;
  int height() const;

 private:
  std::shared_ptr<cairo_surface_t> surface_;
};

}  // namespace ov::publishing
