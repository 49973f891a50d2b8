#pragma once
// A small tmpfs mounted on a folder, to be filled up: the writers' paths for a full disk, met
// for real rather than faked. Mounting needs root (CAP_SYS_ADMIN); elsewhere mounted() is
// false and the test skips.
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace ov::test {

class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

  // Takes every free block with one file.
  void fill() {
    std::ofstream out(at_ / ".filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), std::streamsize(block.size()))) {
    }
  }
  // Gives the room back.
  void free() { std::filesystem::remove(at_ / ".filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace ov::test
