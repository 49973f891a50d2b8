// A book with many narrated takes saved as a project file and opened again, timed against
// `zip -q -r -1` and `unzip -q` on the same folder, with the studio's peak memory: the
// archive is streamed, so memory stays flat however large the book.
//
// usage: bench_library_project [megabytes of takes]   (default 200; 1024 for a 1 GB book;
//        needs zip and unzip on PATH)
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "library/project.h"
#include "library/store.h"
#include "platform/files.h"

namespace {

long peakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// One second of 16-bit mono speech-like sound at 24000 Hz per 48000 bytes: tones and noise,
// so the archive has real work to do.
void writeTake(const std::filesystem::path& file, size_t bytes, std::mt19937& rng) {
  std::ofstream out(file, std::ios::binary);
  std::normal_distribution<double> noise(0, 900);
  std::vector<int16_t> block(24000);
  double phase = 0;
  for (size_t written = 0; written < bytes; written += block.size() * 2) {
    for (auto& s : block) {
      phase += 2 * M_PI * 180 / 24000;
      s = static_cast<int16_t>(6000 * std::sin(phase) + 2500 * std::sin(3.1 * phase) + noise(rng));
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - written, block.size() * 2)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 200.0;
  ov::TempDir dir("project-bench", fs::current_path());
  ov::Store::setTest(dir.path() / "store");
  const fs::path book = ov::Store::bookDir("bench");
  {
    std::ofstream(book / "project.json") << R"({"id":"bench","title":"Bench","chapters":[]})";
    std::mt19937 rng(7);
    const size_t take = 1 << 20;
    const size_t count = static_cast<size_t>(megabytes * 1e6 / take) + 1;
    for (size_t i = 0; i < count; ++i) writeTake(book / "audio" / ("take-" + std::to_string(i) + ".wav"), take, rng);
    std::printf("project: %zu takes of 1 MiB\n", count);
  }
  const long before = peakRssMb();
  const fs::path file = dir.path() / "bench.ovab";
  const double save = ov::bench::bestSeconds(1, [&] { ov::Project::save("bench", {}, {}, file); });
  const long afterSave = peakRssMb();
  const double open = ov::bench::bestSeconds(1, [&] { ov::Project::open(file); });
  const long afterOpen = peakRssMb();

  const fs::path zipped = dir.path() / "tool.zip";
  const double zip = ov::bench::bestCommandSeconds(1, "cd '" + book.string() + "' && zip -q -r -1 '" +
                                                          zipped.string() + "' .");
  const double unzip = ov::bench::bestCommandSeconds(1, "unzip -q '" + zipped.string() + "' -d '" +
                                                            (dir.path() / "unzipped").string() + "'");
  std::printf("project: save %.3f s vs zip -q -r -1 %.3f s, ratio %.3f; open %.3f s vs unzip -q %.3f s, ratio %.3f "
              "(below 1 is faster)\n",
              save, zip, zip > 0 ? save / zip : 0.0, open, unzip, unzip > 0 ? open / unzip : 0.0);
  std::printf("project: peak memory %ld MB before, %ld MB after saving, %ld MB after opening %.0f MB of takes\n",
              before, afterSave, afterOpen, megabytes);
  std::printf("project: archive %.1f MB, zip's %.1f MB\n", fs::file_size(file) / 1e6,
              fs::exists(zipped) ? fs::file_size(zipped) / 1e6 : 0.0);
  ov::Store::setTest(std::nullopt);
  return 0;
}
