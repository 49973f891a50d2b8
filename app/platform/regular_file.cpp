#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ov {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class OpenFile {
 public:
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) fail(errno, "cannot read " + path.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno, "cannot read " + path.string());
    if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file: " + path.string());
    size_ = static_cast<std::uintmax_t>(st.st_size);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  std::uintmax_t size() const { return size_; }

 private:
  int fd_;
  std::uintmax_t size_ = 0;
};

}  // namespace

std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  OpenFile file(path);
  const std::string tooLarge = "too large to read (over " + std::to_string(maxBytes) + " bytes): " + path.string();
  if (file.size() > maxBytes) fail(EFBIG, tooLarge);
  // The size is a hint only: the file may grow or shrink while it is read.
  std::string data;
  data.reserve(static_cast<size_t>(file.size()));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read " + path.string());
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > maxBytes - data.size()) fail(EFBIG, tooLarge);
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void requireRegularFile(const std::filesystem::path& path) { OpenFile file(path); }

}  // namespace ov
