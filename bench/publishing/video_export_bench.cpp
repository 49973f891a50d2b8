// Video export speed: a narrated chapter (10 minutes unless given in seconds as the first
// argument) exported at 720p and 1080p, as a multiple of real time; and the MP4 writer
// against the ffmpeg command line encoding the same raw frames with the same settings
// (libx264 High "veryfast" at the export's bit rate, AAC mono 128 kbit/s, faststart).
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "audio/audio_io.h"
#include "fonts.h"
#include "media_writer.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "video_maker.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ov;
using publishing::VideoMaker;
namespace fs = std::filesystem;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This thread's processor time in ms: unlike wall time it holds on a busy machine.
double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Where the time of a typical 720p frame goes, on one thread: the backdrop alone, the header and a
// caption with word highlighting on top, then the conversion for the encoder.
void framePhases() {
  const int w = 1280, h = 720, frames = 60;
  VideoMaker::Opts bare;
  bare.design = "aurora";
  bare.showTitle = false;
  bare.captions = false;
  bare.duration = 60;
  VideoMaker::Opts full = bare;
  full.title = "The Lantern";
  full.showTitle = true;
  full.captions = true;
  VideoMaker::Cap cap{0, 99, "The night was long and quiet on the hill", {}};
  for (const std::string& word : VideoMaker::wordsOf(cap.text)) {
    const double i = static_cast<double>(cap.words.size());
    cap.words.push_back({word, 0.3 * i, 0.3 * i + 0.25});
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  auto drawMs = [&](const VideoMaker::Opts& look, const std::vector<VideoMaker::Cap>& caps) {
    cairo_t* warm = cairo_create(s);
    VideoMaker::frame(warm, w, h, 0, look, 0.5f, caps);  // fills the font caches
    cairo_destroy(warm);
    const double start = threadMs();
    for (int k = 0; k < frames; ++k) {
      cairo_t* cr = cairo_create(s);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_paint(cr);
      VideoMaker::frame(cr, w, h, 10.0 + k / 30.0, look, 0.5f, caps);
      cairo_destroy(cr);
    }
    cairo_surface_flush(s);
    return (threadMs() - start) / frames;
  };
  const double backdrop = drawMs(bare, {});
  const double whole = drawMs(full, {cap});
  publishing::YuvFrame yuv(w, h);
  double start = threadMs();
  for (int k = 0; k < frames; ++k) yuv.convert(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
  const double convert = (threadMs() - start) / frames;
  cairo_surface_destroy(s);
  std::printf("one 720p frame on one thread: backdrop %.1f ms, header and caption %.1f ms, conversion %.1f ms\n",
              backdrop, whole - backdrop, convert);
}

// A chapter-like take: a tone that rises and falls like speech, with pauses.
fs::path writeTake(const fs::path& dir, double seconds) {
  Samples s(static_cast<size_t>(seconds * 44100));
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 44100;
    const double syllable = std::fmod(t, 3.0) < 2.4 ? std::fabs(std::sin(t * 9)) : 0;
    s[i] = static_cast<float>(0.3 * syllable * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
  }
  const fs::path p = dir / "take.wav";
  AudioIO::writeWAV(s, 44100, p, 16);
  return p;
}

Json chapterJob(const fs::path& take, double seconds, const char* quality) {
  Json lines = Json::array();
  for (int i = 0; i * 3 < seconds; ++i) lines.push_back({{"item", 0}, {"b", i * 3.0}, {"e", i * 3.0 + 2.4},
                                                          {"text", "The night was long and quiet on the hill"}});
  return Json{{"headMs", 0}, {"tailMs", 0}, {"size", "16:9"}, {"quality", quality}, {"design", "aurora"},
              {"title", "The Lantern"}, {"captionLines", lines},
              {"chapters", Json::array({{{"title", "One"}, {"items", Json::array({{{"path", take.string()}}})}}})}};
}

double exportSeconds(const Json& job, const fs::path& out) {
  bool done = false;
  std::string state;
  VideoMaker::shared().onEvent = [&](const Json& e) {
    if (e["state"] != "progress") done = true, state = e["state"];
  };
  const auto start = Clock::now();
  VideoMaker::shared().make(job, out);
  MainQueue::runUntil([&] { return done; }, std::chrono::hours(2));
  const double elapsed = since(start);
  if (state != "done") std::fprintf(stderr, "export ended with %s\n", state.c_str());
  return elapsed;
}

// Frames drawn once and encoded `frames` times over, by the writer and by the command line.
void encoderRatio(const fs::path& dir, int w, int h, long long bitRate, int frames) {
  const int distinct = 30;
  std::string raw;
  VideoMaker::Opts look;
  look.title = "The Lantern";
  for (int i = 0; i < distinct; ++i) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    VideoMaker::frame(cr, w, h, i / 30.0, look, 0.5f, {});
    cairo_destroy(cr);
    cairo_surface_flush(s);
    raw.append(reinterpret_cast<const char*>(cairo_image_surface_get_data(s)), static_cast<size_t>(w) * h * 4);
    cairo_surface_destroy(s);
  }
  const fs::path rawFile = dir / "frames.bgra", wav = dir / "sound.wav";
  std::ofstream(rawFile, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
  const double seconds = frames / 30.0;
  Samples sound(static_cast<size_t>(seconds * 44100));
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = 0.2f * static_cast<float>(std::sin(i * 0.05));
  AudioIO::writeWAV(sound, 44100, wav, 16);

  auto start = Clock::now();
  {
    publishing::MediaWriter::Spec spec{w, h, 30, bitRate, 44100, 128000};
    auto writer = publishing::openMp4Writer(dir / "ours.mp4", spec);
    for (int k = 0; k < frames; ++k)
      writer->addFrame(reinterpret_cast<const uint8_t*>(raw.data()) + static_cast<size_t>(k % distinct) * w * h * 4,
                       w * 4, k);
    writer->addAudio(sound.data(), sound.size());
    writer->finish();
  }
  const double ours = since(start);
  const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" +
                          std::to_string(h) + " -r 30 -stream_loop -1 -i '" + rawFile.string() + "' -i '" +
                          wav.string() + "' -frames:v " + std::to_string(frames) +
                          " -c:v libx264 -profile:v high -preset veryfast -b:v " + std::to_string(bitRate) +
                          " -pix_fmt yuv420p -colorspace smpte170m -c:a aac -b:a 128k -ac 1 -ar 44100 "
                          "-movflags +faststart '" + (dir / "theirs.mp4").string() + "'";
  start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::printf("  ffmpeg command failed\n");
    return;
  }
  const double theirs = since(start);
  std::printf("  %dx%d, %d frames: writer %.2f s, ffmpeg %.2f s, ffmpeg/writer %.2f\n", w, h, frames, ours, theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  publishing::registerAppFonts(std::string(OV_SOURCE_DIR) + "/resources/web/fonts");
  TempDir dir("video-bench");
  const fs::path take = writeTake(dir.path(), seconds);
  framePhases();
  std::printf("video export of a %.0f s chapter\n", seconds);
  for (const char* quality : {"720", "1080"}) {
    const double elapsed = exportSeconds(chapterJob(take, seconds, quality), dir.path() / "out.mp4");
    std::printf("  %sp: %.1f s, %.1fx real time\n", quality, elapsed, seconds / elapsed);
  }
  std::printf("encoding the same raw frames\n");
  encoderRatio(dir.path(), 1280, 720, 3'000'000, 900);
  encoderRatio(dir.path(), 1920, 1080, 6'000'000, 900);
  return 0;
}
