#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "queues.h"
#include "regular_file.h"

namespace ov {

namespace {
[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

fs::path tempBeside(const fs::path& target) {
  // Unique per writer, so two writers of the same file never share a temporary.
  return target.parent_path() / temporaryName(target.filename().string());
}
}  // namespace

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
  file.moveIntoPlace();
}

bool syncFolder(int folderFd) {
  while (::fsync(folderFd) != 0)
    if (errno != EINTR) return false;
  return true;
}

void syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot write " + file.string());
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced) fail(synced, "cannot write " + file.string());
}

void syncFolderSoon(int folderFd) {
  static SerialQueue flushes("folder flushes");
  const int held = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;
  flushes.async([held] {
    syncFolder(held);
    ::close(held);
  });
}

bool syncFolderOf(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = syncFolder(fd);
  ::close(fd);
  return synced;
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
  // The writer (an encoder, a zip library) may have left its data in the page cache: flushed
  // before the name is given, so a power cut never leaves an empty file under it.
  syncFile(temp_);
  moveIntoPlace();
}

void AtomicFile::moveIntoPlace() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno, "cannot move into place " + target_.string());
  committed_ = true;
  forget(temp_);
  syncFolderOf(target_);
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
