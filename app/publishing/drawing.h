#pragma once
// Drawing steps shared by the backdrops and the video frames. The callers work in y-up
// coordinates (origin bottom-left, one unit per pixel): YUp flips the context once, and
// drawPicture puts pictures in upright so nothing is ever mirrored.
#include <cairo.h>

#include <initializer_list>

#include "picture.h"
#include "theme.h"

namespace ov::publishing {

// Flips the context to y-up for its lifetime (a saved state, restored on destruction).
class YUp {
 public:
  YUp(cairo_t* cr, double h);
  ~YUp();
  YUp(const YUp&) = delete;
  YUp& operator=(const YUp&) = delete;

 private:
  cairo_t* cr_;
};

// Saves the graphics state for one step (clip, moved frame, alpha) and restores it after.
class SavedState {
 public:
  explicit SavedState(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~SavedState() { cairo_restore(cr_); }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  cairo_t* cr_;
};

struct Stop {
  double at;
  Rgba colour;
};

void setColour(cairo_t* cr, Rgba c);
// A linear gradient from (x0, y0) to (x1, y1) painted over the current clip; extended
// gradients carry their end colours on beyond both ends.
void paintLinear(cairo_t* cr, double x0, double y0, double x1, double y1, std::initializer_list<Stop> stops,
                 bool extended);
// A radial gradient around (x, y) from radius 0 to r painted over the current clip.
void paintRadial(cairo_t* cr, double x, double y, double r, std::initializer_list<Stop> stops, bool extended);
// A radial fade from colour k at alpha v in the centre to alpha 0 at radius r.
void glow(cairo_t* cr, double x, double y, double r, Rgba k, double v);

void fillCircle(cairo_t* cr, double cx, double cy, double radius, Rgba c);
void fillRect(cairo_t* cr, double x, double y, double w, double h, Rgba c);
// Adds a rounded rectangle to the path; the radius shrinks to fit a small rectangle.
void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double radius);

// Draws the picture stretched into the y-up rectangle, upright, at the given alpha.
void drawPicture(cairo_t* cr, const Picture& picture, double x, double y, double w, double h, double alpha = 1,
                 cairo_filter_t filter = CAIRO_FILTER_GOOD);

}  // namespace ov::publishing
