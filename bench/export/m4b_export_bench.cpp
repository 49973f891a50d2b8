// M4B writing of a long book against the ffmpeg command line encoding the same samples to
// AAC at the same bit rate, in the same run. Prints both times and their ratio.
//
//   bench_export_m4b [hours=10] [kbps=96]
//
// The book is held in memory as the export holds it: 10 hours at 44100 Hz is 6.4 GB.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/encode.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Speech-like material: a voiced tone under a syllable-rate envelope with breaths between
// phrases, from a fixed seed so both encoders see the same samples.
void fill(ov::Samples& s, double sr) {
  uint32_t seed = 12345;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / sr;
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(seed >> 8) / double(1u << 24) - 0.5;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double phrase = std::fmod(t, 6.0) < 5.2 ? 1.0 : 0.0;
    const double voice = 0.25 * std::sin(2 * M_PI * 140 * t) + 0.1 * std::sin(2 * M_PI * 280 * t) + 0.05 * noise;
    s[i] = float(voice * syllable * phrase);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 10;
  const int kbps = argc > 2 ? std::atoi(argv[2]) : 96;
  const double sr = 44100;
  ov::TempDir dir("bench-export");

  std::printf("book: %.2f h at %.0f Hz, %d kbps\n", hours, sr, kbps);
  ov::Samples book(size_t(hours * 3600 * sr));
  fill(book, sr);

  ov::Encode::Chapters chapters;
  const size_t nChapters = std::max<size_t>(2, size_t(hours * 3));  // one every 20 minutes
  for (size_t i = 0; i < nChapters; ++i)
    chapters.emplace_back("Chapter " + std::to_string(i + 1), double(i) * hours * 3600 / double(nChapters));
  ov::Encode::Meta meta;
  meta.title = "Benchmark";
  meta.author = "Orvane";

  auto t = Clock::now();
  ov::Encode::aac(book, sr, dir.path() / "book.m4b", kbps, chapters, meta);
  const double ours = secondsSince(t);
  std::printf("Encode::aac           %8.2f s\n", ours);

  const std::string cmd = "ffmpeg -v error -y -f f32le -ar 44100 -ac 1 -i pipe:0 -c:a aac -b:a " +
                          std::to_string(kbps) + "k -f ipod '" + (dir.path() / "cli.m4a").string() + "'";
  t = Clock::now();
  FILE* pipe = popen(cmd.c_str(), "w");
  if (!pipe) return 1;
  const size_t chunk = 1 << 20;
  for (size_t p = 0; p < book.size(); p += chunk)
    std::fwrite(book.data() + p, sizeof(float), std::min(chunk, book.size() - p), pipe);
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  const double cli = secondsSince(t);
  std::printf("ffmpeg command line   %8.2f s\n", cli);
  std::printf("ratio (ours / ffmpeg) %8.3f\n", ours / cli);
  return 0;
}
