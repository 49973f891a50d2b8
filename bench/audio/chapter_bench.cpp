// One hour of spoken takes assembled into one chapter (reading and resampling the takes,
// per-take rate and tidying, the book tone, music and ambience beds, loudness and limiter),
// timed against ffmpeg's loudnorm + alimiter pipeline over the same hour of audio.
//
// usage: bench_audio_chapter [minutes]   (default 60; needs espeak-ng and ffmpeg on PATH)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_io.h"
#include "audio/dsp.h"
#include "audio/studio.h"
#include "platform/files.h"

using clock_type = std::chrono::steady_clock;

namespace {

double secondsSince(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

const char* kLines[] = {
    "It was late in the evening when the letter finally came to the house on the hill.",
    "Nobody dared to open it, so it lay on the table until the candles burned low.",
    "Outside, the wind pushed the rain against the windows and the old shutters rattled.",
    "At last the youngest daughter broke the seal and read the first line aloud.",
    "Her voice shook, but she kept reading, one careful word after another.",
    "The letter spoke of a ship, a storm, and a promise made many years before.",
    "When she reached the end, the room was silent except for the ticking clock.",
    "Then her grandfather stood, took his coat from the hook, and walked to the door.",
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  ov::TempDir dir("audio-bench");

  // Takes as the speech workers write them: 16-bit mono at 24000 Hz.
  std::vector<std::string> takes;
  double takeSeconds = 0;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    const auto raw = dir.path() / ("raw" + std::to_string(i) + ".wav");
    const auto take = dir.path() / ("take" + std::to_string(i) + ".wav");
    const std::string cmd = "espeak-ng -w '" + raw.string() + "' \"" + kLines[i] + "\"";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "espeak-ng failed\n");
      return 1;
    }
    const ov::Samples s = ov::AudioIO::read(raw, 24000);
    ov::AudioIO::writeWAV(s, 24000, take, 16);
    takes.push_back(take.string());
    takeSeconds += double(s.size()) / 24000;
  }
  takeSeconds /= double(takes.size());

  // Beds: a minute of music-like tones and of noise.
  const auto music = dir.path() / "music.wav", amb = dir.path() / "amb.wav";
  {
    ov::Samples m(size_t(60 * 44100)), a(size_t(60 * 44100));
    uint32_t seed = 1;
    for (size_t i = 0; i < m.size(); ++i) {
      const double t = double(i) / 44100;
      m[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 277.2 * t));
      seed = seed * 1664525u + 1013904223u;
      a[i] = float(seed >> 8) / float(1 << 24) - 0.5f;
    }
    ov::AudioIO::writeWAV(m, 44100, music, 16);
    ov::AudioIO::writeWAV(a, 44100, amb, 16);
  }

  ov::Json items = ov::Json::array();
  const size_t count = size_t(minutes * 60 / (takeSeconds + 0.4));
  for (size_t i = 0; i < count; ++i) {
    ov::Json item = {{"path", takes[i % takes.size()]}, {"gapMs", 400}};
    if (i % 3 == 1) item["rate"] = 1.08;
    if (i % 4 == 2) item["tidy"] = true;
    items.push_back(item);
  }
  ov::Json job = {{"tone", {{"warmth", 0.3}, {"clarity", 0.2}, {"room", 0.2}}},
                  {"music", {{"path", music.string()}}},
                  {"ambience", {{"path", amb.string()}}}};
  job["chapters"] = ov::Json::array({ov::Json{{"title", "Bench"}, {"items", items}}});

  auto t0 = clock_type::now();
  const auto [settings, chapters] = ov::Studio::parse(job);
  const std::optional<ov::Samples> bed = ov::AudioIO::read(*settings.musicPath, 44100);
  const ov::Studio::Marked chapter = ov::Studio::chapterAudioMarked(chapters[0], settings, bed);
  const double ours = secondsSince(t0);
  const double audioSeconds = double(chapter.samples.size()) / 44100;

  // The same hour, plain (takes read and laid out with their gaps), through ffmpeg.
  ov::Samples plain;
  for (size_t i = 0; i < count; ++i) {
    const ov::Samples s = ov::AudioIO::read(takes[i % takes.size()], 44100);
    plain.insert(plain.end(), s.begin(), s.end());
    plain.resize(plain.size() + 17640, 0.0f);
  }
  const auto plainWav = dir.path() / "plain.wav";
  ov::AudioIO::writeWAV(plain, 44100, plainWav, 16);
  const std::string ffmpeg = "ffmpeg -v error -nostdin -i '" + plainWav.string() +
                             "' -af loudnorm=I=-19:TP=-3,alimiter=limit=0.7079 -ar 44100 -f null -";
  t0 = clock_type::now();
  if (std::system(ffmpeg.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  const double theirs = secondsSince(t0);

  std::printf("chapter: %zu takes, %.1f min of audio, %.2f LUFS, peak ceiling -3 dBFS\n", count,
              audioSeconds / 60, ov::DSP::loudness(chapter.samples, 44100));
  // A fingerprint of the assembled samples: faster assembly must not change one bit of it.
  uint64_t fnv = 1469598103934665603ull;
  for (float v : chapter.samples) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int b = 0; b < 4; ++b) fnv = (fnv ^ ((bits >> (8 * b)) & 0xff)) * 1099511628211ull;
  }
  std::printf("samples fingerprint:        %016llx\n", static_cast<unsigned long long>(fnv));
  std::printf("studio assembly:            %8.2f s  (%.0fx real time)\n", ours, audioSeconds / ours);
  std::printf("ffmpeg loudnorm + alimiter: %8.2f s  (%.0fx real time)\n", theirs, double(plain.size()) / 44100 / theirs);
  std::printf("ratio studio / ffmpeg:      %8.2f\n", ours / theirs);
  return 0;
}
