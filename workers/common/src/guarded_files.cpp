#include "guarded_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "temporary_name.h"

namespace ovw {

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

int create_unique_temp(const std::string &final_path, std::string &tmp_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = ov::temporaryPath(final_path);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      tmp_path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool output_replaceable(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t k = ::write(fd, p, size);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    size -= size_t(k);
  }
  return true;
}

namespace {

// The folder a path names its file in.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes through an unnamed file in path's folder (O_TMPFILE), which gets a name only once it
// is written whole and flushed: a worker killed in the middle of the write (the studio stops
// one whose line was called off) leaves nothing behind. A name nothing holds yet (the file a
// request of the studio writes is its own) is given at once; an existing file is replaced by
// a rename from a new name of its own. -1: the folder's file system has no unnamed files (the
// caller writes a named temporary instead); else true or false with errno set.
int replace_through_unnamed(const std::string &path, const void *data, size_t size) {
  const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : 0;
  struct stat written {};
  bool ok = ::fstat(fd, &written) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  std::string tmp;
  if (ok && ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ok = errno == EEXIST;
    err = errno;
    for (int attempt = 0; ok && attempt < 16; ++attempt) {
      tmp = ov::temporaryPath(path);
      if (::linkat(AT_FDCWD, self, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      tmp.clear();
      ok = errno == EEXIST;
      err = errno;
    }
    if (ok && tmp.empty()) ok = false;
    // The name is only trusted while it still names the file this descriptor wrote.
    struct stat st {};
    if (ok && !(::lstat(tmp.c_str(), &st) == 0 && st.st_dev == written.st_dev && st.st_ino == written.st_ino)) {
      ok = false;
      err = EEXIST;
      tmp.clear();
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok && !tmp.empty()) ::unlink(tmp.c_str());
  }
  ::close(fd);
  errno = err;
  return ok ? 1 : 0;
}

}  // namespace

bool replace_file(const std::string &path, const void *data, size_t size) {
  if (!output_replaceable(path)) {
    errno = EEXIST;
    return false;
  }
  const int unnamed = replace_through_unnamed(path, data, size);
  if (unnamed >= 0) return unnamed == 1;
  std::string tmp;
  const int fd = create_unique_temp(path, tmp);
  if (fd < 0) return false;
  struct stat written {};
  bool ok = ::fstat(fd, &written) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The name is only trusted while it still names the file this descriptor wrote.
  const auto names_written = [&written](const std::string &name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && st.st_dev == written.st_dev && st.st_ino == written.st_ino;
  };
  if (ok && !names_written(tmp)) {
    ok = false;
    err = EEXIST;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (names_written(tmp)) ::unlink(tmp.c_str());
    errno = err;
  }
  return ok;
}

ReadOutcome read_regular_capped(const std::string &path, uint64_t max_bytes, std::string &out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::not_regular;
  }
  if (uint64_t(st.st_size) > max_bytes) {
    ::close(fd);
    return ReadOutcome::too_large;
  }
  // Only the size seen is read: a file that grows meanwhile cannot push the read past the cap.
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t k = ::read(fd, out.data() + got, out.size() - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return ReadOutcome::failed;
    }
    if (k == 0) break;
    got += size_t(k);
  }
  ::close(fd);
  out.resize(got);
  return ReadOutcome::ok;
}

}  // namespace ovw
