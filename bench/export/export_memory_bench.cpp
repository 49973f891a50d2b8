// Peak memory of a whole-book export against the book's length: the studio's export job
// (chapters assembled one by one and handed to the writer) for a 1-hour and a 3-hour book,
// each in a child process of its own, beside the same books gathered into one buffer first
// and written whole, as the export used to. Prints each peak resident size and the ratio of
// the 3-hour peak to the 1-hour peak (1.0 means independent of the length).
//
//   bench_export_memory [format=m4b] [short hours=1] [long hours=3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/audio_io.h"
#include "audio/encode.h"
#include "audio/studio.h"
#include "platform/files.h"
#include "platform/main_queue.h"

namespace {

using namespace std::chrono_literals;

// A few distinct takes, 16-bit at 24000 Hz as the speech workers write them.
std::vector<std::string> makeTakes(const std::filesystem::path& dir) {
  std::vector<std::string> takes;
  for (int k = 0; k < 6; ++k) {
    ov::Samples s(size_t(24000 * (3.0 + 0.4 * k)));
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = double(i) / 24000;
      s[i] = float((0.3 * std::sin(2 * M_PI * (110 + 15 * k) * t) + 0.1 * std::sin(2 * M_PI * 330 * t)) *
                   (0.5 + 0.5 * std::sin(2 * M_PI * 3.5 * t)));
    }
    const auto p = dir / ("take" + std::to_string(k) + ".wav");
    ov::AudioIO::writeWAV(s, 24000, p, 16);
    takes.push_back(p.string());
  }
  return takes;
}

// Chapters of 20 minutes each.
ov::Json book(const std::vector<std::string>& takes, double hours, const std::string& format) {
  ov::Json job = {{"format", format}, {"chapters", ov::Json::array()}};
  const int chapters = std::max(1, int(std::lround(hours * 3)));
  for (int c = 0; c < chapters; ++c) {
    ov::Json items = ov::Json::array();
    for (double t = 0; t < 20 * 60;) {
      const size_t k = items.size() % takes.size();
      items.push_back({{"path", takes[k]}, {"gapMs", 400}});
      t += 3.0 + 0.4 * double(k) + 0.4;
    }
    job["chapters"].push_back({{"title", "Chapter " + std::to_string(c + 1)}, {"items", items}});
  }
  return job;
}

// The export job, as the page starts it.
bool streamed(const ov::Json& job, const std::filesystem::path& out) {
  bool done = false, ok = false;
  ov::Studio::shared().onEvent = [&](const ov::Json& e) {
    const std::string state = e.value("state", "");
    if (state == "progress") return;
    done = true;
    ok = state == "done";
    if (!ok) std::fprintf(stderr, "export: %s\n", e.dump().c_str());
  };
  ov::Studio::shared().exportBook(job, out);
  ov::MainQueue::runUntil([&] { return done; }, 24h);
  return ok;
}

// The book gathered into one buffer and written whole.
bool whole(const ov::Json& job, const std::filesystem::path& out) {
  const auto [settings, chapters] = ov::Studio::parse(job);
  ov::Samples all;
  ov::Encode::Chapters marks;
  for (const auto& c : chapters) {
    const ov::Samples s = ov::Studio::chapterAudio(c, settings, std::nullopt);
    marks.emplace_back(c.title, double(all.size()) / 44100);
    all.insert(all.end(), s.begin(), s.end());
  }
  ov::Encode::aac(all, 44100, out, 96, marks, {});
  return true;
}

// Runs fn in a child and gives its peak resident size in MB and its time in seconds.
std::pair<double, double> measure(const std::function<bool()>& fn) {
  const auto t = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {NAN, NAN};
  return {double(use.ru_maxrss) / 1024, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string format = argc > 1 ? argv[1] : "m4b";
  const double shortHours = argc > 2 ? std::atof(argv[2]) : 1;
  const double longHours = argc > 3 ? std::atof(argv[3]) : 3;
  ov::TempDir dir("bench-export-memory");
  const auto takes = makeTakes(dir.path());

  std::printf("export to %s, chapters of 20 minutes\n", format.c_str());
  double peaks[2][2];
  const double hours[2] = {shortHours, longHours};
  for (int h = 0; h < 2; ++h) {
    const ov::Json job = book(takes, hours[h], format);
    const auto out = dir.path() / ("book." + format);
    const auto [rss, secs] = measure([&] { return streamed(job, out); });
    std::printf("  %4.1f h, export job (chapter by chapter): peak %8.0f MB  %7.1f s\n", hours[h], rss, secs);
    peaks[0][h] = rss;
    if (format == "m4b") {
      const auto [rss2, secs2] = measure([&] { return whole(job, dir.path() / "whole.m4b"); });
      std::printf("  %4.1f h, whole book in one buffer:         peak %8.0f MB  %7.1f s\n", hours[h], rss2, secs2);
      peaks[1][h] = rss2;
    }
  }
  std::printf("peak %.1f h / peak %.1f h: export job %.2f", longHours, shortHours, peaks[0][1] / peaks[0][0]);
  if (format == "m4b") std::printf(", whole buffer %.2f", peaks[1][1] / peaks[1][0]);
  std::printf("   (1.00: independent of the length)\n");
  return 0;
}
