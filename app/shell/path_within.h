#pragma once
// Whether a path lies inside a folder. within() compares the text only (the path already made
// absolute and normal), so "/books-old" is not inside "/books"; the others look at the disk,
// so that a link planted inside the library cannot lead a read or a write out of it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::shell {

inline bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (s == r) return true;
  if (r == "/") return !s.empty() && s[0] == '/';
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

// True when path is root itself or root joined with plain names (no ".", "..", nor empty
// part) of which none is a link on disk: what is missing so far is no link either. The root
// may itself be a link (a library moved to another disk); nothing below it may.
inline bool reachedWithoutLinks(const std::filesystem::path& path, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  if (!within(path, root)) return false;
  if (path == root) return true;
  fs::path walked = root;
  for (const fs::path& part : path.lexically_relative(root)) {
    if (part.empty() || part == "." || part == "..") return false;
    walked /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(walked, ec);
    if (fs::is_symlink(st)) return false;
    if (ec || !fs::exists(st)) return true;  // nothing further on disk to follow
  }
  return true;
}

// The path with every link resolved, when that lies inside one of the roots (each resolved
// too); none otherwise.
inline std::optional<std::filesystem::path> resolvedWithin(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& roots) {
  namespace fs = std::filesystem;
  if (path.empty() || !path.is_absolute()) return std::nullopt;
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
