#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "platform/dir_handle.h"
#include "platform/regular_file.h"
#include "platform/temporary_name.h"
#include "store.h"

namespace ov::Store {

namespace {

void note(const std::string& what) { std::fprintf(stderr, "orvane-studio: leftovers: %s\n", what.c_str()); }

const char* const kUuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

bool matches(const std::string& name, const std::regex& pattern) { return std::regex_match(name, pattern); }

// The time of the entry's last change, without following a link; nullopt when unknown.
std::optional<fs::file_time_type> changed(const fs::path& p) {
  std::error_code ec;
  auto when = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return when;
}

bool olderThan(const fs::path& p, fs::file_time_type limit) {
  auto when = changed(p);
  return when && *when < limit;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::vector<fs::path> entriesOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

int removeFile(const fs::path& p) {
  std::error_code ec;
  if (fs::remove(p, ec)) return 1;
  if (ec) note("cannot remove " + p.string() + ": " + ec.message());
  return 0;
}

// Temporaries (named as temporaryName names them: the studio's atomic writes, its requests'
// takes, the workers' own) in the folder held open (not below it), judged and removed through
// it: a folder swapped for a link meanwhile leads no removal elsewhere.
int sweepTemporaries(const DirHandle& dir, fs::file_time_type limit) {
  int removed = 0;
  for (const std::string& name : dir.names()) {
    if (!isTemporaryName(name)) continue;
    auto st = dir.stat(name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    const auto changedAt = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec))));
    if (changedAt >= limit) continue;
    if (dir.remove(name))
      ++removed;
    else
      note("cannot remove " + (dir.path() / name).string() + ": " + std::strerror(errno));
  }
  return removed;
}

// The same for the folder at path, opened first; none when it cannot be.
int sweepTemporaries(const fs::path& folder, fs::file_time_type limit) {
  try {
    return sweepTemporaries(DirHandle::open(folder), limit);
  } catch (const std::system_error&) {
    return 0;
  }
}

// The partial file a dead save named, libzip's temporaries beside it, and the record.
int sweepSaving(const fs::path& record, const std::string& uuid) {
  std::string named;
  // Read from what was opened, within its limit: a record replaced or gone meanwhile is
  // read as it is then, or not at all.
  try {
    named = readRegularFile(record, 65536);
  } catch (const std::exception&) {}
  int removed = 0;
  const fs::path partial = named;
  const std::string name = partial.filename().string();
  const std::string ending = "." + uuid.substr(0, 8) + ".saving";
  // Only a file named as that save names its partial file is taken, whatever the record says.
  if (partial.is_absolute() && name.size() > ending.size() + 1 && name[0] == '.' &&
      name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
    if (isFile(partial)) removed += removeFile(partial);
    // libzip writes the archive to the partial file's name + "." + six letters or digits first.
    for (const fs::path& p : entriesOf(partial.parent_path())) {
      const std::string other = p.filename().string();
      const bool libzipTemp =
          other.size() == name.size() + 7 && other.compare(0, name.size() + 1, name + ".") == 0 &&
          std::all_of(other.end() - 6, other.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
      if (libzipTemp && isFile(p)) removed += removeFile(p);
    }
  }
  removed += removeFile(record);
  return removed;
}

}  // namespace

SavingRecord::SavingRecord() : uuid_(newUuid()) { record_ = support() / (".saving-" + uuid_); }

SavingRecord::~SavingRecord() {
  if (!lock_.held()) return;
  std::error_code ec;
  fs::remove(record_, ec);
}

fs::path SavingRecord::partialFor(const fs::path& dest) {
  fs::path partial = dest.parent_path() / ("." + dest.filename().string() + "." + uuid_.substr(0, 8) + ".saving");
  // A save goes on without its record; only a sweep after a crash would miss the partial file.
  try {
    atomicWrite(record_, fs::absolute(partial).string());
    lock_ = HeldLock(record_);
  } catch (const std::exception& e) {
    note(std::string("no record of the save: ") + e.what());
  }
  return partial;
}

int sweepLeftovers(fs::file_time_type now) {
  static const std::regex staging(std::string("ovab-[a-z]+-") + kUuid);
  static const std::regex saving(std::string("\\.saving-(") + kUuid + ")");
  const fs::file_time_type unlockedLimit = now - std::chrono::minutes(1);
  const fs::file_time_type tempLimit = now - kLeftoverAge;
  int removed = 0;

  const fs::path sup = support();
  for (const fs::path& p : entriesOf(sup)) {
    const std::string name = p.filename().string();
    std::smatch m;
    if (matches(name, staging) && isFolder(p)) {
      // A run holds its staging folder's lock from the moment after it makes it.
      if (lockHeld(p) || !olderThan(p, unlockedLimit)) continue;
      std::error_code ec;
      const auto gone = fs::remove_all(p, ec);
      if (ec) note("cannot remove " + p.string() + ": " + ec.message());
      if (gone != static_cast<std::uintmax_t>(-1) && gone > 0) ++removed;
    } else if (std::regex_match(name, m, saving) && isFile(p)) {
      if (lockHeld(p) || !olderThan(p, unlockedLimit)) continue;
      removed += sweepSaving(p, m[1].str());
    }
  }
  removed += sweepTemporaries(sup, tempLimit);
  // The voice and book folders are reached through their parents held open, never through a link.
  try {
    DirHandle voices = DirHandle::open(myVoices());
    for (const std::string& name : voices.names())
      if (auto voice = voices.trySub(name)) removed += sweepTemporaries(*voice, tempLimit);
  } catch (const std::system_error&) {}
  try {
    DirHandle root = DirHandle::open(books());
    for (const std::string& name : root.names()) {
      auto book = root.trySub(name);
      if (!book) continue;
      removed += sweepTemporaries(*book, tempLimit);
      for (const std::string& subName : book->names())
        if (auto sub = book->trySub(subName)) removed += sweepTemporaries(*sub, tempLimit);
    }
  } catch (const std::system_error&) {}
  return removed;
}

}  // namespace ov::Store
