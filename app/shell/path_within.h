#pragma once
// Whether a path (already made absolute and normal) lies inside a folder: the same path, or
// below it at a separator, so "/books-old" is not inside "/books".
#include <filesystem>
#include <string>

namespace ov::shell {

inline bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (s == r) return true;
  if (r == "/") return !s.empty() && s[0] == '/';
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

}  // namespace ov::shell
