#include "engine_archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 8388608;  // 8 MiB: engine files are gigabytes

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's name as a relative path inside the folder, or nullopt when it is unsafe.
std::optional<fs::path> safeRelative(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find('\\') != std::string::npos) return std::nullopt;  // a Windows separator hides ".."
  fs::path rel;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(pos, slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    pos = slash + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

bool isSymlinkEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return S_ISLNK((attributes >> 16) & 0xFFFF);
}

bool isExecutableEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && (((attributes >> 16) & 0111) != 0);
}

}  // namespace

std::string sha256File(const fs::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<unsigned char> chunk(kReadChunk);
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(got));
    }
    ::close(fd);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::optional<std::string> unpackZip(const fs::path& archive, const fs::path& folder) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!z) return "not a zip archive (error " + std::to_string(error) + ")";
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) return "unreadable archive";

  struct Entry {
    zip_uint64_t index;
    fs::path rel;
    bool folderOnly;
    bool executable;
  };
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw) return "unreadable entry name";
    const std::string name = raw;
    auto rel = safeRelative(name);
    if (!rel) return "unsafe entry \"" + name + "\"";
    if (isSymlinkEntry(z.get(), idx)) return "symbolic link entry \"" + name + "\"";
    entries.push_back({idx, *rel, name.back() == '/', isExecutableEntry(z.get(), idx)});
  }

  std::vector<char> chunk(1 << 20);
  for (const auto& e : entries) {
    const fs::path target = folder / e.rel;
    std::error_code ec;
    if (e.folderOnly) {
      fs::create_directories(target, ec);
      if (ec) return "cannot create " + e.rel.string() + ": " + ec.message();
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "cannot create " + e.rel.parent_path().string() + ": " + ec.message();
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), e.index, 0));
    if (!in) return "cannot read " + e.rel.string() + ": " + zip_strerror(z.get());
    // O_EXCL|O_NOFOLLOW: a second entry of the same name, or anything already there, is refused.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           e.executable ? 0755 : 0644);
    if (out < 0) return "cannot write " + e.rel.string() + ": " + std::strerror(errno);
    std::optional<std::string> failure;
    for (;;) {
      const zip_int64_t got = zip_fread(in.get(), chunk.data(), chunk.size());
      if (got < 0) {
        failure = "cannot read " + e.rel.string() + ": " + zip_file_strerror(in.get());
        break;
      }
      if (got == 0) break;
      zip_int64_t done = 0;
      while (done < got) {
        const ssize_t put = ::write(out, chunk.data() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          failure = "cannot write " + e.rel.string() + ": " + std::strerror(put < 0 ? errno : ENOSPC);
          break;
        }
        done += put;
      }
      if (failure) break;
    }
    if (::close(out) != 0 && !failure) failure = "cannot write " + e.rel.string() + ": " + std::strerror(errno);
    if (failure) return failure;
  }
  return std::nullopt;
}

}  // namespace ov
