/*
 * Draws gradients, discs, rectangles and pictures on a cairo context whose y axis points up once
 * YUp has flipped it. The steps that clip or move the frame do so inside a SavedState, so their
 * clip and source end with them, while glow and the plain fills leave their colour or pattern set.
 * A path the caller has begun is lost in most steps, since cairo does not save the path with the
 * state.
 */
#include "drawing.h"

#include <algorithm>
#include <cmath>

namespace ov::publishing {

YUp::YUp(cairo_t* cr, double h) : cr_(cr) {
  cairo_save(cr_);
  // With h = 1080, y = 0 lands on device row 1080 and y = 1080 on row 0.
  cairo_translate(cr_, 0, h);
  cairo_scale(cr_, 1, -1);
}

YUp::~YUp() { cairo_restore(cr_); }

void setColour(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

namespace {

// Takes over the caller's reference to pattern: the context holds its own through
// cairo_set_source, so the destroy at the end drops only the creator's.
void paintPattern(cairo_t* cr, cairo_pattern_t* pattern, std::initializer_list<Stop> stops, bool extended) {
  for (const Stop& s : stops)
    cairo_pattern_add_color_stop_rgba(pattern, s.at, s.colour.r, s.colour.g, s.colour.b, s.colour.a);
  cairo_pattern_set_extend(pattern, extended ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
  cairo_set_source(cr, pattern);
  cairo_paint(cr);
  cairo_pattern_destroy(pattern);
}

}  // namespace

void paintLinear(cairo_t* cr, double x0, double y0, double x1, double y1, std::initializer_list<Stop> stops,
                 bool extended) {
  SavedState s(cr);
  if (!extended && x0 == x1) {
    // A vertical gradient that is not extended paints only its band: clip to it, so the
    // rest of the frame costs nothing.
    double cx0, cy0, cx1, cy1;
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    cairo_new_path(cr);
    cairo_rectangle(cr, cx0, std::min(y0, y1), cx1 - cx0, std::fabs(y1 - y0));
    cairo_clip(cr);
  }
  paintPattern(cr, cairo_pattern_create_linear(x0, y0, x1, y1), stops, extended);
}

void paintRadial(cairo_t* cr, double x, double y, double r, std::initializer_list<Stop> stops, bool extended) {
  SavedState s(cr);
  if (!extended) {
    // Nothing shows beyond r.
    cairo_new_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    cairo_clip(cr);
  }
  paintPattern(cr, cairo_pattern_create_radial(x, y, 0, x, y, r), stops, extended);
}

void glow(cairo_t* cr, double x, double y, double r, Rgba k, double v) {
  // Written this way round so that NaN is turned away along with zero and negative radii.
  if (!(r > 0)) return;
  // Nothing shows beyond r, so only the disc is filled.
  cairo_pattern_t* pattern = cairo_pattern_create_radial(x, y, 0, x, y, r);
  cairo_pattern_add_color_stop_rgba(pattern, 0, k.r, k.g, k.b, v);
  // The same colour at alpha 0, so only the opacity fades; k.a is not used.
  cairo_pattern_add_color_stop_rgba(pattern, 1, k.r, k.g, k.b, 0);
  cairo_set_source(cr, pattern);
  cairo_new_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_pattern_destroy(pattern);
}

void fillCircle(cairo_t* cr, double cx, double cy, double radius, Rgba c) {
  if (!(radius > 0)) return;
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
  setColour(cr, c);
  cairo_fill(cr);
}

void fillRect(cairo_t* cr, double x, double y, double w, double h, Rgba c) {
  cairo_new_path(cr);
  cairo_rectangle(cr, x, y, w, h);
  setColour(cr, c);
  cairo_fill(cr);
}

void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // A 10 by 40 rectangle with radius 8 gets 5, so opposite corners never overlap.
  double r = std::clamp(radius, 0.0, std::min(std::fabs(w), std::fabs(h)) / 2);
  // Without a new sub-path, cairo would draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void drawPicture(cairo_t* cr, const Picture& picture, double x, double y, double w, double h, double alpha,
                 cairo_filter_t filter) {
  if (!picture || !(w > 0) || !(h > 0)) return;
  SavedState s(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  // The picture's first row is its top: in y-up space it starts at y + h and runs down.
  cairo_translate(cr, x, y + h);
  // For y = 100, h = 50 and 200 rows the scale is -0.25: row 0 lands at 150 and row 200 at 100.
  cairo_scale(cr, w / picture.width(), -h / picture.height());
  cairo_set_source_surface(cr, picture.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), filter);
  // Keeps the filter from blending the border with transparency; the clip above stops the padding
  // from spreading outside the rectangle.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, alpha);
}

}  // namespace ov::publishing
