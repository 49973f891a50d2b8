#include "store_trash.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace ov::Store {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoTrash = "The volume that holds this book has no Trash.";

// A folder of this user's own, not a link: a Trash made by someone else is not used.
bool ownFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool onDevice(const fs::path& p, dev_t dev) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_dev == dev;
}

// The Trash of the volume whose device is dev and whose entry's real path is real: the home
// Trash when it is on that volume, else the volume's own (".Trash/<uid>" in a shared ".Trash"
// with the sticky bit, else ".Trash-<uid>"), made as needed. top is the volume's top folder
// for the latter, empty for the home Trash.
std::optional<fs::path> trashFor(const fs::path& real, dev_t dev, fs::path& top) {
  const fs::path home = fs::path(g_get_user_data_dir()) / "Trash";
  std::error_code ec;
  fs::create_directories(home.parent_path(), ec);
  ::mkdir(home.c_str(), 0700);
  if (onDevice(home, dev)) {
    top.clear();
    return home;
  }
  top = real;
  while (top.has_relative_path() && onDevice(top.parent_path(), dev)) top = top.parent_path();
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  const fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    const fs::path mine = shared / uid;
    ::mkdir(mine.c_str(), 0700);
    if (ownFolder(mine) && onDevice(mine, dev)) return mine;
  }
  const fs::path own = top / (".Trash-" + uid);
  ::mkdir(own.c_str(), 0700);
  if (ownFolder(own) && onDevice(own, dev)) return own;
  return std::nullopt;
}

std::string trashInfo(const fs::path& original) {
  char* escaped = g_uri_escape_string(original.c_str(), "/", FALSE);
  const std::string path = escaped ? escaped : "";
  g_free(escaped);
  char date[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

bool writeAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Claims a free name in the Trash by making its ".trashinfo" (exclusively): the name, or none
// with the system's error in err.
std::optional<std::string> claimName(const DirHandle& files, const DirHandle& info, const std::string& name,
                                     const std::string& text, int& err) {
  err = EEXIST;
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const std::string infoName = candidate + ".trashinfo";
    const int fd = ::openat(info.fd(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      err = errno;
      return std::nullopt;
    }
    const bool written = writeAllTo(fd, text) && ::fsync(fd) == 0;
    err = written ? 0 : errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed) err = errno;
    if (!written || !closed || files.stat(candidate)) {
      ::unlinkat(info.fd(), infoName.c_str(), 0);
      if (!written || !closed) return std::nullopt;
      continue;
    }
    syncFolder(info.fd());
    return candidate;
  }
  return std::nullopt;
}

bool refuse(TrashRefusal& why, const char* reason, std::string detail) {
  why = {reason, std::move(detail)};
  return false;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool trashEntry(const DirHandle& from, const std::string& name, const struct stat& checked, TrashRefusal& why) {
  if (!isPlainName(name)) return refuse(why, "notABook", "This is not a book's folder.");
  std::error_code ec;
  const fs::path real = fs::read_symlink(from.heldPath(), ec);
  fs::path top;
  const std::optional<fs::path> trash = ec ? std::nullopt : trashFor(real, from.identity().st_dev, top);
  if (!trash) return refuse(why, "noTrash", kNoTrash);
  std::optional<DirHandle> files, info;
  try {
    DirHandle base = DirHandle::open(*trash);
    ::mkdirat(base.fd(), "files", 0700);
    ::mkdirat(base.fd(), "info", 0700);
    files = base.sub("files");
    info = base.sub("info");
  } catch (const std::system_error&) {
    return refuse(why, "noTrash", kNoTrash);
  }
  // The home Trash names where the entry was in full; a volume's Trash, from its top folder.
  const fs::path original = top.empty() ? real / name : (real / name).lexically_relative(top);
  int claimError = 0;
  const std::optional<std::string> inTrash = claimName(*files, *info, name, trashInfo(original), claimError);
  if (!inTrash) return refuse(why, "moveFailed", std::strerror(claimError));
  const std::string infoName = *inTrash + ".trashinfo";
  if (const int err = moveWithoutReplacing(from.fd(), name, files->fd(), *inTrash)) {
    ::unlinkat(info->fd(), infoName.c_str(), 0);
    if (err == EXDEV) return refuse(why, "noTrash", kNoTrash);
    return refuse(why, "moveFailed", std::strerror(err));
  }
  // The name may have been given to another entry between the caller's check and the rename:
  // that one goes back where it was, and the book is not reported gone.
  const std::optional<struct stat> moved = files->stat(*inTrash);
  if (moved && sameEntry(*moved, checked)) return true;
  if (moveWithoutReplacing(files->fd(), *inTrash, from.fd(), name) == 0) {
    ::unlinkat(info->fd(), infoName.c_str(), 0);
    return refuse(why, "changed", "The book's folder changed while it was moved to the Trash; nothing was moved.");
  }
  return refuse(why, "changed",
                "The book's folder changed while it was moved to the Trash; what took its place is in the Trash.");
}

}  // namespace ov::Store
