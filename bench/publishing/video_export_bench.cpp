// Video export speed: a narrated chapter (10 minutes unless given in seconds as the first
// argument) exported at 720p and 1080p, as a multiple of real time; and the MP4 writer
// against the ffmpeg command line encoding the same raw frames with the same settings
// (libx264 High with the export's x264 settings and bit rate, AAC mono 128 kbit/s, faststart);
// and the export's x264 settings against the presets around them on the hardest backdrops,
// for quality (PSNR and SSIM against the drawn frames) and speed. "encoders" as the first
// argument runs only that comparison.
#include <cairo.h>
#include <sys/resource.h>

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
#include "video_loop.h"
#include "video_maker.h"
#include "yuv_convert.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ov;
using publishing::VideoMaker;
namespace fs = std::filesystem;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Processor seconds used by finished child processes so far.
double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The ffmpeg options of the export's video encoding at a bit rate, for any x264 settings.
std::string x264Options(const publishing::H264Settings& x264, long long bitRate, int fps) {
  std::string o = "-c:v libx264 -profile:v high -preset " + std::string(x264.preset);
  if (*x264.params) o += " -x264-params '" + std::string(x264.params) + "'";
  return o + " -b:v " + std::to_string(bitRate) + " -g " + std::to_string(2 * fps) +
         " -pix_fmt yuv420p -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m";
}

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

// Processor seconds this process has used so far, all threads.
double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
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
                          " " + x264Options(publishing::kH264Settings, bitRate, 30) +
                          " -c:a aac -b:a 128k -ac 1 -ar 44100 "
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

// Frames drawn and converted as an export does, stored as raw yuv420p: the usual "aurora" design,
// or the hardest content the studio makes for the encoder, a detailed, grainy picture under its
// zoom or a looping movie with motion and grain; with the header, a karaoke caption and the
// progress line on top.
fs::path drawnFrames(const fs::path& dir, const std::string& backdrop, int w, int h, int frames) {
  const fs::path source = dir / (backdrop == "picture" ? "picture.png" : "movie.mp4");
  if (backdrop == "picture")
    run("ffmpeg -v error -y -f lavfi -i 'mandelbrot=s=2400x1600:start_scale=0.6,noise=alls=30:allf=u' -frames:v 1 '" +
        source.string() + "'");
  else if (backdrop == "movie")
    run("ffmpeg -v error -y -f lavfi -i 'mandelbrot=s=960x540:r=30:start_scale=1.5,noise=alls=14:allf=t+u' -t 4 "
        "-c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p '" + source.string() + "'");
  const double seconds = frames / 30.0;
  VideoMaker::Opts look;
  look.title = "The Lantern";
  look.duration = seconds;
  std::unique_ptr<publishing::VideoLoop> loop;
  if (backdrop == "picture") look.image = VideoMaker::cg(source);
  else if (backdrop == "movie") loop = std::make_unique<publishing::VideoLoop>(source, 30);
  VideoMaker::Cap cap{0, seconds, "The night was long and quiet on the hill", {}};
  for (const std::string& word : VideoMaker::wordsOf(cap.text)) {
    const double i = static_cast<double>(cap.words.size());
    cap.words.push_back({word, 0.4 * i, 0.4 * i + 0.3});
  }
  const fs::path yuv = dir / (backdrop + std::to_string(h) + ".yuv");
  std::ofstream file(yuv, std::ios::binary);
  std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3 / 2);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (int k = 0; k < frames; ++k) {
    if (loop) look.videoFrame = [p = loop->next()](double) { return p; };
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    VideoMaker::frame(cr, w, h, k / 30.0, look, 0.5f, {cap});
    cairo_destroy(cr);
    cairo_surface_flush(s);
    uint8_t* y = planes.data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w) * h / 4;
    publishing::bgraToYuv420(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s), w, h,
                             {y, w, u, w / 2, v, w / 2});
    file.write(reinterpret_cast<const char*>(planes.data()), static_cast<std::streamsize>(planes.size()));
  }
  cairo_surface_destroy(s);
  return yuv;
}

// Each x264 choice encoding that content at the export's bit rate: the PSNR of the decoded
// frames against the drawn ones, the profile ffprobe reads, and the speed of the encoding.
void encoderChoices(const fs::path& dir, int w, int h, long long bitRate) {
  struct Choice {
    const char* name;
    publishing::H264Settings x264;
  };
  const Choice choices[] = {
      {"veryfast", {"veryfast", ""}},
      {"superfast", {"superfast", ""}},
      {"ultrafast+cabac+8x8dct", {"ultrafast", "cabac=1:8x8dct=1"}},
      {"the export's", publishing::kH264Settings},
  };
  const int frames = 300;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  for (const char* backdrop : {"aurora", "picture", "movie"}) {
    const fs::path yuv = drawnFrames(dir, backdrop, w, h, frames);
    const std::string input = "-f rawvideo -pix_fmt yuv420p -s " + size + " -r 30 -i '" + yuv.string() + "'";
    for (const Choice& c : choices) {
      const fs::path out = dir / "choice.mp4";
      const double cpu0 = childCpuSeconds();
      const auto start = Clock::now();
      run("ffmpeg -v error -y " + input + " " + x264Options(c.x264, bitRate, 30) + " '" + out.string() + "'");
      const double wall = since(start), cpu = childCpuSeconds() - cpu0;
      const std::string report =
          run("ffmpeg -nostats -i '" + out.string() + "' " + input +
              " -lavfi '[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim' -f null - 2>&1");
      auto value = [&](const std::string& label) {
        const size_t at = report.find(label);
        if (at == std::string::npos) return std::string("?");
        const size_t from = at + label.size();
        return report.substr(from, report.find_first_of(" \n", from) - from);
      };
      std::string profile = run("ffprobe -v error -select_streams v -show_entries stream=profile -of csv=p=0 '" +
                                out.string() + "'");
      while (!profile.empty() && std::isspace(static_cast<unsigned char>(profile.back()))) profile.pop_back();
      std::printf("  %s %-7s %-22s PSNR %s dB, SSIM %s, %s, %.0f fps, %.1f ms processor time a frame\n",
                  size.c_str(), backdrop, c.name, value("average:").c_str(), value("All:").c_str(), profile.c_str(),
                  frames / wall, cpu * 1e3 / frames);
    }
    fs::remove(yuv);
  }
}

}  // namespace

int main(int argc, char** argv) {
  publishing::registerAppFonts(std::string(OV_SOURCE_DIR) + "/resources/web/fonts");
  TempDir dir("video-bench");
  if (argc > 1 && std::string(argv[1]) == "encoders") {
    std::printf("x264 choices on the usual and the hardest backdrops, at the export's bit rates\n");
    encoderChoices(dir.path(), 1280, 720, 3'000'000);
    encoderChoices(dir.path(), 1920, 1080, 6'000'000);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const fs::path take = writeTake(dir.path(), seconds);
  framePhases();
  std::printf("video export of a %.0f s chapter\n", seconds);
  for (const char* quality : {"720", "1080"}) {
    const double cpu0 = ownCpuSeconds();
    const double elapsed = exportSeconds(chapterJob(take, seconds, quality), dir.path() / "out.mp4");
    const double frames = seconds * (seconds > 240 ? 24 : 30);
    std::printf("  %sp: %.1f s, %.1fx real time, %.1f ms processor time a frame\n", quality, elapsed,
                seconds / elapsed, (ownCpuSeconds() - cpu0) * 1e3 / frames);
  }
  std::printf("encoding the same raw frames\n");
  encoderRatio(dir.path(), 1280, 720, 3'000'000, 900);
  encoderRatio(dir.path(), 1920, 1080, 6'000'000, 900);
  std::printf("x264 choices on the usual and the hardest backdrops, at the export's bit rates\n");
  encoderChoices(dir.path(), 1280, 720, 3'000'000);
  encoderChoices(dir.path(), 1920, 1080, 6'000'000);
  return 0;
}
