/*
 * Unpacks in two passes: the first checks every entry's name, type and declared size and collects
 * Entry records, the second creates folders and files from them. Nothing is created until the
 * first pass has accepted the whole archive. The second pass walks down from one open root
 * descriptor, so each step is relative to a folder already held open and not to a path that may
 * change meanwhile. Unpacking records what was created and removes it on any early return before
 * succeed(). Errors travel back as text.
 */
#include "zip_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

namespace {

// Discarding frees the handle without trying to write the archive back, as zip_close would for a
// changed one.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns one descriptor, with -1 for none. Declaring the moves rules out copies, so two objects
// never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to o, which closes it when it ends. In dir = Fd(next) that
  // is the end of the statement, so the parent folder is closed right there.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The entry's name split into plain components, or empty when it is unsafe.
std::vector<std::string> safeComponents(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return {};
  if (name.find('\\') != std::string::npos) return {};  // a Windows separator hides ".."
  std::vector<std::string> parts;
  size_t pos = 0;
  // The loop also visits the empty piece after a trailing slash and drops it: "a/./b//c/" gives a,
  // b, c. A ".." is refused even where it would stay inside, as in "a/../b".
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(pos, slash - pos);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  // A name such as "./" ends up with no parts, and the caller refuses it like an unsafe one.
  return parts;
}

// Takes the upper 16 bits, so 0x81ED0000 gives 0100755. For entries not marked as Unix those bits
// are not a mode; nullopt then leads to a plain file that is not executable.
std::optional<uint32_t> unixMode(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return std::nullopt;
  if (opsys != ZIP_OPSYS_UNIX) return std::nullopt;
  return (attributes >> 16) & 0xFFFF;
}

std::optional<uint64_t> volumeFree(const fs::path& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser. Widening first keeps the product from
  // overflowing where the block count is a 32-bit type.
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// What the second pass needs from the first. parts is never empty, which back() and size() - 1
// rely on, and size later bounds the bytes really read.
struct Entry {
  zip_uint64_t index;
  std::vector<std::string> parts;
  bool folderOnly;
  bool executable;
  uint64_t size;  // as declared
};

// Creates what one call unpacks and takes it all away again unless the call succeeds.
class Unpacking {
 public:
  explicit Unpacking(fs::path folder) : folder_(std::move(folder)) {}
  ~Unpacking() {
    if (done_) return;
    // Parents are recorded before their contents and fs::remove takes only empty folders, so the
    // order has to be reversed. The error code keeps the destructor from throwing, and a failed
    // removal does not stop the rest.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      fs::remove(folder_ / *it, ec);
    }
  }
  void succeed() { done_ = true; }

  // Opens (making what is missing) the folder of parts[0..count), never through a link.
  std::optional<std::string> openFolder(int root, const std::vector<std::string>& parts, size_t count, Fd& out) {
    // Works on a duplicate, so the walk can close each folder it leaves while root stays open for
    // the next entry. With count 0 the result is root's own folder.
    Fd dir(::dup(root));
    if (dir.get() < 0) return std::string("cannot open the target folder: ") + std::strerror(errno);
    fs::path rel;
    for (size_t i = 0; i < count; ++i) {
      rel /= parts[i];
      int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        // Only folders made here are recorded, so a rollback leaves earlier ones alone. EEXIST
        // means another process made the name in between; opening it again with the same flags
        // still refuses a link.
        if (::mkdirat(dir.get(), parts[i].c_str(), 0755) == 0)
          created_.push_back(rel);
        else if (errno != EEXIST)
          return "cannot create " + rel.string() + ": " + std::strerror(errno);
        next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return "refusing to write through " + rel.string() + ": not a plain folder";
        return "cannot open " + rel.string() + ": " + std::strerror(errno);
      }
      dir = Fd(next);
    }
    out = std::move(dir);
    return std::nullopt;
  }

  void createdFile(const fs::path& rel) { created_.push_back(rel); }

 private:
  fs::path folder_;
  std::vector<fs::path> created_;
  bool done_ = false;
};

std::optional<std::string> writeAll(int out, const char* data, size_t n, const std::string& what) {
  while (n > 0) {
    const ssize_t put = ::write(out, data, n);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk. Short writes are
    // normal and simply continue with the rest.
    if (put <= 0) return "cannot write " + what + ": " + std::strerror(put < 0 ? errno : ENOSPC);
    data += put;
    n -= static_cast<size_t>(put);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unpackZip(const fs::path& archive, const fs::path& folder, const UnpackLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!z) return "not a zip archive (error " + std::to_string(error) + ")";
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) return "unreadable archive";
  if (static_cast<uint64_t>(count) > limits.maxEntries)
    return "too many entries: " + std::to_string(count) + ", at most " + std::to_string(limits.maxEntries);

  uint64_t cap = limits.maxTotalBytes;
  // When the free space cannot be measured, the cap stays at maxTotalBytes.
  const std::optional<uint64_t> free = limits.freeBytes ? limits.freeBytes : volumeFree(folder);
  if (free && *free < cap) cap = *free;

  std::optional<uint64_t> expansionCap;
  if (limits.maxExpansion > 0) {
    std::error_code ec;
    const uint64_t own = fs::file_size(archive, ec);
    if (ec) return "unreadable archive";
    // Saturates where the product would wrap round to a small bound. An archive of 5000 bytes with
    // factor 32 gives 160000; a floor of 2097152 would win over that.
    const uint64_t multiple = own > UINT64_MAX / limits.maxExpansion ? UINT64_MAX : own * limits.maxExpansion;
    expansionCap = std::max(multiple, limits.expansionFloor);
  }

  std::vector<Entry> entries;
  uint64_t declared = 0;
  uint64_t expanded = 0;  // the unpacked size of the compressed entries
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw) return "unreadable entry name";
    const std::string name = raw;
    auto parts = safeComponents(name);
    if (parts.empty()) return "unsafe entry \"" + name + "\"";
    const auto mode = unixMode(z.get(), idx);
    if (mode && S_ISLNK(*mode)) return "symbolic link entry \"" + name + "\"";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return "unreadable entry \"" + name + "\"";
    declared += st.size;
    // The size is tested on its own because the sum can wrap: 10 plus a declared 2^64 - 5 gives 5,
    // which would pass.
    if (st.size > cap || declared > cap) {
      // True only when the free space, not the caller's limit, set the cap; it picks the message.
      const bool space = free && *free == cap && cap < limits.maxTotalBytes;
      return std::string(space ? "not enough free space" : "archive unpacks too large") + ": more than " + sizeText(cap);
    }
    // A missing field counts as compressed, the stricter reading. So does an entry that claims to
    // be stored but declares 1000 bytes for 10 packed ones.
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && (st.valid & ZIP_STAT_COMP_SIZE) &&
                        st.comp_method == ZIP_CM_STORE && st.comp_size == st.size;
    if (!stored) expanded += st.size;
    if (expansionCap && expanded > *expansionCap)
      return "archive unpacks too large: its compressed entries grow to more than " + sizeText(*expansionCap) + ", " +
             std::to_string(limits.maxExpansion) + " times its size";
    // One execute bit for owner, group or others is enough to make the file 0755.
    entries.push_back({idx, std::move(parts), name.back() == '/', mode && (*mode & 0111) != 0, st.size});
  }

  // The target folder itself may be reached through a link, as O_NOFOLLOW is absent here; links
  // below it are refused.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return "cannot open " + folder.string() + ": " + std::strerror(errno);
  Unpacking unpacking(folder);
  std::vector<char> chunk(1 << 20);
  uint64_t written = 0;
  for (const auto& e : entries) {
    fs::path rel;
    for (const auto& p : e.parts) rel /= p;
    Fd dir;
    if (e.folderOnly) {
      if (auto why = unpacking.openFolder(root.get(), e.parts, e.parts.size(), dir)) return why;
      continue;
    }
    if (auto why = unpacking.openFolder(root.get(), e.parts, e.parts.size() - 1, dir)) return why;
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), e.index, 0));
    if (!in) return "cannot read " + rel.string() + ": " + zip_strerror(z.get());
    // O_EXCL|O_NOFOLLOW: a second entry of the same name, or anything already there, is refused.
    Fd out(::openat(dir.get(), e.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    e.executable ? 0755 : 0644));
    if (out.get() < 0) return "cannot write " + rel.string() + ": " + std::strerror(errno);
    // Recorded before the first write, so a half-written file is removed, and only after the
    // create succeeded, so a file that was already there is not deleted.
    unpacking.createdFile(rel);
    uint64_t entryBytes = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(in.get(), chunk.data(), chunk.size());
      if (got < 0) return "cannot read " + rel.string() + ": " + zip_file_strerror(in.get());
      if (got == 0) break;
      // Counted before writing: with 10 bytes declared and 1000 read, nothing of that chunk
      // reaches the file.
      entryBytes += static_cast<uint64_t>(got);
      written += static_cast<uint64_t>(got);
      // The declared sizes were checked above; an entry that runs past its own is lying.
      if (entryBytes > e.size || written > cap) return rel.string() + " unpacks to more than the archive declares";
      if (auto why = writeAll(out.get(), chunk.data(), static_cast<size_t>(got), rel.string())) return why;
    }
    // Closed by hand because close can report a write error that the destructor would swallow.
    // release() prevents a second close.
    if (::close(out.release()) != 0) return "cannot write " + rel.string() + ": " + std::strerror(errno);
  }
  unpacking.succeed();
  return std::nullopt;
}

}  // namespace ov
