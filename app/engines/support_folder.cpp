/*
 * Gives the support folder, Store::support() unless a test has set an override, and guards the
 * override with a mutex so that threads may read and replace it.
 */
#include "engines/support_folder.h"

#include <mutex>

#include "library/store.h"

namespace ov::engines {

namespace {
std::mutex folderMutex;
std::optional<std::filesystem::path> override_;
}  // namespace

std::filesystem::path supportFolder() {
  {
    std::lock_guard lock(folderMutex);
    if (override_) return *override_;
  }
  return Store::support();
}

void setSupportFolderForTesting(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(folderMutex);
  override_ = std::move(folder);
}

}  // namespace ov::engines
