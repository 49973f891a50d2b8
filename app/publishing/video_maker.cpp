/*
 * Draws video frames with Cairo and writes single ones as JPEG files. frame() paints from back to
 * front: a still picture, a clip frame or a generated design, then the title, the progress line
 * and at most one caption. Everything it draws follows from the time and the options passed in,
 * with sizes taken as fractions of the frame, so one layout serves each resolution. still() and
 * thumb() only prepare options and captions, then go through drawToJpeg() into the same frame().
 */
#include "video_maker.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "backdrops.h"
#include "drawing.h"
#include "jpeg_writer.h"
#include "movie_poster.h"
#include "picture_load.h"
#include "text_layout.h"
#include "theme.h"
#include "upscale.h"

namespace ov::publishing {

namespace {

constexpr int kJpegQuality = 85;
// A 1280 × 720 frame has 921600 pixels and takes the half-size route; a 256 × 144 thumbnail has
// 36864 and is drawn directly.
constexpr double kHalfResolutionPixels = 500000;

bool drawnAtHalfResolution(std::string_view design) {
  return design == "aurora" || design == "bokeh" || design == "minimal" || design == "sunset" || design == "dust";
}

void dim(cairo_t* cr, double w, double h) { fillRect(cr, 0, 0, w, h, rgb(0, 0, 0, 0.28)); }

// Scales the picture to cover the frame, times zoom, centred.
void coverFit(cairo_t* cr, const Picture& p, double w, double h, double zoom) {
  // The larger ratio leaves no bare edge: a 1000 × 1000 picture in a 1920 × 1080 frame is scaled
  // by 1.92 to 1920 × 1920, and 420 pixels fall outside above and below. A zoom under 1 would
  // break this.
  const double s = std::max(w / p.width(), h / p.height()) * zoom;
  const double pw = p.width() * s, ph = p.height() * s;
  drawPicture(cr, p, (w - pw) / 2, (h - ph) / 2, pw, ph);
}

// The surface a half-size backdrop is drawn on, transparent as if new. Each drawing thread keeps
// its own: a new one for every frame costs more in page faults and clearing than the drawing.
Picture clearedHalfSurface(int w, int h) {
  thread_local Picture kept;
  if (!kept || kept.width() != w || kept.height() != h) {
    kept = Picture(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (!kept) return {};
  }
  cairo_surface_t* s = kept.surface();
  // Cairo requires a flush before its pixels are written directly and a dirty mark afterwards, or
  // it may work from stale contents. Zero bytes are transparent in ARGB32.
  cairo_surface_flush(s);
  std::memset(cairo_image_surface_get_data(s), 0, static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * h);
  cairo_surface_mark_dirty(s);
  return kept;
}

// True when drawing w × h on cr draws straight onto the pixels of its whole surface: no
// transformation, clip, group or operator other than OVER in between.
bool coversItsSurface(cairo_t* cr, double w, double h) {
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_get_group_target(cr) != target || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_width(target) != w || cairo_image_surface_get_height(target) != h ||
      cairo_get_operator(cr) != CAIRO_OPERATOR_OVER)
    return false;
  // The matrix must be exactly the identity, so this can only succeed while no flip or scale is
  // active; frame() therefore has to call drawDesign() before it sets up its own YUp.
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double dx, dy, sx, sy;
  cairo_surface_get_device_offset(target, &dx, &dy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  if (m.xx != 1 || m.yx != 0 || m.xy != 0 || m.yy != 1 || m.x0 != 0 || m.y0 != 0 || dx != 0 || dy != 0 || sx != 1 ||
      sy != 1)
    return false;
  // A clip that can't be expressed as rectangles comes back with an error status and counts as not
  // covering. The list has to be destroyed in either case.
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  const bool whole = clip->status == CAIRO_STATUS_SUCCESS && clip->num_rectangles == 1 && clip->rectangles[0].x <= 0 &&
                     clip->rectangles[0].y <= 0 && clip->rectangles[0].x + clip->rectangles[0].width >= w &&
                     clip->rectangles[0].y + clip->rectangles[0].height >= h;
  cairo_rectangle_list_destroy(clip);
  return whole;
}

void drawDesign(cairo_t* cr, double w, double h, double t, const VideoMaker::Opts& o, const Theme& theme,
                float level) {
  if (drawnAtHalfResolution(o.design) && w * h > kHalfResolutionPixels) {
    if (const Picture half = clearedHalfSurface(static_cast<int>(0.5 * w), static_cast<int>(0.5 * h))) {
      cairo_t* hc = cairo_create(half.surface());
      Backdrops::draw(o.design, theme, hc, 0.5 * w, 0.5 * h, t, level, o.cover);
      cairo_destroy(hc);
      // The direct upscale bypasses Cairo's drawing, so it is tried only when nothing on the
      // context would alter the result. If it answers false, the half picture is drawn through
      // Cairo instead.
      if (coversItsSurface(cr, w, h) && upscaleTwice(half.surface(), cairo_get_target(cr))) return;
      YUp up(cr, h);
      // Bilinear: the "medium" quality of an upscale, without Cairo's costlier filters.
      drawPicture(cr, half, 0, 0, w, h, 1, CAIRO_FILTER_BILINEAR);
      return;
    }
  }
  Backdrops::draw(o.design, theme, cr, w, h, t, level, o.cover);
}

// The index of the last word already begun at t, or none.
int currentWord(const std::vector<VideoMaker::Word>& words, double t, int none) {
  int cur = none;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i].start <= t) cur = static_cast<int>(i);
  return cur;
}

// The measures and colours the overlays share for one frame. The shorter side, m, scales the type,
// and landscapeOr() picks the first value for landscape and square frames, the second for
// portrait.
struct Look {
  double w, h, m;
  bool portrait;
  Rgba text, highlight;
  bool paper;
  double landscapeOr(double l, double p) const { return portrait ? p : l; }
};

void drawTitleCard(cairo_t* cr, const Look& k, double t, const VideoMaker::Opts& o) {
  const bool shadow = !k.paper;
  if (!k.paper)
    paintLinear(cr, 0, k.h, 0, 0.8 * k.h, {{0, rgb(0, 0, 0, 0.34)}, {1, rgb(0, 0, 0, 0)}}, false);
  // The large title is opaque until 4.0 s and gone at 4.6 s, while the small header fades in from
  // 4.2 s to 4.8 s. At 4.4 s both have a third of their strength.
  const double titleAlpha = std::clamp((4.6 - t) / 0.6, 0.0, 1.0);
  const double headerAlpha = std::clamp((t - 4.2) / 0.6, 0.0, 1.0);
  if (titleAlpha > 0) {
    if (!k.paper)
      paintRadial(cr, 0.5 * k.w, 0.62 * k.h, 0.6 * k.m, {{0, rgb(0, 0, 0, 0.32 * titleAlpha)}, {1, rgb(0, 0, 0, 0)}},
                  false);
    drawText(cr, o.title, k.landscapeOr(0.06, 0.075) * k.m, true, with(k.text, titleAlpha),
             {0.08 * k.w, 0.6 * k.h, 0.84 * k.w, 0.22 * k.h}, true, shadow);
    if (!o.subtitle.empty())
      drawText(cr, o.subtitle, k.landscapeOr(0.034, 0.042) * k.m, false, with(k.text, titleAlpha * 0.85),
               {0.1 * k.w, 0.5 * k.h, 0.8 * k.w, 0.09 * k.h}, true, shadow);
  }
  if (headerAlpha > 0) {
    std::string header = o.title;
    if (!o.subtitle.empty()) header += "  \u00B7  " + o.subtitle;
    drawText(cr, header, k.landscapeOr(0.026, 0.034) * k.m, true, with(k.text, headerAlpha * 0.85),
             {0.06 * k.w, k.landscapeOr(0.885, 0.9) * k.h, 0.88 * k.w, 0.08 * k.h}, true, shadow);
  }
}

void drawProgressLine(cairo_t* cr, const Look& k, double t, double duration) {
  // The floor of 3 keeps the line visible on small frames; it takes over when the shorter side is
  // under 600.
  const double thickness = std::max(0.005 * k.m, 3.0);
  fillRect(cr, 0, 0, k.w, thickness, with(k.text, 0.18));
  const double fill = std::clamp(t / duration, 0.0, 1.0) * k.w;
  if (fill > 0) fillRect(cr, 0, 0, fill, thickness, k.highlight);
}

void drawCaption(cairo_t* cr, const Look& k, double t, const VideoMaker::Opts& o, const VideoMaker::Cap& cap) {
  const bool big = o.capStyle == "big";
  const double fs = big ? k.landscapeOr(0.085, 0.1) * k.m : k.landscapeOr(0.05, 0.064) * k.m;
  const double y = o.capPos == "center" ? k.landscapeOr(0.36, 0.34) * k.h : 0.07 * k.h;
  const double bh = big ? 0.26 * k.h : k.landscapeOr(0.22, 0.3) * k.h;
  const Box box{0.07 * k.w, y, 0.86 * k.w, bh};

  const AttrText text = VideoMaker::captionText(cap, o.capStyle, t, fs, k.text, k.highlight);
  if (big) {
    drawAttr(cr, text, box, true, !k.paper);
    return;
  }
  // The plate is fitted to the measured text rather than to the whole layout box, and filled first
  // so that it lies beneath the words. At a font size of 54 it extends 29.7 to each side.
  const Box b = textBounds(text, box);
  const double padX = 0.55 * fs, padY = 0.65 * 0.55 * fs;
  cairo_new_path(cr);
  roundedRectPath(cr, b.x - padX, b.y - padY, b.w + 2 * padX, b.h + 2 * padY, 0.45 * fs);
  setColour(cr, k.paper ? rgb(1, 1, 1, 0.7) : rgb(0, 0, 0, 0.45));
  cairo_fill(cr);
  drawAttr(cr, text, box, true, false);
}

// Renders through frame() on a surface of its own, with a fixed level of 0.6 in place of a
// measured one. Sizes of zero or less are refused, and a surface that could not be created gives
// false.
bool drawToJpeg(int w, int h, double t, const VideoMaker::Opts& look, const std::vector<VideoMaker::Cap>& caps,
                const std::filesystem::path& to) {
  if (w <= 0 || h <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  bool ok = false;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface);
    VideoMaker::frame(cr, w, h, t, look, 0.6f, caps);
    cairo_destroy(cr);
    ok = writeJpeg(surface, to, kJpegQuality);
  }
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

// Keys missing from the job keep the defaults of Opts. Duration, progressLine and videoFrame are
// not read here, so a caller that needs other values sets them afterwards.
VideoMaker::Opts VideoMaker::opts(const Json& job, std::string_view size) {
  Opts o;
  o.design = jsonString(job, "design", o.design);
  o.theme = jsonString(job, "theme", o.theme);
  o.title = jsonString(job, "title", "");
  o.subtitle = jsonString(job, "subtitle", "");
  o.showTitle = jsonBool(job, "showTitle", true);
  o.captions = jsonBool(job, "captions", true);
  o.capStyle = jsonString(job, "capStyle", o.capStyle);
  o.capPos = size == "9:16" ? "center" : "bottom";
  // A movie path yields a single still here, and frame() prefers image over videoFrame, so a clip
  // set later shows only when image is empty.
  if (std::string p = jsonString(job, "backdropPath", ""); !p.empty()) o.image = cg(p);
  if (std::string p = jsonString(job, "cover", ""); !p.empty()) o.cover = cg(p);
  return o;
}

// An unrecognised size name falls through to landscape, the same as "16:9".
std::pair<int, int> VideoMaker::dims(std::string_view size, bool hd) {
  const int longSide = hd ? 1920 : 1280, shortSide = hd ? 1080 : 720;
  if (size == "9:16") return {shortSide, longSide};
  if (size == "1:1") return {shortSide, shortSide};
  return {longSide, shortSide};
}

bool VideoMaker::isMovie(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 127 would be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}

Picture VideoMaker::cg(const std::filesystem::path& path) {
  if (isMovie(path)) return moviePoster(path, 0.5);
  return loadPicture(path);
}

void VideoMaker::frame(cairo_t* cr, double w, double h, double t, const Opts& o, float level,
                       const std::vector<Cap>& caps) {
  // The negated comparisons also reject NaN, which w < 1 would let through.
  if (!(w >= 1) || !(h >= 1) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(t)) return;
  const Theme& theme = themeOrDefault(o.theme);

  std::optional<ClipFrame> clip;
  if (!o.image && o.videoFrame) clip = o.videoFrame(t);
  if (o.image) {
    YUp up(cr, h);
    // The zoom grows from 1.06 at the start to 1.12 at the full duration; 30 s into a 60 s video
    // it is 1.09. The lower bound of 1 on the divisor prevents a division by zero.
    coverFit(cr, o.image, w, h, 1.06 + 0.06 * t / std::max(o.duration, 1.0));
    dim(cr, w, h);
  } else if (clip && clip->picture) {
    YUp up(cr, h);
    coverFit(cr, uprightFrame(clip->picture, clip->turn), w, h, 1);
    dim(cr, w, h);
  } else {
    drawDesign(cr, w, h, t, o, theme, level);
    // With a clip set but no picture from it yet, the design stands in and is dimmed as the clip
    // would be.
    if (o.videoFrame) {
      YUp up(cr, h);
      dim(cr, w, h);
    }
  }

  YUp up(cr, h);
  Look k{w, h, std::min(w, h), h > 1.2 * w, theme.ink, theme.accent, false};
  // The dark ink applies only when the paper design itself is what was drawn; over a picture or a
  // clip the theme's colours remain.
  k.paper = o.design == "paper" && !o.image && !o.videoFrame;
  if (k.paper) {
    k.text = rgb(0.2, 0.14, 0.1);
    k.highlight = theme.a;
  }
  if (o.showTitle && !o.title.empty()) drawTitleCard(cr, k, t, o);
  if (o.progressLine && o.duration > 0) drawProgressLine(cr, k, t, o.duration);
  if (!o.captions) return;
  for (const Cap& cap : caps) {
    // The end is exclusive, so of two captions that meet at a time only the later one shows at
    // that instant. If captions overlap, the first in the list wins.
    if (cap.start <= t && t < cap.end) {
      drawCaption(cr, k, t, o, cap);
      break;
    }
  }
}

std::vector<std::string> VideoMaker::wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // At the last word find() gives npos, which the minimum turns into the text's end. In "a  b"
    // the second space makes an empty piece, which is skipped. Tabs and line breaks do not split.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

AttrText VideoMaker::captionText(const Cap& cap, std::string_view capStyle, double t, double fs, Rgba text,
                                 Rgba highlight) {
  AttrText out{fs, true, {}};
  auto addWords = [&](std::size_t from, std::size_t to, auto colourOf) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.runs.push_back({" ", text});
      out.runs.push_back({cap.words[i].word, colourOf(static_cast<int>(i))});
    }
  };
  // A caption without word times can't be coloured word by word, so it falls back to its plain
  // text in any style.
  if (cap.words.empty() || capStyle == "line") {
    out.runs.push_back({cap.text, text});
  } else if (capStyle == "big") {
    const int cur = currentWord(cap.words, t, 0);
    // Integer division finds the chunk: with word 4 current, from is 3 and words 3 to 5 show. The
    // last chunk may be shorter.
    const std::size_t from = static_cast<std::size_t>(cur / 3) * 3;
    addWords(from, std::min(from + 3, cap.words.size()), [&](int i) { return i == cur ? highlight : text; });
  } else {
    // Before the first word starts the index is -1, so every word is still faint; spoken words are
    // then solid and the current one highlighted.
    const int cur = currentWord(cap.words, t, -1);
    addWords(0, cap.words.size(), [&](int i) { return i < cur ? text : i == cur ? highlight : with(text, 0.72); });
  }
  return out;
}

bool VideoMaker::still(const Json& job, const std::filesystem::path& to) const {
  const std::string size = jsonString(job, "size", "16:9");
  const int w = size == "9:16" || size == "1:1" ? 720 : 1280;
  const int h = size == "9:16" ? 1280 : 720;
  Opts look = opts(job, size);
  // Makes the progress line and the zoom look as in a one-minute video: at the default time of 6 s
  // the line is a tenth full.
  look.duration = 60;
  const double t = jsonDouble(job, "t", 6.0);
  const std::string sample = jsonString(job, "sample", "");
  std::vector<Cap> caps;
  if (!sample.empty()) {
    Cap cap{0, 99, "", {}};
    for (const std::string& word : wordsOf(sample)) {
      if (cap.words.size() == 14) break;
      const double i = static_cast<double>(cap.words.size());
      // The times are set around t so that the still catches the caption midway: word 3 starts at
      // t - 0.1 and word 4 at t + 0.2, which leaves word 3 highlighted.
      cap.words.push_back({word, t - 1 + 0.3 * i, t - 0.7 + 0.3 * i});
    }
    for (const Word& word : cap.words) cap.text += (cap.text.empty() ? "" : " ") + word.word;
    caps.push_back(std::move(cap));
  }
  return drawToJpeg(w, h, t, look, caps, to);
}

bool VideoMaker::thumb(std::string_view design, std::string_view theme, const Picture& cover, int w, int h,
                       const std::filesystem::path& to) const {
  // Only the backdrop remains once the title, captions and progress line are off; the time is
  // fixed at 3 s, so equal arguments ask for the same picture.
  Opts look;
  look.design = std::string(design);
  look.theme = std::string(theme);
  look.showTitle = false;
  look.captions = false;
  look.progressLine = false;
  look.cover = cover;
  return drawToJpeg(w, h, 3.0, look, {}, to);
}

}  // namespace ov::publishing
