#include "take_folders.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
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

}  // namespace

std::optional<std::string> heldTakePath(const std::string& book, const std::string& file, bool create) {
  if (!isPlainFileName(file)) return std::nullopt;
  auto folder = Store::openBook(book, create);
  if (!folder) return std::nullopt;
  auto audio = folder->trySub("audio", create);
  if (!audio) return std::nullopt;
  if (auto st = audio->stat(file); st && S_ISLNK(st->st_mode)) return std::nullopt;
  const struct stat id = audio->identity();
  std::lock_guard lock(heldMutex);
  auto& held = heldFolders();
  auto it = held.find({id.st_dev, id.st_ino});
  if (it == held.end()) {
    if (held.size() >= kMaxHeldTakeFolders) return std::nullopt;
    it = held.emplace(std::make_pair(id.st_dev, id.st_ino), std::move(*audio)).first;
  }
  return it->second.heldPath() + "/" + file;
}

std::string shownTakePath(const std::string& path) {
  std::lock_guard lock(heldMutex);
  for (const auto& [id, folder] : heldFolders()) {
    const std::string prefix = folder.heldPath();
    if (path == prefix) return folder.path().string();
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')
      return folder.path().string() + path.substr(prefix.size());
  }
  return path;
}

}  // namespace ov::shell
