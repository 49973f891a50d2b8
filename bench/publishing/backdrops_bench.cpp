// Frames per second of every backdrop design at 1920 × 1080 and of whole 1280 × 720 frames
// (backdrop, title and captions), on the calling thread only. Ratios: against real time at
// 30 frames per second, and against FFmpeg's own procedural source ("gradients" at the same
// size, one thread) when the ffmpeg command is there.
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backdrops.h"
#include "fonts.h"
#include "video_maker.h"

namespace {

using Clock = std::chrono::steady_clock;
using ov::publishing::VideoMaker;

template <typename Draw>
double framesPerSecond(Draw draw, double seconds = 1.5) {
  int frames = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    draw(frames++);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return frames / elapsed;
}

// FFmpeg's gradients source at w × h, one thread, frames per second; 0 when unavailable.
double ffmpegGradientFps(int w, int h) {
  const int frames = 120;
  std::string cmd = "ffmpeg -v error -threads 1 -filter_threads 1 -f lavfi -i gradients=s=" + std::to_string(w) + "x" +
                    std::to_string(h) + ":r=30:d=4 -frames:v " + std::to_string(frames) + " -f null - 2>/dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

void designs(cairo_t* cr, double ff1080) {
  const auto& theme = ov::publishing::themeOrDefault("tangerine");
  std::printf("%-10s %10s %9s %11s %12s\n", "design", "draw fps", "x 30 fps", "x ffmpeg", "frame fps");
  for (const std::string& design : ov::publishing::Backdrops::designs()) {
    double fps = framesPerSecond([&](int i) {
      ov::publishing::Backdrops::draw(design, theme, cr, 1920, 1080, i / 30.0, 0.6f, {});
    });
    // Through the frame drawing, which paints the costly designs at half resolution.
    VideoMaker::Opts o;
    o.design = design;
    o.showTitle = o.captions = o.progressLine = false;
    double framed = framesPerSecond([&](int i) { VideoMaker::frame(cr, 1920, 1080, i / 30.0, o, 0.6f, {}); });
    std::printf("%-10s %10.1f %9.2f %11.2f %12.1f\n", design.c_str(), fps, fps / 30, ff1080 > 0 ? fps / ff1080 : 0,
                framed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "frame" measures the whole frames only.
  const bool framesOnly = argc > 1 && std::string(argv[1]) == "frame";
  ov::publishing::registerAppFonts(std::string(OV_SOURCE_DIR) + "/resources/web/fonts");
  const double ff1080 = ffmpegGradientFps(1920, 1080), ff720 = ffmpegGradientFps(1280, 720);
  std::printf("ffmpeg gradients source, one thread: %.1f fps at 1920x1080, %.1f fps at 1280x720\n\n", ff1080, ff720);

  cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
  cairo_t* cr = cairo_create(big);
  if (!framesOnly) designs(cr, ff1080);
  cairo_destroy(cr);
  cairo_surface_destroy(big);

  cairo_surface_t* hd = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 720);
  cr = cairo_create(hd);
  VideoMaker::Cap cap{0, 1e9, "", {}};
  const char* words[] = {"The", "storm", "arrived", "an", "hour", "before", "midnight,", "as", "the", "old", "keeper", "said."};
  for (int i = 0; i < 12; ++i) {
    cap.words.push_back({words[i], 0.3 * i, 0.3 * i + 0.3});
    cap.text += (i ? " " : "") + std::string(words[i]);
  }
  std::printf("\nwhole frame 1280x720 (backdrop, title card and header, karaoke caption, progress line)\n");
  for (const char* design : {"aurora", "rain", "paper"}) {
    VideoMaker::Opts o;
    o.design = design;
    o.title = "The Lamp at Gull Point";
    o.subtitle = "Chapter One";
    o.duration = 600;
    double fps = framesPerSecond([&](int i) { VideoMaker::frame(cr, 1280, 720, 3.0 + i / 30.0, o, 0.6f, {cap}); });
    std::printf("%-10s %8.1f fps  %.2f x real time  %.2f x ffmpeg gradients\n", design, fps, fps / 30,
                ff720 > 0 ? fps / ff720 : 0);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(hd);
  return 0;
}
