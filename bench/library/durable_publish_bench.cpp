// What flushing the folder after each rename that publishes a file costs: 1,000 takes
// narrated (each a 3 s WAV the worker writes and flushes, then renamed into place, as the
// studio lands a take) and storing a book's document (a 1,000-line and a 40,000-line book),
// each without and with the folder's flush. Run it on the disk the library lives on: a tmpfs
// (/tmp on many systems) flushes nothing.
//
// usage: bench_library_durable_publish [folder]   (default: the current folder)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/dir_handle.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

double secondsOf(const std::function<void()>& work) {
  const auto t = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A temporary written and flushed, renamed over name, the folder flushed after or not.
void publish(int folder, const std::string& name, const std::string& data, bool syncTheFolder) {
  const std::string temp = ov::temporaryName(name);
  const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    std::perror("rename");
    std::exit(1);
  }
  if (syncTheFolder) ov::syncFolder(folder);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string bookText(size_t lines) {
  std::string out = R"({"version":1,"id":"b","title":"Bench","chapters":[{"id":"c1","lines":[)";
  for (size_t l = 0; l < lines; ++l) {
    if (l) out += ',';
    out += R"({"id":"l)" + std::to_string(l) + R"(","text":"It was a long night in the rain.","status":"done"})";
  }
  return out + "]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  ov::TempDir dir("durable-bench", base);
  const ov::DirHandle audio = ov::DirHandle::open(dir.path());
  std::printf("folder: %s\n", dir.path().c_str());

  const std::string take(44 + 2 * 24000 * 3, 'x');  // 3 s of 24 kHz 16-bit mono
  constexpr int kTakes = 1000;
  for (const bool sync : {false, true}) {
    const double s = secondsOf([&] {
      for (int i = 0; i < kTakes; ++i) publish(audio.fd(), "l" + std::to_string(i) + ".wav", take, sync);
    });
    std::printf("%d takes landed, folder %-10s %7.3f s  (%.2f ms a take)\n", kTakes,
                sync ? "flushed:" : "unflushed:", s, 1000 * s / kTakes);
  }

  // Saves without and with the folder's flush taken in turns, so a busy disk weighs on both
  // alike; the median of each.
  for (const size_t lines : {size_t(1000), size_t(40000)}) {
    const std::string text = bookText(lines);
    constexpr int kSaves = 41;
    std::vector<double> plain, flushed, store;
    for (int i = 0; i < kSaves; ++i) {
      plain.push_back(secondsOf([&] { publish(audio.fd(), "project.json", text, false); }));
      flushed.push_back(secondsOf([&] { publish(audio.fd(), "project.json", text, true); }));
      store.push_back(secondsOf([&] { audio.writeFile("project.json", text); }));
    }
    std::printf(
        "store a %5zu-line book (%4.1f MB): folder unflushed %6.2f ms, flushed %6.2f ms, the store's own write "
        "%6.2f ms (medians of %d)\n",
        lines, text.size() / 1e6, 1000 * median(plain), 1000 * median(flushed), 1000 * median(store), kSaves);
  }
  return 0;
}
