#pragma once
// File helpers shared by every library: atomic writes (never a partial file under the final
// name) and temporary folders named "ovab-" + purpose + "-" + UUID.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "temporary_name.h"

namespace ov {

namespace fs = std::filesystem;

// Writes data to a temporary file in path's folder, flushes it and renames it over path.
// Throws std::system_error on failure; path is then untouched and no temporary is left.
void atomicWrite(const fs::path& path, std::string_view data);

// For writers that produce the file themselves (an encoder, a zip writer): hands out a
// temporary path beside the target; commit() renames it into place, and an uncommitted
// temporary is removed on destruction.
class AtomicFile {
 public:
  explicit AtomicFile(fs::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const fs::path& tempPath() const { return temp_; }
  const fs::path& target() const { return target_; }
  // Flushes the temporary, renames it over the target and flushes the folder. Throws
  // std::system_error.
  void commit();

  // Removes the temporary of every AtomicFile not yet committed or destroyed, for a process
  // about to end with writers still at work (an export when the studio quits): their
  // temporaries would otherwise stay, hidden, in the user's folders. Returns how many went.
  static int removeUncommitted();

 private:
  friend void atomicWrite(const fs::path& path, std::string_view data);
  void moveIntoPlace();  // the temporary already flushed

  fs::path target_;
  fs::path temp_;
  bool committed_ = false;
};

// Flushes a folder's entries (fsync on the folder) after a rename into it, so a file reported
// stored keeps its name through a power cut. One call after every rename that publishes a file.
// False when the file system could not (the rename itself stands: nothing is undone).
bool syncFolder(int folderFd);
bool syncFolderOf(const fs::path& file);
// The same on a thread of its own, for a caller on the window's thread: a flush can wait on
// the disk for long. The flushes still queued when the process ends are done before it ends.
void syncFolderSoon(int folderFd);

// Flushes a file written by someone else (an encoder, a zip library) before it is given its
// name. Throws std::system_error when it cannot be (a full disk may say so only now).
void syncFile(const fs::path& file);

// An advisory lock (flock) on a file or folder, held for the object's lifetime. The kernel
// lets it go when the process ends, however it ends, so a lock that can be taken means its
// owner is gone. Holds nothing when the file system cannot lock.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(const fs::path& path);
  ~HeldLock();
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when a HeldLock of a live process (this one included) holds path; also true when that
// cannot be told (no such file, a file system without locks).
bool lockHeld(const fs::path& path);

// A folder "ovab-<purpose>-<UUID>" in the system temporary folder (or in parent), removed
// with everything in it when the object goes, and locked (HeldLock) while it lives.
class TempDir {
 public:
  explicit TempDir(std::string_view purpose, const fs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  HeldLock lock_;
};

// Whole file as bytes; throws std::system_error when it cannot be read or is no regular file
// (a FIFO, a device, a folder: EINVAL), without waiting on one.
std::string readFile(const fs::path& path);

}  // namespace ov
