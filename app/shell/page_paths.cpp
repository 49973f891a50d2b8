#include "page_paths.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "library/store.h"
#include "path_within.h"
#include "studio_ops.h"

namespace ov::shell {

namespace fs = std::filesystem;

namespace {

std::mutex sourcesMutex;
std::set<fs::path>& notedSources() {
  static std::set<fs::path> files;
  return files;
}

// Export targets of this run (main thread only).
std::vector<fs::path>& targets() {
  static std::vector<fs::path> list;
  return list;
}

std::optional<fs::path> resolved(const fs::path& file) {
  std::error_code ec;
  if (file.empty() || !file.is_absolute()) return std::nullopt;
  fs::path r = fs::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  return r;
}

}  // namespace

std::vector<fs::path> libraryRoots() { return {Store::books(), Store::support()}; }

std::optional<fs::path> takeFile(const std::string& book, const std::string& file, bool create) {
  if (!isPlainFileName(file)) return std::nullopt;
  const fs::path books = Store::books();
  const fs::path take = Store::bookDir(book, false) / "audio" / file;
  if (!reachedWithoutLinks(take, books)) return std::nullopt;
  if (create) {
    Store::bookDir(book, true);
    // Made just now through the same names: still no link on the way.
    if (!reachedWithoutLinks(take, books)) return std::nullopt;
  }
  return take;
}

std::optional<fs::path> previewFile(const std::string& path) {
  const fs::path p(path);
  if (path.empty() || p.lexically_normal() != p) return std::nullopt;
  const fs::path previews = Store::previews();
  if (p.parent_path() != previews || !isPlainFileName(p.filename().string())) return std::nullopt;
  if (!reachedWithoutLinks(p, Store::support())) return std::nullopt;
  return p;
}

void noteSourceFile(const fs::path& file) {
  auto r = resolved(file);
  if (!r) return;
  std::lock_guard lock(sourcesMutex);
  notedSources().insert(*r);
}

bool isNotedSource(const fs::path& file) {
  auto r = resolved(file);
  if (!r) return false;
  std::lock_guard lock(sourcesMutex);
  return notedSources().count(*r) > 0;
}

bool mayImport(const fs::path& file) {
  return isNotedSource(file) || resolvedWithin(file, libraryRoots()).has_value();
}

const std::vector<fs::path>& exportTargets() { return targets(); }

void noteExportTarget(const fs::path& fileOrFolder) {
  auto r = resolved(fileOrFolder);
  if (!r) return;
  auto& list = targets();
  if (std::find(list.begin(), list.end(), *r) == list.end()) list.push_back(std::move(*r));
}

std::optional<fs::path> revealable(const std::string& path) {
  std::vector<fs::path> roots = libraryRoots();
  roots.insert(roots.end(), targets().begin(), targets().end());
  return resolvedWithin(path, roots);
}

}  // namespace ov::shell
