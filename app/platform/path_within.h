#pragma once
// Whether a path lies inside a folder. within() compares the text only (the path already made
// absolute and normal), so "/books-old" is not inside "/books"; reachedWithoutLinks looks at
// the disk, so that a link planted inside the library cannot lead a read or a write out of it.
#include <filesystem>
#include <string>

namespace ov {

inline bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  // The system reads a path only up to a NUL: such a path names some other file.
  if (s.find('\0') != std::string::npos) return false;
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

}  // namespace ov
