/*
 * Adopts a Cairo image surface, or ends up as an empty Picture whose width and height read 0.
 */
#include "picture.h"

namespace ov::publishing {

Picture::Picture(cairo_surface_t* adopted) {
  if (!adopted) return;
  if (cairo_surface_status(adopted) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(adopted) != CAIRO_SURFACE_TYPE_IMAGE || cairo_image_surface_get_width(adopted) <= 0 ||
      cairo_image_surface_get_height(adopted) <= 0) {
    // The reference was handed over, so a refused surface must be released here or it leaks.
    cairo_surface_destroy(adopted);
    return;
  }
  surface_.reset(adopted, cairo_surface_destroy);
}

int Picture::width() const { return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0; }
int Picture::height() const { return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0; }

}  // namespace ov::publishing
