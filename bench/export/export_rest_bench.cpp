// The studio's resident memory around an audiobook export, in this process as in the studio:
// at rest before, at its highest while the export runs, and at rest after it (a moment after
// its last event, as the window would be when the person looks again). The book is long and
// sounds as a real one does: its takes are files of their own, with a music bed and an
// ambience bed, through the studio's export job to an M4B (or the format given). Run twice,
// the second export shows whether what the first left held is taken up again or added to.
// After each, the heap's figures tell what is still in use from what the allocator keeps free.
//
// The allocator is set up as the studio sets it up (few arenas); "glibc" as the last argument
// leaves glibc's defaults, to compare.
//
//   bench_export_rest [minutes=43] [format=m4b] [exports=2] [allocator=studio|glibc]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "audio/audio_io.h"
#include "audio/studio.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/memory.h"

namespace {

using namespace std::chrono_literals;

// VmRSS of this process, in MiB.
double rssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

ov::Samples tone(double seconds, double rate, double hz, double wobble) {
  ov::Samples s(size_t(rate * seconds));
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / rate;
    s[i] = float((0.3 * std::sin(2 * M_PI * hz * t) + 0.1 * std::sin(2 * M_PI * 3 * hz * t)) *
                 (0.5 + 0.5 * std::sin(2 * M_PI * wobble * t)));
  }
  return s;
}

// A take a line, 16-bit at 24000 Hz as the speech workers write them, 2 to 6 seconds long.
std::vector<std::string> makeTakes(const std::filesystem::path& dir, double minutes, double gapSeconds) {
  std::vector<std::string> takes;
  double total = 0;
  for (int k = 0; total < minutes * 60; ++k) {
    const double seconds = 2.0 + 4.0 * std::fmod(k * 0.618, 1.0);
    const auto p = dir / ("take" + std::to_string(k) + ".wav");
    ov::AudioIO::writeWAV(tone(seconds, 24000, 100 + (k % 40) * 3, 3.5), 24000, p, 16);
    takes.push_back(p.string());
    total += seconds + gapSeconds;
  }
  return takes;
}

// Chapters of about 7 minutes.
ov::Json book(const std::vector<std::string>& takes, const std::filesystem::path& music,
              const std::filesystem::path& ambience, const std::string& format) {
  ov::Json job = {{"format", format},
                  {"kbps", 96},
                  {"chapters", ov::Json::array()},
                  {"music", {{"path", music.string()}, {"volumeDB", -24}}},
                  {"ambience", {{"path", ambience.string()}, {"volumeDB", -30}}},
                  {"meta", {{"title", "A Long Book"}, {"author", "A. Writer"}}}};
  const size_t perChapter = 110;
  for (size_t at = 0, c = 0; at < takes.size(); at += perChapter, ++c) {
    ov::Json items = ov::Json::array();
    for (size_t k = at; k < std::min(takes.size(), at + perChapter); ++k)
      items.push_back({{"path", takes[k]}, {"gapMs", 400}});
    job["chapters"].push_back({{"title", "Chapter " + std::to_string(c + 1)}, {"items", items}});
  }
  return job;
}

// The processor time this process has used (every thread's, user and system), in seconds, and
// the page faults it took: on a busy machine the export's own work, where its wall time is not.
std::pair<double, long> cpuAndFaults() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {secs(use.ru_utime) + secs(use.ru_stime), use.ru_minflt};
}

// How many arenas the allocator has made (one per thread that allocated while the others held
// theirs, up to its limit), from its own report.
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

struct Figures {
  double before = 0, peak = 0, after = 0, seconds = 0, cpu = 0;
  long faults = 0;
  bool ok = false;
};

// One export through the studio's job, its memory sampled every 20 ms while it runs.
Figures exportOnce(const ov::Json& job, const std::filesystem::path& out) {
  Figures f;
  f.before = rssMiB();
  std::atomic<bool> running{true};
  std::atomic<double> peak{f.before};
  std::thread sampler([&] {
    while (running) {
      const double now = rssMiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  bool done = false;
  ov::Studio::shared().onEvent = [&](const ov::Json& e) {
    const std::string state = e.value("state", "");
    if (e.value("event", "") != "export" || state == "progress") return;
    done = true;
    f.ok = state == "done";
    if (!f.ok) std::fprintf(stderr, "export: %s\n", e.dump().c_str());
  };
  const auto t = std::chrono::steady_clock::now();
  const auto [cpu0, faults0] = cpuAndFaults();
  ov::Studio::shared().exportBook(job, out);
  ov::MainQueue::runUntil([&] { return done; }, 24h);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  const auto [cpu1, faults1] = cpuAndFaults();
  f.cpu = cpu1 - cpu0;
  f.faults = faults1 - faults0;
  // What runs once the export ended (its memory handed back) is given its moment.
  const auto settle = std::chrono::steady_clock::now();
  ov::MainQueue::runUntil([&] { return std::chrono::steady_clock::now() - settle > 2s; }, 3s);
  running = false;
  sampler.join();
  f.peak = peak;
  f.after = rssMiB();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 43;
  const std::string format = argc > 2 ? argv[2] : "m4b";
  const int exports = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const bool studioAllocator = !(argc > 4 && std::string(argv[4]) == "glibc");
  if (studioAllocator) ov::useFewArenas();
  ov::TempDir dir("bench-export-rest");
  const auto takes = makeTakes(dir.path(), minutes, 0.4);
  const auto music = dir.path() / "music.wav";
  const auto ambience = dir.path() / "ambience.wav";
  ov::AudioIO::writeWAV(tone(180, 44100, 220, 0.2), 44100, music, 16);
  ov::AudioIO::writeWAV(tone(120, 44100, 80, 0.1), 44100, ambience, 16);
  const ov::Json job = book(takes, music, ambience, format);

  std::printf("export of a %.0f-minute book (%zu takes, music and ambience) to %s, %s allocator\n", minutes,
              takes.size(), format.c_str(), studioAllocator ? "the studio's" : "glibc's default");
  std::printf("  at rest before any export: %7.1f MiB\n", rssMiB());
  for (int i = 0; i < exports; ++i) {
    const Figures f = exportOnce(job, dir.path() / ("book." + format));
    if (!f.ok) return 1;
    std::printf(
        "  export %d: before %7.1f MiB  during (peak) %7.1f MiB  after %7.1f MiB  (%5.1f s, processor %5.1f s, "
        "%ld page faults)\n",
        i + 1, f.before, f.peak, f.after, f.seconds, f.cpu, f.faults);
    // Of the heap after it: what is still in use, and what is free but kept by the allocator.
    const struct mallinfo2 m = mallinfo2();
    std::printf("            heap in use %7.1f MiB, free but kept %7.1f MiB, mapped %7.1f MiB, %d arenas\n",
                double(m.uordblks + m.hblkhd) / 1048576, double(m.fordblks) / 1048576, double(m.hblkhd) / 1048576,
                arenas());
  }
  return 0;
}
