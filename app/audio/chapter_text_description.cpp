// FFmpeg's MPEG-4 muxer gives its chapter track a 3GPP timed-text entry under the QuickTime
// "text" tag. QuickTime reads that tag's entry with its own text description layout, so the
// entry is replaced here by a true QuickTime text description once the file is written.
#include "audio/chapter_text_description.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ov {

namespace {

// The QuickTime text sample description, big-endian: size 60, "text", 6 reserved bytes,
// data reference index 1, display flags 1, justification 1, background colour, default
// text box, 8 reserved bytes, font number, font face, 3 reserved bytes, foreground colour
// and an empty text name.
const std::string& quickTimeTextDescription() {
  static const std::string bytes = [] {
    std::string b(60, '\0');
    b[3] = 60;
    b.replace(4, 4, "text");
    b[15] = 1;  // data reference index
    b[19] = 1;  // display flags
    b[23] = 1;  // text justification
    return b;
  }();
  return bytes;
}

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

void putBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
}

struct Box {
  size_t start;  // of the header
  size_t body;   // first byte after the header
  size_t end;
  std::string type;
};

// Children of a box with 32-bit sizes; nullopt when the layout is not what FFmpeg writes.
std::optional<std::vector<Box>> children(const std::string& b, size_t from, size_t to) {
  std::vector<Box> out;
  while (from < to) {
    if (to - from < 8) return std::nullopt;
    const size_t size = be32(b, from);
    if (size < 8 || size > to - from) return std::nullopt;
    out.push_back({from, from + 8, from + size, b.substr(from + 4, 4)});
    from += size;
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

[[noreturn]] void fail(const std::filesystem::path& file, const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

// Rewrites the "text" entry of the chapter track in a movie box held in memory, growing
// every enclosing box by the difference. False when there is nothing to rewrite.
bool rewriteMovie(std::string& moov) {
  auto tracks = children(moov, 8, moov.size());
  if (!tracks) return false;
  for (const Box& trak : *tracks) {
    if (trak.type != "trak") continue;
    auto inTrak = children(moov, trak.body, trak.end);
    const Box* mdia = inTrak ? find(*inTrak, "mdia") : nullptr;
    auto inMdia = mdia ? children(moov, mdia->body, mdia->end) : std::nullopt;
    const Box* hdlr = inMdia ? find(*inMdia, "hdlr") : nullptr;
    if (!hdlr || hdlr->end - hdlr->body < 12 || moov.compare(hdlr->body + 8, 4, "text") != 0) continue;
    const Box* minf = find(*inMdia, "minf");
    auto inMinf = minf ? children(moov, minf->body, minf->end) : std::nullopt;
    const Box* stbl = inMinf ? find(*inMinf, "stbl") : nullptr;
    auto inStbl = stbl ? children(moov, stbl->body, stbl->end) : std::nullopt;
    const Box* stsd = inStbl ? find(*inStbl, "stsd") : nullptr;
    if (!stsd || stsd->end - stsd->body < 8 || be32(moov, stsd->body + 4) != 1) return false;
    auto entries = children(moov, stsd->body + 8, stsd->end);
    if (!entries || entries->size() != 1 || (*entries)[0].type != "text") return false;

    const Box entry = (*entries)[0];
    const std::string& replacement = quickTimeTextDescription();
    const int64_t delta = int64_t(replacement.size()) - int64_t(entry.end - entry.start);
    for (const Box* box : {stsd, stbl, minf, mdia, &trak})
      putBe32(moov, box->start, uint32_t(int64_t(box->end - box->start) + delta));
    putBe32(moov, 0, uint32_t(int64_t(moov.size()) + delta));
    moov.replace(entry.start, entry.end - entry.start, replacement);
    return true;
  }
  return false;
}

}  // namespace

void useQuickTimeChapterDescription(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(file, "cannot open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) fail(file, "cannot read");

  // Only a movie box that is the last top-level box may grow without moving any sample.
  off_t at = 0, moovAt = -1;
  uint32_t moovSize = 0;
  while (at + 8 <= size) {
    unsigned char h[8];
    if (::pread(fd, h, 8, at) != 8) fail(file, "cannot read");
    const uint32_t boxSize = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    if (boxSize == 1) {  // a 64-bit size: the media data of a long book
      unsigned char large[8];
      if (::pread(fd, large, 8, at + 8) != 8) fail(file, "cannot read");
      uint64_t v = 0;
      for (unsigned char c : large) v = v << 8 | c;
      if (v < 16) return;
      at += off_t(v);
      continue;
    }
    if (boxSize < 8) return;
    if (std::string(reinterpret_cast<char*>(h) + 4, 4) == "moov") {
      moovAt = at;
      moovSize = boxSize;
    }
    at += boxSize;
  }
  if (moovAt < 0 || moovAt + off_t(moovSize) != size) return;

  std::string moov(moovSize, '\0');
  if (::pread(fd, moov.data(), moovSize, moovAt) != ssize_t(moovSize)) fail(file, "cannot read");
  if (!rewriteMovie(moov)) return;
  if (::pwrite(fd, moov.data(), moov.size(), moovAt) != ssize_t(moov.size())) fail(file, "cannot write");
  if (::ftruncate(fd, moovAt + off_t(moov.size())) != 0) fail(file, "cannot write");
}

}  // namespace ov
