// An M4B export of a long book (AAC at 96 kbps with a chapter track and tags), timed against
// the ffmpeg command line encoding the same samples to AAC at the same bit rate.
//
// usage: bench_audio_m4b [hours]   (default 10; needs espeak-ng and ffmpeg on PATH; a 10-hour
// book holds about 6.4 GB of samples in memory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/audio_io.h"
#include "audio/encode.h"
#include "platform/files.h"

using clock_type = std::chrono::steady_clock;

namespace {

double secondsSince(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 10.0;
  ov::TempDir dir("m4b-bench");

  // Real speech, repeated with pauses to the book's length.
  const auto raw = dir.path() / "speech.wav";
  const std::string say = "espeak-ng -w '" + raw.string() +
                          "' \"The river ran quietly past the mill, and the miller's daughter counted the "
                          "boats as they drifted by in the grey light of the morning.\"";
  if (std::system(say.c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng failed\n");
    return 1;
  }
  ov::Samples line = ov::AudioIO::read(raw, 44100);
  line.resize(line.size() + 17640, 0.0f);
  const size_t total = size_t(hours * 3600 * 44100);
  ov::Samples book;
  book.reserve(total);
  while (book.size() < total) book.insert(book.end(), line.begin(), line.begin() + std::ptrdiff_t(std::min(line.size(), total - book.size())));

  ov::Encode::Chapters chapters;
  const int chapterCount = std::max(2, int(hours * 3));
  for (int i = 0; i < chapterCount; ++i)
    chapters.emplace_back("Chapter " + std::to_string(i + 1), double(i) * double(total) / 44100 / chapterCount);
  ov::Encode::Meta meta;
  meta.title = "The Mill";
  meta.author = "A. Writer";
  meta.narrator = "A Voice";
  meta.year = "2026";

  auto t0 = clock_type::now();
  ov::Encode::aac(book, 44100, dir.path() / "book.m4b", 96, chapters, meta);
  const double ours = secondsSince(t0);

  const std::string cmd = "ffmpeg -v error -nostdin -y -f f32le -ar 44100 -ac 1 -i pipe:0 -c:a aac -b:a 96k '" +
                          (dir.path() / "ffmpeg.m4a").string() + "'";
  t0 = clock_type::now();
  FILE* ff = popen(cmd.c_str(), "w");
  if (!ff) return 1;
  constexpr size_t kChunk = 1 << 20;
  for (size_t pos = 0; pos < book.size(); pos += kChunk)
    if (std::fwrite(book.data() + pos, sizeof(float), std::min(kChunk, book.size() - pos), ff) == 0) break;
  if (pclose(ff) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  const double theirs = secondsSince(t0);

  std::printf("book: %.1f h, %d chapters, AAC 96 kbps\n", hours, chapterCount);
  std::printf("Encode::aac (M4B):  %8.2f s  (%.0fx real time)\n", ours, hours * 3600 / ours);
  std::printf("ffmpeg -c:a aac:    %8.2f s  (%.0fx real time)\n", theirs, hours * 3600 / theirs);
  std::printf("ratio ours / ffmpeg: %7.2f\n", ours / theirs);
  return 0;
}
