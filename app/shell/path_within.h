#pragma once
// Whether a path the page names lies inside the library's folders, links resolved; within()
// and reachedWithoutLinks come from the platform, where the library's store uses them too.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_within.h"

namespace ov::shell {

using ov::reachedWithoutLinks;
using ov::within;

// The path with every link resolved, when that lies inside one of the roots (each resolved
// too); none otherwise.
inline std::optional<std::filesystem::path> resolvedWithin(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& roots) {
  namespace fs = std::filesystem;
  if (path.empty() || !path.is_absolute() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  for (const fs::path& root : roots) {
    std::error_code rec;
    const fs::path r = fs::weakly_canonical(root, rec);
    if (!rec && within(resolved, r)) return resolved;
  }
  return std::nullopt;
}

}  // namespace ov::shell
