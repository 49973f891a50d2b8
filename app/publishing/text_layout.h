#pragma once
// Text blocks of the video frames: centred paragraphs laid out by Pango (HarfBuzz shaping,
// bidirectional text in its natural direction) in a y-up box, with an optional soft shadow.
#include <cairo.h>

#include <string>
#include <vector>

#include "theme.h"

namespace ov::publishing {

// A rectangle in y-up frame coordinates, (x, y) its lower-left corner.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

struct TextRun {
  std::string text;
  Rgba colour;
};

// Text in one face and size, coloured run by run.
struct AttrText {
  double size = 12;
  bool bold = true;
  std::vector<TextRun> runs;
};

AttrText plainText(const std::string& text, double size, bool bold, Rgba colour);

// The rectangle the laid-out text occupies: centred on the box's middle, at most the box.
Box textBounds(const AttrText& text, const Box& box);

// Draws the text into the box of a y-up context, vertically centred, centred or in its
// natural alignment; lines that do not fit the box are left out. The shadow falls 2 pixels
// below the text, blurred by 8, black at alpha 0.6.
void drawAttr(cairo_t* cr, const AttrText& text, const Box& box, bool center, bool shadow);
void drawText(cairo_t* cr, const std::string& text, double size, bool bold, Rgba colour, const Box& box, bool center,
              bool shadow);

}  // namespace ov::publishing
