#pragma once
// Another process's hostile move, played by a thread: a folder and a link to another place
// trade names (RENAME_EXCHANGE) in a loop, so the name is a folder one moment and a link out of
// it the next. Bounded by a count and by seconds; stopped when the object goes.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace ov::test {

class SwappingFolder {
 public:
  // folder exists; a link named folder + ".swap" to elsewhere is made beside it.
  SwappingFolder(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)
      : folder_(folder), link_(folder.string() + ".swap") {
    std::filesystem::create_symlink(elsewhere, link_);
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (long i = 0; i < 5'000'000 && !stop_ && std::chrono::steady_clock::now() < end; ++i) {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~SwappingFolder() { stop(); }
  SwappingFolder(const SwappingFolder&) = delete;
  SwappingFolder& operator=(const SwappingFolder&) = delete;

  // Ends the loop with the folder back under its own name.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (std::filesystem::is_symlink(folder_))
      ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }
  long swaps() const { return swaps_; }

 private:
  std::filesystem::path folder_, link_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Every entry below a folder with its bytes (folders as "/"), to see that nothing changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string rel = std::filesystem::relative(e.path(), folder).string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::string bytes;
      if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
      }
      out[rel] = bytes;
    }
  }
  return out;
}

}  // namespace ov::test
