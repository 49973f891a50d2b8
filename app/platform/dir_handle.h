#pragma once
// A folder held open, and everything inside it reached through that descriptor: a name
// checked is the entry then used, even when another process renames folders or plants links
// meanwhile. Entries below are opened without following links (O_NOFOLLOW), so a link in a
// folder's place is refused rather than followed out of it.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// A name that stays in its folder: not empty, ".", "..", and holding neither "/" nor NUL.
bool isPlainName(std::string_view name);

// True when text holds a NUL: the system would read the path only up to it.
bool hasNul(std::string_view text);

class DirHandle {
 public:
  DirHandle() = default;
  ~DirHandle();
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  // A folder by its path, links on the way followed (the library's root may be a link to
  // another disk). Throws std::system_error.
  static DirHandle open(const std::filesystem::path& folder);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Where the folder was when it was opened: for messages, never to reach it again.
  const std::filesystem::path& path() const { return path_; }
  // The folder as any process of this user may name it while this one holds it open: a path
  // through /proc that leads to this folder whatever its name is now.
  std::string heldPath() const;
  // Device and inode of the folder.
  struct stat identity() const;

  // The folder named name in this one, never through a link; create makes it when missing.
  // Throws std::system_error (ELOOP or ENOTDIR for a link or a file in its place, EINVAL for
  // a name that is not plain).
  DirHandle sub(const std::string& name, bool create = false) const;
  // The same, none on failure; made tells whether this call made the folder.
  std::optional<DirHandle> trySub(const std::string& name, bool create = false, bool* made = nullptr) const;

  // The entry itself (a link is not followed); none when there is no such entry.
  std::optional<struct stat> stat(const std::string& name) const;
  // The names of the entries ("." and ".." left out); empty when the folder cannot be read.
  std::vector<std::string> names() const;

  // Opens a regular file for reading, never through a link and without waiting on a FIFO:
  // the descriptor, which the caller closes. Throws std::system_error: the open's error
  // (ELOOP for a link), EINVAL for anything but a regular file.
  int openFile(const std::string& name) const;
  // The whole file, as readRegularFile reads it (EFBIG past maxBytes).
  std::string readFile(const std::string& name, std::uintmax_t maxBytes) const;
  // Writes data to a temporary in this folder, flushes it and renames it over name.
  // Throws std::system_error; name is then untouched and no temporary is left.
  void writeFile(const std::string& name, std::string_view data) const;
  // Copies the regular file open as from (read from its start) to name, atomically. With
  // replace false an entry already named so stays and the copy fails with EEXIST.
  void copyFile(int from, const std::string& name, bool replace) const;
  // Removes the entry (a file or link, never a folder); false when it could not.
  bool remove(const std::string& name) const;
  // Removes an empty folder in this one.
  bool removeFolder(const std::string& name) const;

 private:
  DirHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Renames the entry from in the folder open as fromDir to the name to in toDir, only where
// nothing has that name, then flushes both folders. Where the file system refuses
// RENAME_NOREPLACE (EINVAL or ENOSYS: some network file systems), a file is linked under the
// new name and then unlinked, and a folder (or a file where links are refused too) is renamed
// once the name is checked free. 0, or the error (EEXIST when the name is taken).
int moveWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to);

namespace seams {
// Stands in for renameat2 while set (nullptr: the system's), to meet a file system that
// refuses some of its flags.
using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
void setRenameat2(Renameat2 fn);
}  // namespace seams

}  // namespace ov
