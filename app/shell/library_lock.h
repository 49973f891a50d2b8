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

// Why the lock was not taken.
struct LockRefusal {
  bool inUse = false;              // another running studio holds it
  std::filesystem::path file;      // the lock file that could not be taken
  std::string reason;              // in words, when not in use
  bool removeIt = false;           // something other than a plain file stands where the lock file belongs
};

class LibraryLock {
 public:
  // Both locks, or none and the reason. Whatever keeps either lock from being taken (another
  // studio, a folder or link in its place, a file system that cannot lock) keeps the studio
  // off that library: running unlocked is how two studios come to store over each other.
  static std::optional<LibraryLock> take(LockRefusal& why);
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

// The title and body that tell the person why the studio does not start on this library, in
// the interface language.
struct RefusalText {
  std::string title, body;
};
RefusalText refusalText(const LockRefusal& why);

// Says why the studio does not start on this library, in the interface language: on the error
// output and in a message window, which returns once it is closed.
void tellLibraryRefused(const std::filesystem::path& settingsFile, const LockRefusal& why);

}  // namespace ov::shell
