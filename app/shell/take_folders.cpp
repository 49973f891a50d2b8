/*
 * Keeps a table of opened "audio" folders, keyed by device and inode, and converts between real
 * paths and paths through an open descriptor. heldTakePath adds a folder on first use and gives
 * out a path, shownTakeText turns such paths back, and releaseUnusedTakeFolders drops the entries
 * that no text names any more. One mutex guards the table throughout.
 */
#include "take_folders.h"

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "library/store.h"
#include "platform/dir_handle.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {

std::mutex heldMutex;
// By the folder's identity: while it is held its inode cannot be given to another folder.
std::map<std::pair<dev_t, ino_t>, DirHandle>& heldFolders() {
  static auto* held = new std::map<std::pair<dev_t, ino_t>, DirHandle>();  // kept to the end
  return *held;
}

// Where text names the held folder prefix: the prefix followed by its end or by anything but
// a digit ("/proc/1/fd/4" is not in "/proc/1/fd/45").
size_t findHeld(const std::string& text, const std::string& prefix, size_t from) {
  for (size_t at = text.find(prefix, from); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t end = at + prefix.size();
    if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return at;
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> heldTakePath(const std::string& book, const std::string& file, bool create) {
  if (!isPlainFileName(file)) return std::nullopt;
  auto folder = Store::openBook(book, create);
  if (!folder) return std::nullopt;
  auto audio = folder->trySub("audio", create);
  if (!audio) return std::nullopt;
  // A take that does not exist yet passes; only a link under its name is refused.
  if (auto st = audio->stat(file); st && S_ISLNK(st->st_mode)) return std::nullopt;
  const struct stat id = audio->identity();
  std::lock_guard lock(heldMutex);
  auto& held = heldFolders();
  auto it = held.find({id.st_dev, id.st_ino});
  // If the folder is already held, the handle just opened is dropped and the path uses the earlier
  // descriptor.
  if (it == held.end()) it = held.emplace(std::make_pair(id.st_dev, id.st_ino), std::move(*audio)).first;
  return it->second.heldPath() + "/" + file;
}

std::string shownTakeText(const std::string& text) {
  if (text.find("/proc/") == std::string::npos) return text;
  std::lock_guard lock(heldMutex);
  std::string shown = text;
  for (const auto& [id, folder] : heldFolders()) {
    const std::string prefix = folder.heldPath();
    const std::string real = folder.path().string();
    // The search goes on after the inserted path, so its own text is never replaced again.
    for (size_t at = findHeld(shown, prefix, 0); at != std::string::npos;
         at = findHeld(shown, prefix, at + real.size())) {
      shown.replace(at, prefix.size(), real);
    }
  }
  return shown;
}

// inUse runs with heldMutex locked, so it must not call the other functions here, which would
// deadlock. With nothing held it is not called at all.
void releaseUnusedTakeFolders(const std::function<void(const std::function<void(const std::string&)>&)>& inUse) {
  std::lock_guard lock(heldMutex);
  auto& held = heldFolders();
  if (held.empty()) return;
  std::set<std::pair<dev_t, ino_t>> used;
  inUse([&](const std::string& text) {
    if (text.find("/proc/") == std::string::npos) return;
    for (const auto& [id, folder] : held)
      if (findHeld(text, folder.heldPath(), 0) != std::string::npos) used.insert(id);
  });
  for (auto it = held.begin(); it != held.end();) it = used.count(it->first) ? std::next(it) : held.erase(it);
}

std::size_t heldTakeFolderCount() {
  std::lock_guard lock(heldMutex);
  return heldFolders().size();
}

}  // namespace ov::shell
