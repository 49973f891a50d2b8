/*
 * Decides which paths named by the page may be written, read or shown. Takes and previews are
 * checked first as text, then for links on disk; files outside the library are matched against
 * what noteSourceFile and noteExportTarget recorded. Those records start empty with the process
 * and only grow, so an outside file must be noted before mayImport or revealable accepts it. The
 * source sets share one mutex; the target list has none.
 */
#include "page_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "library/store.h"
#include "platform/dir_handle.h"
#include "path_within.h"
#include "studio_ops.h"

namespace ov::shell {

namespace fs = std::filesystem;

namespace {

// Hold this for every use of the two sets below, since their accessors return bare references.
std::mutex sourcesMutex;
// The files noted, by identity (device and inode): a name may lead elsewhere by the time it
// is used again. The names as given are kept only to tell a chosen file that went ("missing")
// from one never chosen.
std::set<std::pair<dev_t, ino_t>>& notedFiles() {
  static std::set<std::pair<dev_t, ino_t>> files;
  return files;
}
std::set<fs::path>& notedNames() {
  static std::set<fs::path> names;
  return names;
}

// Export targets of this run (main thread only).
std::vector<fs::path>& targets() {
  static std::vector<fs::path> list;
  return list;
}

// weakly_canonical accepts a missing tail, so a file that went, or a target not yet written, still
// resolves to a comparable name.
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
  // "/p/a/../b.wav" normalises to "/p/b.wav", differs from what was given and is turned away.
  if (path.empty() || p.lexically_normal() != p) return std::nullopt;
  const fs::path previews = Store::previews();
  if (p.parent_path() != previews || !isPlainFileName(p.filename().string())) return std::nullopt;
  if (!reachedWithoutLinks(p, Store::support())) return std::nullopt;
  return p;
}

void noteSourceFile(const fs::path& file) {
  if (hasNul(file.native())) return;
  struct stat st {};
  const bool there = ::stat(file.c_str(), &st) == 0;
  std::lock_guard lock(sourcesMutex);
  if (there) notedFiles().insert({st.st_dev, st.st_ino});
  // The name is kept even when stat failed, so wasNotedByName can still answer for it.
  if (auto r = resolved(file)) notedNames().insert(*r);
}

void noteSourceFile(const struct stat& opened) {
  std::lock_guard lock(sourcesMutex);
  notedFiles().insert({opened.st_dev, opened.st_ino});
}

bool isNotedSource(const struct stat& opened) {
  std::lock_guard lock(sourcesMutex);
  return notedFiles().count({opened.st_dev, opened.st_ino}) > 0;
}

bool isNotedSource(const fs::path& file) {
  struct stat st {};
  if (hasNul(file.native()) || ::stat(file.c_str(), &st) != 0) return false;
  // Called without the lock held: the overload takes it, and a std::mutex cannot be locked twice
  // by one thread.
  return isNotedSource(st);
}

bool wasNotedByName(const fs::path& file) {
  auto r = resolved(file);
  if (!r) return false;
  std::lock_guard lock(sourcesMutex);
  return notedNames().count(*r) > 0;
}

int openInLibrary(const fs::path& file) {
  if (file.empty() || !file.is_absolute() || hasNul(file.native())) return -1;
  const fs::path given = file.lexically_normal();
  for (const fs::path& root : libraryRoots()) {
    std::error_code ec;
    // Each root is tried as spelled and with links resolved, so a path given in either form
    // matches; a failed resolution yields an empty path, skipped below.
    for (const fs::path& r : {root, fs::weakly_canonical(root, ec)}) {
      if (r.empty() || given == r || !within(given, r)) continue;
      try {
        DirHandle dir = DirHandle::open(r);
        std::vector<std::string> parts;
        for (const fs::path& part : given.lexically_relative(r)) parts.push_back(part.string());
        // For "b1/audio/x.wav" this steps into b1, then audio, and x.wav is opened from that last
        // handle, not by its full path.
        for (size_t i = 0; i + 1 < parts.size(); ++i) dir = dir.sub(parts[i]);
        return dir.openFile(parts.back());
      } catch (const std::exception&) {
        // The first root that contains the path settles the answer; later ones are not tried.
        return -1;
      }
    }
  }
  return -1;
}

bool mayImport(const std::filesystem::path& file) {
  if (int fd = openInLibrary(file); fd >= 0) {
    ::close(fd);
    return true;
  }
  return isNotedSource(file);
}

const std::vector<fs::path>& exportTargets() { return targets(); }

void noteExportTarget(const fs::path& fileOrFolder) {
  auto r = resolved(fileOrFolder);
  if (!r) return;
  auto& list = targets();
  // Names are compared resolved, so two spellings of one target are listed once.
  if (std::find(list.begin(), list.end(), *r) == list.end()) list.push_back(std::move(*r));
}

std::optional<fs::path> revealable(const std::string& path) {
  std::vector<fs::path> roots = libraryRoots();
  roots.insert(roots.end(), targets().begin(), targets().end());
  return resolvedWithin(path, roots);
}

}  // namespace ov::shell
