#pragma once
// One running studio owns a library at a time. Two that cannot find each other over a
// session bus would otherwise work on the same books, and the one with the older view would
// store over, or clean away, what the other narrated. The lock is an flock on a file in the
// books folder and one in the support folder, held while the studio runs; the kernel lets it
// go however the process ends.
#include <filesystem>
#include <optional>
#include <string>

namespace ov::shell {

class LibraryLock {
 public:
  // Both locks, or none when another running studio holds either. A file system that cannot
  // lock at all does not keep the studio from starting.
  static std::optional<LibraryLock> take();
  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock();

  // The name of the lock file in each folder.
  static constexpr const char* kFileName = ".orvane-studio-running";

 private:
  LibraryLock() = default;
  int books_ = -1, support_ = -1;
};

// Says, in the interface language, that the library is in use by another studio: on the
// error output and in a message window, which returns once it is closed.
void tellLibraryInUse(const std::filesystem::path& settingsFile);

}  // namespace ov::shell
