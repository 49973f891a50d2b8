#include "text_layout.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drawing.h"
#include "fonts.h"
#include "gobject_ref.h"

namespace ov::publishing {

namespace {

constexpr double kLineHeightMultiple = 1.05;

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

// A layout of the text at the box width. Metrics are unhinted, so a text measures the same
// whatever the frame size and the context it is drawn into.
PangoLayout* makeLayout(const AttrText& text, double width, bool center) {
  GObjectRef<PangoContext> context(pango_font_map_create_context(fontMap()));
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context.p, options);
  cairo_font_options_destroy(options);
  PangoLayout* layout = pango_layout_new(context.p);
  std::string all;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const TextRun& run : text.runs) {
    auto start = static_cast<guint>(all.size());
    all += run.text;
    auto end = static_cast<guint>(all.size());
    PangoAttribute* fg = pango_attr_foreground_new(channel(run.colour.r), channel(run.colour.g), channel(run.colour.b));
    PangoAttribute* alpha = pango_attr_foreground_alpha_new(std::max<guint16>(1, channel(run.colour.a)));
    fg->start_index = alpha->start_index = start;
    fg->end_index = alpha->end_index = end;
    pango_attr_list_insert(attrs, fg);
    pango_attr_list_insert(attrs, alpha);
  }
  PangoFontDescription* font = frameFont(text.size, text.bold);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, all.c_str(), static_cast<int>(all.size()));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  pango_layout_set_auto_dir(layout, TRUE);
  pango_layout_set_line_spacing(layout, static_cast<float>(kLineHeightMultiple));
  return layout;
}

// What a layout depends on: the runs with their colours, the face, the width and alignment.
std::string layoutKey(const AttrText& text, double width, bool center) {
  std::string key(reinterpret_cast<const char*>(&text.size), sizeof text.size);
  key.append(reinterpret_cast<const char*>(&width), sizeof width);
  key += text.bold ? 'b' : 'r';
  key += center ? 'c' : 'l';
  for (const TextRun& run : text.runs) {
    for (double v : {run.colour.r, run.colour.g, run.colour.b, run.colour.a}) key += std::to_string(channel(v)) + ',';
    key += std::to_string(run.text.size()) + ':' + run.text;
  }
  return key;
}

// What a drawing thread keeps between frames: a made object under the key it was made for.
template <typename T, typename Release>
struct Kept {
  std::string key;
  T* value = nullptr;
  Kept(std::string k, T* v) : key(std::move(k)), value(v) {}
  Kept(Kept&& o) noexcept : key(std::move(o.key)), value(std::exchange(o.value, nullptr)) {}
  Kept& operator=(Kept&& o) noexcept {
    std::swap(key, o.key);
    std::swap(value, o.value);
    return *this;
  }
  ~Kept() {
    if (value) Release{}(value);
  }
};

struct UnrefLayout {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using KeptLayout = Kept<PangoLayout, UnrefLayout>;

// A new reference to the layout of the text. The header and a caption stay the same for many
// frames, so each drawing thread keeps the layouts it made last instead of shaping the text
// again for every frame; they draw the same glyphs as new ones.
PangoLayout* keptLayout(const AttrText& text, double width, bool center) {
  constexpr std::size_t kKept = 8;
  thread_local std::vector<KeptLayout> kept;
  std::string key = layoutKey(text, width, center);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].key != key) continue;
    std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return static_cast<PangoLayout*>(g_object_ref(kept.front().value));
  }
  PangoLayout* layout = makeLayout(text, width, center);
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), KeptLayout(std::move(key), static_cast<PangoLayout*>(g_object_ref(layout))));
  return layout;
}

// Width of the widest line and the height of all lines, in pixels.
void suggestedSize(PangoLayout* layout, double& w, double& h) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  w = static_cast<double>(logical.width) / PANGO_SCALE;
  h = static_cast<double>(logical.height) / PANGO_SCALE;
}

// Shows the lines that fit within height, with (0, 0) the top-left of the text (y down).
void showLines(cairo_t* cr, PangoLayout* layout, double height) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    double bottom = static_cast<double>(logical.y + logical.height) / PANGO_SCALE;
    if (bottom > height + 0.5) break;
    double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    cairo_move_to(cr, static_cast<double>(logical.x) / PANGO_SCALE, baseline);
    pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

// Three passes of a box blur approximate a Gaussian; radius 4 matches a blur of 8.
void blurAlpha(cairo_surface_t* a8, int radius) {
  cairo_surface_flush(a8);
  unsigned char* data = cairo_image_surface_get_data(a8);
  const int w = cairo_image_surface_get_width(a8), h = cairo_image_surface_get_height(a8);
  const int stride = cairo_image_surface_get_stride(a8);
  std::vector<unsigned char> line(static_cast<std::size_t>(std::max(w, h)));
  auto pass = [&](unsigned char* start, int count, int step) {
    for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = start[static_cast<std::ptrdiff_t>(i) * step];
    int sum = 0;
    const int span = 2 * radius + 1;
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < count) ? line[static_cast<std::size_t>(i)] : 0;
    for (int i = 0; i < count; ++i) {
      start[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>(sum / span);
      int out = i - radius, in = i + radius + 1;
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < count) sum += line[static_cast<std::size_t>(in)];
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < h; ++y) pass(data + static_cast<std::ptrdiff_t>(y) * stride, w, 1);
    for (int x = 0; x < w; ++x) pass(data + x, h, stride);
  }
  cairo_surface_mark_dirty(a8);
}

// What a shadow's mask depends on: the glyphs, their coverage (the runs' alpha), the size.
std::string shadowKey(const AttrText& text, double width, double height, bool center) {
  std::string key = std::to_string(text.size) + '|' + (text.bold ? 'b' : 'r') + (center ? 'c' : 'l') + '|' +
                    std::to_string(width) + 'x' + std::to_string(height);
  for (const TextRun& run : text.runs) key += '|' + std::to_string(channel(run.colour.a)) + ':' + run.text;
  return key;
}

struct DestroySurface {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using ShadowMask = Kept<cairo_surface_t, DestroySurface>;

constexpr int kShadowPad = 16;

// The blurred mask of the text, padded on every side; null when out of memory.
cairo_surface_t* blurredMask(PangoLayout* layout, double width, double height) {
  const int sw = static_cast<int>(std::ceil(width)) + 2 * kShadowPad;
  const int sh = static_cast<int>(std::ceil(height)) + 2 * kShadowPad;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, sw, sh);
  if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(mask);
    return nullptr;
  }
  cairo_t* m = cairo_create(mask);
  cairo_translate(m, kShadowPad, kShadowPad);
  showLines(m, layout, height);
  cairo_destroy(m);
  blurAlpha(mask, 4);
  return mask;
}

// A title stays the same for most of a video, so each drawing thread keeps the few masks it
// blurred last instead of blurring them again for every frame.
cairo_surface_t* cachedShadow(const AttrText& text, PangoLayout* layout, double width, double height, bool center) {
  constexpr std::size_t kKept = 4;
  thread_local std::vector<ShadowMask> kept;
  std::string key = shadowKey(text, width, height, center);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].key != key) continue;
    std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return kept.front().value;
  }
  cairo_surface_t* mask = blurredMask(layout, width, height);
  if (!mask) return nullptr;
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), ShadowMask(std::move(key), mask));
  return mask;
}

void drawShadow(cairo_t* cr, cairo_surface_t* mask) {
  SavedState s(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_mask_surface(cr, mask, -kShadowPad, -kShadowPad + 2);
}

}  // namespace

AttrText plainText(const std::string& text, double size, bool bold, Rgba colour) {
  return AttrText{size, bold, {TextRun{text, colour}}};
}

Box textBounds(const AttrText& text, const Box& box) {
  GObjectRef<PangoLayout> layout(keptLayout(text, box.w, true));
  double sw, sh;
  suggestedSize(layout.p, sw, sh);
  double w = std::min(box.w, sw + 2), h = std::min(box.h, sh + 4);
  return Box{box.x + (box.w - w) / 2, box.y + (box.h - h) / 2, w, h};
}

void drawAttr(cairo_t* cr, const AttrText& text, const Box& box, bool center, bool shadow) {
  if (!(box.w > 0) || !(box.h > 0)) return;
  SavedState s(cr);
  GObjectRef<PangoLayout> layout(keptLayout(text, box.w, center));
  double sw, sh;
  suggestedSize(layout.p, sw, sh);
  const double drawnH = std::min(sh + 4, box.h);
  const double y = box.y + (box.h - drawnH) / 2;
  // Back to y-down with the origin at the top-left of the drawn rectangle, so the text
  // stands upright.
  cairo_translate(cr, box.x, y + drawnH);
  cairo_scale(cr, 1, -1);
  if (shadow)
    if (cairo_surface_t* mask = cachedShadow(text, layout.p, box.w, drawnH, center)) drawShadow(cr, mask);
  showLines(cr, layout.p, drawnH);
}

void drawText(cairo_t* cr, const std::string& text, double size, bool bold, Rgba colour, const Box& box, bool center,
              bool shadow) {
  drawAttr(cr, plainText(text, size, bold, colour), box, center, shadow);
}

}  // namespace ov::publishing
