/*
 * Builds and recognises names of temporaries. A name is cut to fit, put between a dot and the
 * mark, and ended with a fresh UUID made from kernel randomness; the two tests take such a name
 * apart by its fixed tail of 41 bytes. Building and matching use the same cut, so a temporary of
 * an overlong name still matches its target.
 */
#include "temporary_name.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ov {

namespace {

constexpr std::string_view kMark = ".tmp-";
constexpr size_t kUuidChars = 36;
// A name's limit (NAME_MAX) less the dot, the mark and the UUID.
constexpr size_t kKeptNameBytes = 255 - 1 - kMark.size() - kUuidChars;

// The start of name, at most kKeptNameBytes, never ending inside a UTF-8 character.
std::string_view kept(std::string_view name) {
  if (name.size() <= kKeptNameBytes) return name;
  // Steps back while the first byte left out continues a character: with 130 two-byte characters
  // (260 bytes), byte 213 is a second half, so n becomes 212, which is 106 whole characters.
  size_t n = kKeptNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

bool isUuid(std::string_view text) {
  if (text.size() != kUuidChars) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

void secureRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // A signal can interrupt the call before it gives any bytes; a short count is made up by the
      // loop.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string newUuid() {
  unsigned char b[16];
  secureRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 dashes and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string temporaryName(std::string_view name) {
  std::string out = ".";
  out += kept(name);
  out += kMark;
  out += newUuid();
  return out;
}

std::string temporaryPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return temporaryName(path);
  return std::string(path.substr(0, slash + 1)) + temporaryName(path.substr(slash + 1));
}

bool isTemporaryName(std::string_view name) {
  const size_t tail = kMark.size() + kUuidChars;
  // The length is tested first: on a shorter name the subtractions would wrap around and substr
  // would throw.
  return name.size() > 1 + tail && name[0] == '.' && name.substr(name.size() - tail, kMark.size()) == kMark &&
         isUuid(name.substr(name.size() - kUuidChars));
}

bool isTemporaryOf(std::string_view name, std::string_view target) {
  const std::string_view base = kept(target);
  // The equal length keeps a temporary of "ab.c" from matching the target "ab".
  return isTemporaryName(name) && name.size() == 1 + base.size() + kMark.size() + kUuidChars &&
         name.substr(1, base.size()) == base;
}

}  // namespace ov
