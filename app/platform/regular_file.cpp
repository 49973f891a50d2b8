/*
 * Opens, reads, compares and copies files while accepting only regular ones. Each public function
 * goes through OpenFile, which opens without waiting, checks the type on the descriptor and closes
 * it on leaving scope. The size taken there refuses oversized files early; reading and copying
 * also count the bytes that really arrive. A copy is written to an AtomicFile's temporary, so a
 * failure before the rename leaves the target as it was.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files.h"

namespace ov {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

bool hasNul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Owns one descriptor. It can be neither copied nor moved, so no second object closes the same
// number.
class OpenFile {
 public:
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(hasNul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    // A NUL would end the name the system reads: "good.txt\0/../secret.txt" is no file's name.
    if (hasNul(path)) fail(EINVAL, "a path holding NUL");
    if (fd_ < 0) fail(errno, "cannot read " + path.string());
    // A throw from a constructor runs no destructor: close here on every refusal.
    struct stat st {};
    // Asks the open descriptor, not the path: the file checked is the file read, even if the name
    // is given to another meanwhile.
    if (::fstat(fd_, &st) != 0) closeAndFail(errno, "cannot read " + path.string());
    // The open follows links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) closeAndFail(EINVAL, "not a regular file: " + path.string());
    size_ = static_cast<std::uintmax_t>(st.st_size);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  std::uintmax_t size() const { return size_; }

 private:
  // err is taken by value before close() runs, so the error reported is the one that caused the
  // refusal.
  [[noreturn]] void closeAndFail(int err, const std::string& what) {
    ::close(fd_);
    fail(err, what);
  }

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
    // Subtracts because data never exceeds maxBytes, so this cannot wrap, while a sum could near
    // the type's maximum. With a limit of 10 and 8 bytes held, a read of 2 is kept and one of 3
    // refused.
    if (static_cast<std::uintmax_t>(n) > maxBytes - data.size()) fail(EFBIG, tooLarge);
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void requireRegularFile(const std::filesystem::path& path) { OpenFile file(path); }

int openRegularFile(const std::filesystem::path& path) {
  OpenFile file(path);
  // The caller gets a duplicate, since file closes its own descriptor on return.
  int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(errno, "cannot read " + path.string());
  // Reads of a regular file never wait anyway; the flag is cleared for readers that expect it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

// Reads up to n bytes; fewer only at the end of the file.
ssize_t readFull(int fd, char* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buffer + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool sameRegularContent(const std::filesystem::path& a, const std::filesystem::path& b, std::uintmax_t maxBytes) {
  try {
    OpenFile x(a), y(b);
    if (x.size() != y.size() || x.size() > maxBytes) return false;
    static constexpr size_t kChunk = 1 << 16;
    std::string bx(kChunk, '\0'), by(kChunk, '\0');
    while (true) {
      // Filling both chunks keeps the two files in step: read() may return short counts, which
      // would make equal files look different.
      ssize_t nx = readFull(x.fd(), bx.data(), kChunk), ny = readFull(y.fd(), by.data(), kChunk);
      if (nx < 0 || ny < 0 || nx != ny) return false;
      // Both ended together after equal chunks; two empty files get here at once.
      if (nx == 0) return true;
      if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(nx)) != 0) return false;
    }
  } catch (const std::system_error&) {
    return false;
  }
}

void copyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t maxBytes) {
  OpenFile in(from);
  const std::string tooLarge = "too large to copy (over " + std::to_string(maxBytes) + " bytes): " + from.string();
  if (in.size() > maxBytes) fail(EFBIG, tooLarge);
  if (in.size() == 0) fail(EFBIG, "empty: " + from.string());
  AtomicFile out(to);
  // O_EXCL refuses a name that already exists, even as a link, so the bytes go only into a file
  // created here.
  int fd = ::open(out.tempPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "cannot write " + to.string());
  // Declared after out, so destroyed before it: on a throw the descriptor is closed first, then
  // the temporary is removed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::uintmax_t total = 0;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(in.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read " + from.string());
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    // Checked before the write, so a source that grows while being read never puts more than
    // maxBytes into the temporary.
    if (total > maxBytes) fail(EFBIG, tooLarge);
    // write() may take only part: of 65536 bytes with 40000 written, the next turn offers the
    // other 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail(errno, "cannot write " + to.string());
      done += w;
    }
  }
  if (::fsync(fd) != 0) fail(errno, "cannot write " + to.string());
  out.commit();
}

}  // namespace ov
