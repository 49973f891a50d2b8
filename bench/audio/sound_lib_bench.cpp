// The whole sound library generated from an empty cache (time and peak memory), against one
// chapter preview of the same length of audio: takes assembled with a music and an ambience
// bed from the library, levelled, limited and written as a 16-bit WAV.
//
// usage: bench_audio_sound_lib
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "audio/audio_io.h"
#include "audio/sound_lib.h"
#include "audio/studio.h"
#include "platform/files.h"

using clock_type = std::chrono::steady_clock;

namespace {

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  ov::TempDir dir("sound-bench");
  const std::filesystem::path root = dir.path();
  ov::SoundLib::setSupportFolder([root] { return root; });

  const long before = peakKiB();
  auto t0 = clock_type::now();
  double librarySeconds = 0;
  for (const std::string& name : ov::SoundLib::all) {
    const auto file = ov::SoundLib::path(name);
    if (!file) {
      std::fprintf(stderr, "%s could not be made\n", name.c_str());
      return 1;
    }
    librarySeconds += double((std::filesystem::file_size(*file) - 44) / 2) / ov::SoundLib::sr;
  }
  const double generation = secondsSince(t0);
  const long generationPeak = peakKiB();

  // A chapter as long as the whole library: 3 s takes (a voice-like tone at 24000 Hz, as the
  // speech workers write them) with 400 ms gaps.
  const auto take = root / "take.wav";
  {
    ov::Samples s(3 * 24000);
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = double(i) / 24000;
      s[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    ov::AudioIO::writeWAV(s, 24000, take, 16);
  }
  ov::Json items = ov::Json::array();
  for (double at = 0; at < librarySeconds; at += 3.4) items.push_back({{"path", take.string()}, {"gapMs", 400}});
  ov::Json job = {{"music", {{"path", ov::SoundLib::url("calm").string()}}},
                  {"ambience", {{"path", ov::SoundLib::url("rain").string()}}}};
  job["chapters"] = ov::Json::array({ov::Json{{"title", "Bench"}, {"items", items}}});

  t0 = clock_type::now();
  const auto [settings, chapters] = ov::Studio::parse(job);
  const std::optional<ov::Samples> bed = ov::AudioIO::read(*settings.musicPath, 44100);
  const ov::Samples chapter = ov::Studio::chapterAudio(chapters[0], settings, bed);
  ov::AudioIO::writeWAV(chapter, 44100, root / "listen-bench.wav", 16);
  const double preview = secondsSince(t0);

  std::printf("sound library: %zu sounds, %.1f min of audio\n", ov::SoundLib::all.size(), librarySeconds / 60);
  std::printf("generation from an empty cache: %8.2f s  peak memory %.0f MiB (%.0f MiB before)\n", generation,
              double(generationPeak) / 1024, double(before) / 1024);
  std::printf("chapter preview, %.1f min:       %8.2f s\n", double(chapter.size()) / 44100 / 60, preview);
  std::printf("ratio generation / preview:     %8.2f\n", generation / preview);
  return 0;
}
