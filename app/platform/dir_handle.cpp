/*
 * Works on files and folders through an open folder descriptor and one plain name at a time, so
 * that a path is not resolved again between a check and its use. Writes and copies fill a
 * HeldTemporary in the target folder, flush it and rename it into place; an exception on the way
 * lets its destructor remove it. Methods that throw pass the errno value on through fail, while
 * the others return an empty result, false or the error number.
 */
#include "dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "files.h"

namespace ov {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor on every way out, including the exceptions thrown while reading.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take fewer bytes than offered: if 65536 of 100000 are taken, the loop offers the
// other 34464 next.
void writeAll(int fd, const char* p, size_t left, const std::string& what) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + what);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::atomic<seams::Renameat2> renameStandIn{nullptr};

int renameat2Call(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (const seams::Renameat2 fn = renameStandIn.load()) return fn(fromDir, from, toDir, to, flags);
  return ::renameat2(fromDir, from, toDir, to, flags);
}

// The rename of the fallback, once the name was found free: a folder renamed over an empty
// folder made in the moment between would replace it, nothing else.
int renameIfFree(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // AT_SYMLINK_NOFOLLOW makes a link that leads nowhere count as a taken name too.
  struct stat st {};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // Only ENOENT proves the name free; after any other error nothing is renamed.
  if (errno != ENOENT) return errno;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

// Returns 0 or an errno value and does not throw for a failed call. Folders go straight to the
// checked rename because they cannot be hard linked.
int moveWhereNoReplaceIsRefused(int fromDir, const std::string& from, int toDir, const std::string& to) {
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return renameIfFree(fromDir, from, toDir, to);
  // A link fails where the name is taken: nothing is ever replaced.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
    const int err = errno;
    // These errors say that no link can be made here, not that the name is taken. EEXIST is not
    // among them and goes back to the caller.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)
      return renameIfFree(fromDir, from, toDir, to);
    return err;
  }
  // Until this succeeds the file has both names, so a stop in between leaves two names but loses
  // no data.
  if (::unlinkat(fromDir, from.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(toDir, to.c_str(), 0);  // the move did not happen: one name only, the old one
    return err;
  }
  return 0;
}

}  // namespace

int moveWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to) {
  int err = renameat2Call(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  // Only a refusal of the flag leads to the fallback; EEXIST from the first attempt is already the
  // answer.
  if (err == EINVAL || err == ENOSYS) err = moveWhereNoReplaceIsRefused(fromDir, from, toDir, to);
  if (err) return err;
  syncFolder(toDir);
  // Compares descriptor numbers, so a rename within one handle's folder flushes it once.
  if (fromDir != toDir) syncFolder(fromDir);
  return 0;
}

void seams::setRenameat2(Renameat2 fn) { renameStandIn = fn; }

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool isPlainName(std::string_view name) {
  // "..", "a/b" and an empty name fail, while "..a" passes: only the exact dot names are special.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !hasNul(name);
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that has moved here.
DirHandle::DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  // The descriptor held before goes to other and is closed when other is destroyed. Moving a
  // handle onto itself changes nothing.
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  return *this;
}

DirHandle DirHandle::open(const std::filesystem::path& folder) {
  if (hasNul(folder.native())) fail(EINVAL, "a path holding NUL");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open " + folder.string());
  return DirHandle(fd, folder);
}

// Uses the process number rather than /proc/self, which in another process would mean that
// process's own descriptors.
std::string DirHandle::heldPath() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

struct stat DirHandle::identity() const {
  struct stat st {};
  ::fstat(fd_, &st);
  return st;
}

DirHandle DirHandle::sub(const std::string& name, bool create) const {
  if (!isPlainName(name)) fail(EINVAL, "not a plain name");
  if (create) {
    // EEXIST is accepted whatever the entry is, since the open below refuses anything but a real
    // folder. Two callers making the same folder at once thus both succeed.
    if (::mkdirat(fd_, name.c_str(), 0755) == 0)
      syncFolder(fd_);  // a new book's folder outlasts a power cut as its files do
    else if (errno != EEXIST)
      fail(errno, "cannot make " + name);
  }
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open " + (path_ / name).string());
  return DirHandle(fd, path_ / name);
}

std::optional<DirHandle> DirHandle::trySub(const std::string& name, bool create, bool* made) const {
  if (made) *made = false;
  if (!isPlainName(name)) return std::nullopt;
  if (create) {
    if (::mkdirat(fd_, name.c_str(), 0755) == 0) {
      syncFolder(fd_);
      // Set before the folder is opened, so made can be true even when the result is none.
      if (made) *made = true;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirHandle(fd, path_ / name);
}

std::optional<struct stat> DirHandle::stat(const std::string& name) const {
  struct stat st {};
  if (!isPlainName(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::vector<std::string> DirHandle::names() const {
  std::vector<std::string> out;
  // A second descriptor of the same folder: closedir closes it, never this handle's own.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // On success the stream owns fd and closedir closes it; only a failure leaves it to be closed by
  // hand. Since "." was opened afresh rather than duplicated, each listing has its own reading
  // position and starts at the first entry.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dir);
  return out;
}

int DirHandle::openFile(const std::string& name) const {
  if (!isPlainName(name)) fail(EINVAL, "not a plain name");
  const std::string what = (path_ / name).string();
  // O_NONBLOCK lets the open of a FIFO return at once and is taken off again after the type check.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot read " + what);
  struct stat st {};
  // The type is asked of the open descriptor, so the file checked is the very one returned.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    fail(err, "not a regular file: " + what);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string DirHandle::readFile(const std::string& name, std::uintmax_t maxBytes) const {
  Fd file{openFile(name)};
  const std::string tooLarge = "too large to read (over " + std::to_string(maxBytes) + " bytes): " + name;
  struct stat st {};
  ::fstat(file.fd, &st);
  // Refuses a large file before memory is reserved for it. The loop checks again because the file
  // may grow while it is read.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) fail(EFBIG, tooLarge);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read " + name);
    if (n == 0) break;
    // data never exceeds maxBytes, so the subtraction cannot wrap. With maxBytes 100000 and 65536
    // bytes read, a next chunk of up to 34464 passes.
    if (static_cast<std::uintmax_t>(n) > maxBytes - data.size()) fail(EFBIG, tooLarge);
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// A temporary being written in a held folder: removed unless committed.
class HeldTemporary {
 public:
  HeldTemporary(const DirHandle& dir, const std::string& name) : dir_(dir), name_(name), temp_(temporaryName(name)) {
    // O_EXCL refuses an entry already there instead of writing into it. If this throws, the
    // destructor does not run, so that entry is not removed either.
    fd_ = ::openat(dir.fd(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(errno, "cannot create " + (dir.path() / temp_).string());
  }
  ~HeldTemporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlinkat(dir_.fd(), temp_.c_str(), 0);
  }
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;

  int fd() const { return fd_; }
  std::string what() const { return (dir_.path() / name_).string(); }

  // Flushed, closed and renamed over name (or, without replace, put there only if free).
  void commit(bool replace) {
    // The descriptor is closed whatever fsync says: a full disk must not leak it.
    const int synced = ::fsync(fd_) == 0 ? 0 : errno;
    const int closed = ::close(fd_) == 0 ? 0 : errno;
    // Cleared even after a failed close, so the destructor cannot close a number that may by then
    // belong to another file.
    fd_ = -1;
    if (synced || closed) fail(synced ? synced : closed, "cannot write " + what());
    // The data is flushed before the rename, so after a power cut the name does not lead to a
    // half-written file.
    if (replace) {
      if (::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str()) != 0)
        fail(errno, "cannot move into place " + what());
      // The new name is an entry of the folder and needs its own flush; moveWithoutReplacing does
      // this itself in the other branch.
      syncFolder(dir_.fd());
    } else if (const int err = moveWithoutReplacing(dir_.fd(), temp_, dir_.fd(), name_)) {
      fail(err, "cannot move into place " + what());
    }
    // Reached only once the temporary's name is gone; on an earlier exception the destructor still
    // removes it.
    committed_ = true;
  }

 private:
  // A reference, so the handle must outlive the temporary.
  const DirHandle& dir_;
  std::string name_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

void DirHandle::writeFile(const std::string& name, std::string_view data) const {
  if (!isPlainName(name)) fail(EINVAL, "not a plain name");
  HeldTemporary temp(*this, name);
  writeAll(temp.fd(), data.data(), data.size(), temp.what());
  temp.commit(true);
}

void DirHandle::copyFile(int from, const std::string& name, bool replace) const {
  if (!isPlainName(name)) fail(EINVAL, "not a plain name");
  // Moves the caller's own reading position. A descriptor that cannot seek, such as a pipe, fails
  // here before a temporary exists.
  if (::lseek(from, 0, SEEK_SET) < 0) fail(errno, "cannot read the file to copy");
  HeldTemporary temp(*this, name);
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read the file to copy");
    if (n == 0) break;
    writeAll(temp.fd(), buffer, static_cast<size_t>(n), temp.what());
  }
  temp.commit(replace);
}

bool DirHandle::remove(const std::string& name) const {
  return isPlainName(name) && ::unlinkat(fd_, name.c_str(), 0) == 0;
}

// AT_REMOVEDIR makes the system refuse a folder that still has entries, so nothing inside is lost.
bool DirHandle::removeFolder(const std::string& name) const {
  return isPlainName(name) && ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace ov
