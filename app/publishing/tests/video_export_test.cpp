// Whole exports checked from the outside: ffprobe's view of the file, the decoded sound
// against the chapter audio, decoded frames against frames drawn directly, and the ends of
// an export (cancel, errors, a second export while one runs) with an earlier file in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "audio/studio.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "surface_probe.h"
#include "video_loop.h"
#include "video_maker.h"
#include "video_timing.h"

namespace ov::publishing {
namespace {

namespace fs = std::filesystem;

// Starts exports on the shared VideoMaker from Json jobs, runs the main queue until it is no
// longer busy, and judges the outcome by the events received and the file left on disk. Expected
// sound, captions and levels are computed from the same job with the Studio and video helpers,
// while the actual ones are read back with ffprobe and ffmpeg. VideoMaker outlives each test, so
// the fixture points its event callback at its own list and takes it away again afterwards.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Noise in bursts of changing loudness: one clear peak when cross-correlated.
void writeNoiseWav(const fs::path& path, double seconds) {
  const int rate = 44100;
  // Also the number of samples, as there is one channel: 2.5 seconds give 110250.
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  // A fixed seed makes the same noise on every run.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::string b;
  // Appends the low bytes of a number, lowest first, as WAV wants them: 44100 is 0xAC44 and is
  // written as 44 AC 00 00.
  auto le = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  b += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus two per sample,
  // 220536 for 2.5 seconds.
  le(36 + 2 * n, 4);
  b += "WAVEfmt ";
  // In order: chunk length 16, PCM, one channel, sample rate, bytes per second, bytes per sample
  // frame, bits per sample.
  le(16, 4), le(1, 2), le(1, 2), le(rate, 4), le(rate * 2, 4), le(2, 2), le(16, 2);
  b += "data";
  le(2 * n, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Loudness swings between 0.2 and 0.8 about every 15700 samples, so the peak stays near 9600,
    // inside 16 bits.
    const double envelope = 0.2 + 0.6 * std::fabs(std::sin(i / 5000.0));
    // Going through int16_t first keeps negative samples in two's complement: -1 becomes FF FF.
    le(static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * envelope * u(gen))), 2);
  }
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

class VideoExport : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useStudioFonts();
    writeNoiseWav(wav, 2.5);
    VideoMaker::shared().onEvent = [this](const Json& e) { events.push_back(e); };
  }
  // The callback captures this fixture, so it must not stay set once the fixture is gone.
  void TearDown() override { VideoMaker::shared().onEvent = nullptr; }

  // All jobs share one take, written at 2.5 seconds by SetUp. Another length overwrites it and
  // stays for later jobs of the same test; the default length writes nothing, so job() can be
  // called while an export is running.
  Json job(double seconds = 2.5) {
    if (seconds != 2.5) writeNoiseWav(wav, seconds);
    Json words = Json::array({Json::array({"hello", 0.2, 0.5}), Json::array({"there", 0.5, 0.8}),
                              Json::array({"world", 0.8, 1.0})});
    return Json{{"headMs", 200},
                {"tailMs", 300},
                {"chapters", Json::array({{{"title", "One"}, {"items", Json::array({{{"path", wav.string()}}})}}})},
                {"captionLines", Json::array({{{"item", 0}, {"b", 0.2}, {"e", 1.0}, {"text", "hello there world"},
                                               {"words", words}}})},
                {"size", "1:1"},
                {"quality", "720"},
                {"design", "aurora"},
                {"theme", "ocean"},
                {"title", "Tales"}};
  }

  // The last event once the export has ended.
  Json exportAndWait(const Json& j, const fs::path& out) {
    // Events of an earlier export would otherwise be taken for this one's.
    events.clear();
    VideoMaker::shared().make(j, out);
    const bool ended = MainQueue::runUntil([&] { return !VideoMaker::shared().isBusy(); }, std::chrono::minutes(3));
    EXPECT_TRUE(ended);
    // Delivers events still queued when the export stopped being busy, so that the last one really
    // is the final state.
    MainQueue::drain();
    return events.empty() ? Json() : events.back();
  }

  TempDir dir{"video-export-test"};
  // Built from dir, so it has to be declared after it.
  fs::path wav = dir.path() / "take.wav";
  std::vector<Json> events;
};

// Decodes to mono 32-bit floats at 44100 Hz, the form in which the test compares them with the
// chapter's samples. Failed decoding gives an empty vector.
std::vector<float> decodedAudio(const fs::path& file) {
  const std::string raw = run("ffmpeg -v error -i '" + file.string() + "' -vn -f f32le -ac 1 -ar 44100 -");
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

TEST_F(VideoExport, FileHasTheSizeRateFrameCountAndStreamsOfTheJob) {
  VideoMaker::shared().cancel();  // a cancel while idle does not touch the next export
  Json j = job();
  j["size"] = "9:16";
  j["clipFrom"] = 0.4;
  const fs::path out = dir.path() / "tall.mp4";
  const Json end = exportAndWait(j, out);
  ASSERT_EQ(end["state"], "done") << end.dump();
  EXPECT_EQ(end["path"], out.string());
  EXPECT_TRUE(end["ms"].is_number_integer());

  // Progress has to rise strictly with each event, starting above 0 and ending at exactly 1.
  double last = 0;
  int progress = 0;
  for (const Json& e : events) {
    EXPECT_EQ(e["event"], "video");
    if (e["state"] != "progress") continue;
    ++progress;
    EXPECT_GT(e["progress"].get<double>(), last);
    last = e["progress"].get<double>();
  }
  EXPECT_GT(progress, 10);
  EXPECT_DOUBLE_EQ(last, 1.0);

  auto [settings, chapters] = Studio::parse(j);
  const auto chapter = Studio::chapterAudioMarked(chapters[0], settings, std::nullopt);
  // The export is expected to hold just this range of the chapter, so the frame count and the
  // sound are both measured against it.
  const auto range = video::clipRange(0.4, 0, chapter.samples.size(), Studio::outRate);
  const double duration = static_cast<double>(range->s1 - range->s0) / Studio::outRate;

  // Counting frames makes ffprobe decode the stream, so the number is what can be read, not what
  // the header claims.
  const auto probe = parseJson(run("ffprobe -v error -of json -count_frames -show_streams '" + out.string() + "'"));
  ASSERT_TRUE(probe);
  const Json& streams = (*probe)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  int videos = 0, audios = 0;
  for (const Json& s : streams) {
    if (s["codec_type"] == "video") {
      ++videos;
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["profile"], "High");
      EXPECT_EQ(s["pix_fmt"], "yuv420p");
      EXPECT_EQ(s["width"], 720);
      EXPECT_EQ(s["height"], 1280);
      EXPECT_EQ(s["avg_frame_rate"], "30/1");
      EXPECT_EQ(std::stoll(s["nb_read_frames"].get<std::string>()), video::frameCount(duration, 30));
    } else {
      ++audios;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["channels"], 1);
      EXPECT_EQ(s["sample_rate"], "44100");
    }
  }
  EXPECT_EQ(videos, 1);
  EXPECT_EQ(audios, 1);
  // The index sits before the media data.
  const std::string head = readFile(out).substr(0, 4096);
  // If mdat lies beyond these 4096 bytes, its npos is larger than any position and the check still
  // holds; if moov is missing, it fails.
  EXPECT_LT(head.find("moov"), head.find("mdat"));

  // The sound is the chapter's clip, in time to the millisecond.
  const std::vector<float> got = decodedAudio(out);
  const float* want = chapter.samples.data() + range->s0;
  const long long n = static_cast<long long>(range->s1 - range->s0);
  // The decoded sound may run up to 2047 samples short of the clip.
  ASSERT_GT(static_cast<long long>(got.size()), n - 2048);
  long long bestLag = 0;
  double best = -1;
  // Slides the decoded sound against the expected one by up to 1500 samples, about 34 ms either
  // way, and keeps the shift with the largest sum of products. A positive lag means the sound
  // comes late.
  for (long long lag = -1500; lag <= 1500; ++lag) {
    double sum = 0;
    // Leaves out 3000 samples at both ends and takes every second one to save time. The bounds
    // check on k is still needed, because the decoded sound can end 2047 samples early while k
    // reaches n - 1501.
    for (long long i = 3000; i < n - 3000; i += 2) {
      const long long k = i + lag;
      if (k >= 0 && k < static_cast<long long>(got.size())) sum += static_cast<double>(want[i]) * got[k];
    }
    if (sum > best) best = sum, bestLag = lag;
  }
  // 44 samples at 44100 Hz are just under one millisecond.
  EXPECT_LE(std::llabs(bestLag), 44) << "decoded sound is off by " << bestLag << " samples";
}

// Likeness of two four-byte-per-pixel pictures in decibels, higher being closer: 30 is a typical
// error of about 8 levels out of 255, 20 about 25. Equal pictures stop near 138 because the mean
// error has a floor. An empty picture gives NaN, which fails the comparisons made with it.
double psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
    ++count;
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(sum / static_cast<double>(count), 1e-9));
}

// Frame k counts from 0. The backslash keeps the comma inside eq() from ending the filter, and
// bgra is the byte order of Cairo's ARGB32 on little-endian machines, so the result lines up with
// Surface::bytes().
std::string decodedFrame(const fs::path& file, int k) {
  return run("ffmpeg -v error -i '" + file.string() + "' -vf 'select=eq(n\\," + std::to_string(k) +
             ")' -frames:v 1 -f rawvideo -pix_fmt bgra -");
}

TEST_F(VideoExport, DecodedFramesMatchTheFramesDrawnForTheirTimes) {
  Json j = job(1.2);
  fs::path movie = dir.path() / "backdrop.mp4";
  run("ffmpeg -v error -y -f lavfi -i 'testsrc2=s=160x120:r=30' -frames:v 20 -pix_fmt yuv420p '" + movie.string() +
      "'");
  const fs::path out = dir.path() / "square.mp4", behindMovie = dir.path() / "movie.mp4";
  ASSERT_EQ(exportAndWait(j, out)["state"], "done");
  j["backdropPath"] = movie.string();
  ASSERT_EQ(exportAndWait(j, behindMovie)["state"], "done");
  // From here on the job describes the plain look; the movie is put in by hand below.
  j.erase("backdropPath");

  auto [settings, chapters] = Studio::parse(j);
  const auto chapter = Studio::chapterAudioMarked(chapters[0], settings, std::nullopt);
  const double duration = static_cast<double>(chapter.samples.size()) / Studio::outRate;
  const auto caps = video::captions(j["captionLines"], chapter.marks, 0, duration, settings.speed);
  const auto levels = video::levels(chapter.samples.data(), chapter.samples.size(), Studio::outRate);

  // Both frames show the caption; frame 25 comes after the loop's end (the movie has 20).
  for (int k : {15, 25}) {
    SCOPED_TRACE(k);
    // Frames 15 and 25 are at 0.5 and 0.83 seconds.
    const double t = k / 30.0;
    VideoMaker::Opts look = VideoMaker::opts(j, "1:1");
    look.duration = duration;
    test::Surface drawn(720, 720);
    VideoMaker::frame(drawn.cr(), 720, 720, t, look, video::levelAt(levels, t), caps);
    EXPECT_GE(psnr(decodedFrame(out, k), drawn.bytes()), 30);

    VideoLoop loop(movie, 30);
    std::optional<VideoMaker::ClipFrame> picture;
    // Frame k needs k + 1 pictures from a fresh loop. By the order video_loop_test.cpp expects,
    // index 20 repeats movie frame 19 and index 21 starts again at 0, so k = 25 shows movie frame
    // 4.
    for (int i = 0; i <= k; ++i) picture = loop.next();
    // The loop has already been wound to the right picture, so the time asked for is ignored.
    look.videoFrame = [picture](double) { return picture; };
    test::Surface overMovie(720, 720);
    VideoMaker::frame(overMovie.cr(), 720, 720, t, look, video::levelAt(levels, t), caps);
    EXPECT_GE(psnr(decodedFrame(behindMovie, k), overMovie.bytes()), 30);
    EXPECT_LT(psnr(overMovie.bytes(), drawn.bytes()), 20);  // the movie is really there
  }
}

TEST_F(VideoExport, CancelAndFailuresKeepTheEarlierFile) {
  const fs::path out = dir.path() / "book.mp4";
  {
    std::ofstream(out) << "earlier";
  }
  // The take lies in the same folder and is skipped; the one remaining entry must be book.mp4 with
  // its old content.
  auto onlyTheEarlierFile = [&] {
    EXPECT_EQ(readFile(out), "earlier");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() != ".wav") ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left";
  };

  // A second export while one runs only answers "busy"; a cancel at the first progress
  // ends the running one.
  Json long_ = job(20);
  long_["quality"] = "720";
  long_["size"] = "16:9";
  events.clear();
  VideoMaker::shared().make(long_, out);
  // The answer is expected from within this call, before the main queue runs again.
  VideoMaker::shared().make(job(), dir.path() / "other.mp4");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"event", "video"}, {"state", "busy"}}));
  MainQueue::runUntil([&] { return events.back()["state"] == "progress"; }, std::chrono::minutes(2));
  VideoMaker::shared().cancel();
  // Cancelling does not end the export at once, so wait for it and deliver its last event before
  // looking at the folder.
  MainQueue::runUntil([&] { return !VideoMaker::shared().isBusy(); }, std::chrono::minutes(2));
  MainQueue::drain();
  EXPECT_EQ(events.back(), (Json{{"event", "video"}, {"state", "cancelled"}}));
  onlyTheEarlierFile();
  EXPECT_FALSE(fs::exists(dir.path() / "other.mp4"));

  struct Case {
    const char* what;
    Json job;
    const char* error;
  };
  Json noChapter = job(2.5);
  noChapter["chapters"] = Json::array();
  Json beyond = job(2.5);
  // Far past the end of the take, whether that is 2.5 seconds or the 20 written above.
  beyond["clipFrom"] = 99;
  Json unreadable = job(2.5);
  unreadable["chapters"][0]["items"][0]["path"] = (dir.path() / "missing.wav").string();
  const Case cases[] = {{"no chapter", noChapter, "encode(\"no chapter\")"},
                        {"clip beyond the end", beyond, "encode(\"empty clip\")"},
                        {"no readable take", unreadable, "encode(\"empty clip\")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json end = exportAndWait(c.job, out);
    // The whole event is compared, so an extra field would fail too.
    EXPECT_EQ(end, (Json{{"event", "video"}, {"state", "error"}, {"error", c.error}}));
    onlyTheEarlierFile();
  }
  // A folder in the way of the output: a clear error, nothing left behind.
  const fs::path nowhere = dir.path() / "missing-folder" / "x.mp4";
  const Json end = exportAndWait(job(), nowhere);
  EXPECT_EQ(end["state"], "error");
  // The export must not create the folder missing from its output path.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

}  // namespace
}  // namespace ov::publishing
