#include "engine_archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 8388608;  // 8 MiB: engine files are gigabytes
// Real engine archives unpack to well under twice their size (espeak data compresses about
// fourfold but is small beside the weights); the floor keeps tiny archives of small files
// unpackable.
constexpr uint64_t kUnpackRatio = 8;
constexpr uint64_t kUnpackFloor = uint64_t{64} << 20;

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

UnpackLimits engineUnpackLimits(int64_t archiveBytes, std::optional<int64_t> freeBytes) {
  UnpackLimits limits;
  const uint64_t size = archiveBytes > 0 ? static_cast<uint64_t>(archiveBytes) : 0;
  limits.maxTotalBytes = size * kUnpackRatio + kUnpackFloor;
  if (freeBytes) limits.freeBytes = *freeBytes > 0 ? static_cast<uint64_t>(*freeBytes) : 0;
  return limits;
}

}  // namespace ov
