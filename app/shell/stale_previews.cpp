/*
 * Clears old preview recordings in one pass over a folder, without entering subfolders; a folder
 * that cannot be opened counts as nothing removed.
 */
#include "stale_previews.h"

#include <system_error>

namespace ov::shell {

int removeStalePreviews(const std::filesystem::path& folder, std::filesystem::file_time_type launch) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  int removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename().string().rfind("listen-", 0) != 0 || p.extension() != ".wav") continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    auto when = fs::last_write_time(p, fileEc);
    // A file written at or after launch belongs to the present run and stays.
    if (fileEc || when >= launch) continue;
    if (fs::remove(p, fileEc)) ++removed;
  }
  return removed;
}

}  // namespace ov::shell
