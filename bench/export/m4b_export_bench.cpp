// Writing a long book's M4B and MP3 against the ffmpeg command line encoding the same
// samples at the same bit rate, in the same run: the studio in stretches on every core, the
// studio in one pass, `ffmpeg -c:a aac` and `ffmpeg -c:a libmp3lame`. Prints the times and
// the ratios, and the machine's load when the run started (other work on the machine slows
// the parallel encode most).
//
//   bench_export_m4b [hours=10] [aac kbps=96] [mp3 kbps=192] [onepass=1] [formats=aac,mp3]
//
// MP3 is also timed against ffmpeg with LAME at the studio's own quality setting (2, where
// ffmpeg leaves LAME at its default of 3).
//
// The samples are made as they are handed over, so the bench itself holds no book.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/encode.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Speech-like material: a voiced tone under a syllable-rate envelope with breaths between
// phrases, from the sample's position, so every encoder sees the same samples. The voice
// and its envelope repeat every 6 seconds and come from a table made once, so that making
// the samples costs far less than encoding them (the studio's writer is timed with it).
void fill(ov::Samples& s, size_t start, double sr) {
  static const size_t period = size_t(6 * sr);
  static const std::pair<std::vector<float>, std::vector<float>> table = [sr] {
    std::vector<float> voice(period), envelope(period);
    for (size_t i = 0; i < period; ++i) {
      const double t = double(i) / sr;
      voice[i] = float(0.25 * std::sin(2 * M_PI * 140 * t) + 0.1 * std::sin(2 * M_PI * 280 * t));
      envelope[i] = float((0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t)) * (t < 5.2 ? 1.0 : 0.0));
    }
    return std::pair{voice, envelope};
  }();
  for (size_t k = 0; k < s.size(); ++k) {
    const size_t i = start + k;
    uint32_t seed = uint32_t(i) * 2654435761u + 12345u;
    seed ^= seed >> 15;
    const float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
    s[k] = (table.first[i % period] + 0.05f * noise) * table.second[i % period];
  }
}

// Hands the book over in 10-second pieces.
void feed(size_t total, double sr, const std::function<void(const ov::Samples&)>& take) {
  ov::Samples piece;
  for (size_t at = 0; at < total; at += piece.size()) {
    piece.resize(std::min<size_t>(size_t(10 * sr), total - at));
    fill(piece, at, sr);
    take(piece);
  }
}

double ffmpegCli(size_t total, double sr, const std::string& args, const std::filesystem::path& out) {
  const std::string cmd = "ffmpeg -v error -nostdin -y -f f32le -ar 44100 -ac 1 -i pipe:0 " + args + " '" +
                          out.string() + "'";
  const auto t = Clock::now();
  FILE* pipe = popen(cmd.c_str(), "w");
  if (!pipe) return NAN;
  feed(total, sr, [&](const ov::Samples& s) { std::fwrite(s.data(), sizeof(float), s.size(), pipe); });
  if (pclose(pipe) != 0) return NAN;
  return secondsSince(t);
}

double studio(size_t total, double sr, std::unique_ptr<ov::Encode::BookWriter> w, const ov::Encode::Chapters& ch) {
  const auto t = Clock::now();
  feed(total, sr, [&](const ov::Samples& s) { w->append(s.data(), s.size()); });
  w->finish(ch);
  return secondsSince(t);
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 10;
  const int aacKbps = argc > 2 ? std::atoi(argv[2]) : 96;
  const int mp3Kbps = argc > 3 ? std::atoi(argv[3]) : 192;
  const bool onePass = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  const std::string formats = argc > 5 ? argv[5] : "aac,mp3";
  const bool doAac = formats.find("aac") != std::string::npos, doMp3 = formats.find("mp3") != std::string::npos;
  const double sr = 44100;
  const size_t total = size_t(hours * 3600 * sr);
  ov::TempDir dir("bench-export");

  std::printf("book: %.2f h at %.0f Hz; AAC %d kbps, MP3 %d kbps; %u cores; load average %s\n", hours, sr, aacKbps,
              mp3Kbps, std::thread::hardware_concurrency(), load().c_str());

  ov::Encode::Chapters chapters;
  const size_t nChapters = std::max<size_t>(2, size_t(hours * 3));  // one every 20 minutes
  for (size_t i = 0; i < nChapters; ++i)
    chapters.emplace_back("Chapter " + std::to_string(i + 1), double(i) * hours * 3600 / double(nChapters));
  ov::Encode::Meta meta;
  meta.title = "Benchmark";
  meta.author = "Orvane";

  const auto row = [](const char* what, double s) { std::printf("  %-34s %9.2f s\n", what, s); };

  double aacPar = NAN, aacOne = NAN, aacCli = NAN;
  if (doAac) {
    std::printf("M4B / AAC\n");
    aacPar = studio(total, sr, ov::Encode::aacWriter(sr, dir.path() / "par.m4b", aacKbps, meta), chapters);
    row("studio, stretches on every core", aacPar);
    if (onePass) {
      aacOne = studio(total, sr, ov::Encode::aacWriter(sr, dir.path() / "one.m4b", aacKbps, meta, {1, 40}), chapters);
      row("studio, one pass", aacOne);
    }
    aacCli = ffmpegCli(total, sr, "-c:a aac -b:a " + std::to_string(aacKbps) + "k -f ipod", dir.path() / "cli.m4a");
    row("ffmpeg -c:a aac", aacCli);
  }

  double mp3Par = NAN, mp3One = NAN, mp3Cli = NAN, mp3CliQ2 = NAN;
  if (doMp3) {
    std::printf("MP3 / LAME\n");
    mp3Par = studio(total, sr, ov::Encode::mp3Writer(sr, dir.path() / "par.mp3", mp3Kbps, meta, 0), {});
    row("studio, stretches on every core", mp3Par);
    if (onePass) {
      mp3One = studio(total, sr, ov::Encode::mp3Writer(sr, dir.path() / "one.mp3", mp3Kbps, meta, 0, {1, 40}), {});
      row("studio, one pass", mp3One);
    }
    const std::string rate = " -b:a " + std::to_string(mp3Kbps) + "k";
    mp3Cli = ffmpegCli(total, sr, "-c:a libmp3lame" + rate, dir.path() / "cli.mp3");
    row("ffmpeg -c:a libmp3lame", mp3Cli);
    mp3CliQ2 = ffmpegCli(total, sr, "-c:a libmp3lame -compression_level 2" + rate, dir.path() / "cli2.mp3");
    row("ffmpeg ... -compression_level 2", mp3CliQ2);
  }

  std::printf("ratios (studio in stretches / ffmpeg): AAC %.3f, MP3 %.3f   (goal <= 0.25)\n", aacPar / aacCli,
              mp3Par / mp3Cli);
  std::printf("ratio MP3 against ffmpeg at LAME quality 2:   %.3f\n", mp3Par / mp3CliQ2);
  if (onePass)
    std::printf("ratios (studio one pass / ffmpeg):     AAC %.3f, MP3 %.3f\n", aacOne / aacCli, mp3One / mp3Cli);
  std::printf("load average at the end %s\n", load().c_str());
  return 0;
}
