#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "regular_file.h"

namespace ov {

namespace {
[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

fs::path tempBeside(const fs::path& target) {
  // Unique per writer, so two writers of the same file never share a temporary.
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" + newUuid());
}
}  // namespace

void secureRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "getrandom");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string newUuid() {
  unsigned char b[16];
  secureRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

void atomicWrite(const fs::path& path, std::string_view data) {
  // A NUL would end the name the system reads: the file written would be another.
  if (path.native().find('\0') != std::string::npos) fail(EINVAL, "a path holding NUL");
  AtomicFile file(path);
  int fd = ::open(file.tempPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "cannot create " + file.tempPath().string());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, "cannot write " + file.tempPath().string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The descriptor is closed whatever fsync says: a full disk must not leak it.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) fail(synced ? synced : closed, "cannot write " + file.tempPath().string());
  file.commit();
}

namespace {
// The temporaries of the AtomicFiles alive now, for removeUncommitted().
std::mutex liveMutex;
std::multiset<fs::path>& liveTemporaries() {
  static auto* live = new std::multiset<fs::path>();  // never destroyed: writers may outlive exit
  return *live;
}
void forget(const fs::path& temp) {
  std::lock_guard lock(liveMutex);
  auto& live = liveTemporaries();
  if (auto it = live.find(temp); it != live.end()) live.erase(it);
}
}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)), temp_(tempBeside(target_)) {
  std::lock_guard lock(liveMutex);
  liveTemporaries().insert(temp_);
}

AtomicFile::~AtomicFile() {
  if (!committed_) {
    std::error_code ec;
    fs::remove(temp_, ec);
    forget(temp_);
  }
}

void AtomicFile::commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno, "cannot move into place " + target_.string());
  committed_ = true;
  forget(temp_);
}

int AtomicFile::removeUncommitted() {
  std::lock_guard lock(liveMutex);
  int removed = 0;
  for (const fs::path& temp : liveTemporaries()) {
    std::error_code ec;
    if (fs::remove(temp, ec)) ++removed;
  }
  return removed;
}

HeldLock::HeldLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

HeldLock::HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

bool lockHeld(const fs::path& path) {
  // A lock of this process's own is held through another open file, which flock tells apart.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

TempDir::TempDir(std::string_view purpose, const fs::path& parent) {
  fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  path_ = base / ("ovab-" + std::string(purpose) + "-" + newUuid());
  fs::create_directories(path_);
  lock_ = HeldLock(path_);
}

TempDir::~TempDir() {
  // Removed while still locked; the lock goes after it.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
  // Only a regular file, opened without waiting: a FIFO planted in the library (a book's
  // document, a voice's description) would otherwise hold its reader until someone writes.
  return readRegularFile(path, std::numeric_limits<std::uintmax_t>::max());
}

}  // namespace ov
