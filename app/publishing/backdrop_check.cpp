/*
 * Paints each design name it gets from Backdrops through VideoMaker::frame and reports on it in
 * two ways. For the eye, a still per entry of kShapes is saved as a JPEG. For numbers, a run of
 * small frames is painted, neighbouring frames are subtracted, and the differences are reduced to
 * one text line with their median, maximum and the times of outliers. The designs are handled one
 * after another, and no state passes between them.
 */
#include "backdrop_check.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "backdrops.h"
#include "jpeg_writer.h"
#include "video_maker.h"

namespace ov::publishing {

namespace {

constexpr int kStillQuality = 80;
// At the 30 frames per second used below this is 12 seconds, the same as the duration set in
// measureMotion; change them together.
constexpr int kMotionFrames = 360;
constexpr int kMotionW = 160, kMotionH = 90;
constexpr std::size_t kMostJumpLabels = 8;

struct Shape {
  const char* name;
  int w, h;
  const char* caption;
  const char* capPos;
};

const Shape kShapes[] = {
    {"16x9", 640, 360, "The storm arrived an hour before midnight, as the old keeper had said it would.", "bottom"},
    {"9x16", 360, 640,
     "\u0648\u0635\u0644\u062A \u0627\u0644\u0639\u0627\u0635\u0641\u0629 \u0642\u0628\u0644 "
     "\u0645\u0646\u062A\u0635\u0641 \u0627\u0644\u0644\u064A\u0644 \u0628\u0633\u0627\u0639\u0629\u060C "
     "\u0643\u0645\u0627 \u0642\u0627\u0644 \u0627\u0644\u062D\u0627\u0631\u0633 \u0627\u0644\u0639\u062C\u0648\u0632 "
     "\u062A\u0645\u0627\u0645\u064B\u0627.",
     "center"},
};

cairo_surface_t* makeSurface(int w, int h) { return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h); }

// The caption itself spans 0 to 99 seconds, while word j lasts from 5 + 0.3j to 5.3 + 0.3j. The
// still at 6.2 seconds therefore falls where the fourth word ends and the fifth begins.
VideoMaker::Cap timedCaption(const std::string& text) {
  VideoMaker::Cap cap{0, 99, text, {}};
  for (const std::string& word : VideoMaker::wordsOf(text)) {
    const double j = static_cast<double>(cap.words.size());
    cap.words.push_back({word, 5 + 0.3 * j, 5.3 + 0.3 * j});
  }
  return cap;
}

void writeStill(const std::filesystem::path& folder, const std::string& design, std::string_view theme,
                const Shape& shape) {
  VideoMaker::Opts look;
  look.design = design;
  look.theme = std::string(theme);
  look.title = "The Lamp at Gull Point";
  look.subtitle = "Chapter One";
  look.capPos = shape.capPos;
  look.duration = 60;
  cairo_surface_t* surface = makeSurface(shape.w, shape.h);
  cairo_t* cr = cairo_create(surface);
  VideoMaker::frame(cr, shape.w, shape.h, 6.2, look, 0.6f, {timedCaption(shape.caption)});
  cairo_destroy(cr);
  // The context is gone by now, but the surface must live until its pixels have been written.
  writeJpeg(surface, folder / (design + "-" + shape.name + ".jpg"), kStillQuality);
  cairo_surface_destroy(surface);
}

std::vector<double> measureMotion(const std::string& design, std::string_view theme) {
  VideoMaker::Opts look;
  look.design = design;
  look.theme = std::string(theme);
  look.showTitle = false;
  look.captions = false;
  look.progressLine = false;
  look.duration = 12;
  std::vector<double> motion;
  std::vector<unsigned char> previous;
  cairo_surface_t* surface = makeSurface(kMotionW, kMotionH);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int i = 0; i < kMotionFrames; ++i) {
    cairo_t* cr = cairo_create(surface);
    // The surface is reused, so it is wiped to transparent first; otherwise a translucent frame
    // would blend with the one before it. OVER must be restored, or the frame's own painting would
    // clear too.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    VideoMaker::frame(cr, kMotionW, kMotionH, i / 30.0, look, static_cast<float>(std::sin(i / 7.0) * 0.4 + 0.5), {});
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> pixels;
    pixels.reserve(static_cast<std::size_t>(kMotionW) * kMotionH * 4);
    // Rows are copied one by one because Cairo's stride may be longer than the 4 × width bytes of
    // pixels.
    for (int y = 0; y < kMotionH; ++y)
      pixels.insert(pixels.end(), data + static_cast<std::ptrdiff_t>(y) * stride,
                    data + static_cast<std::ptrdiff_t>(y) * stride + kMotionW * 4);
    if (!previous.empty()) {
      long long sum = 0;
      // Cairo keeps pixels as B, G, R, A bytes; the alpha byte is left out.
      for (std::size_t p = 0; p < pixels.size(); p += 4)
        for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int(pixels[p + c]) - int(previous[p + c]));
      // Mean change per pixel, summed over three channels: 0 for identical frames, 765 from black
      // to white. The first frame has no predecessor, so 360 frames give 359 values.
      motion.push_back(static_cast<double>(sum) / (kMotionW * kMotionH));
    }
    previous = std::move(pixels);
  }
  cairo_surface_destroy(surface);
  return motion;
}

}  // namespace

std::string motionLine(std::string_view design, const std::vector<double>& motion) {
  std::vector<double> sorted = motion;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const double most = sorted.empty() ? 0 : sorted.back();
  // A jump is judged against the design's usual movement, with a floor for nearly still designs. A
  // median of 0.5 gives a threshold of 3.0; a median of 0.1 would give 0.6, so 1.5 applies.
  const double threshold = std::max(6 * median, 1.5);
  std::string jumps;
  std::size_t labels = 0;
  for (std::size_t k = 0; k < motion.size() && labels < kMostJumpLabels; ++k) {
    if (!(motion[k] > threshold)) continue;
    char label[32];
    // Value k belongs to the later frame of its pair, hence k + 1: value 29 is labelled 1.00s.
    std::snprintf(label, sizeof label, "%.2fs", static_cast<double>(k + 1) / 30);
    jumps += (labels++ ? " " : "") + std::string(label);
  }
  if (jumps.empty()) jumps = "none";
  const std::string name(design);
  std::vector<char> line(name.size() + 96);
  std::snprintf(line.data(), line.size(), "%-10s motion median %.2f max %.2f  jumps: ", name.c_str(), median, most);
  return line.data() + jumps;
}

int runBackdropCheck(const std::filesystem::path& folder, std::string_view theme, std::ostream& out) {
  std::error_code ec;
  // The error code keeps a failure from throwing, so the motion lines are still printed.
  std::filesystem::create_directories(folder, ec);
  for (const std::string& design : Backdrops::designs()) {
    for (const Shape& shape : kShapes) writeStill(folder, design, theme, shape);
    out << motionLine(design, measureMotion(design, theme)) << '\n';
    out.flush();
  }
  return 0;
}

}  // namespace ov::publishing
