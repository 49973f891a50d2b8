/*
 * Writes each packet to a temporary file as a fixed header followed by its data bytes, then reads
 * them back in the same order. Calls go put for each packet, rewind once, then next until it
 * returns false. I/O errors are thrown.
 */
#include "audio/packet_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ov::Encode {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Stored as raw memory in native layout, which suffices because the same process reads it back.
struct Header {
  int64_t pts, dts, duration;
  int32_t flags;
  uint32_t size;
};

}  // namespace

PacketSpool::PacketSpool(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which here means the current folder.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = (folder / ".ovab-packets-XXXXXX").string();
    // Replaces the X's in pattern itself, so the unlink below gets the real name.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a spool file in " + folder.string());
    ::unlink(pattern.c_str());
  }
  file_ = ::fdopen(fd, "w+b");
  // Once fdopen succeeds the stream owns fd; until then it must be closed here, as a throwing
  // constructor runs no destructor.
  if (!file_) {
    ::close(fd);
    fail("cannot create a spool file in " + folder.string());
  }
}

PacketSpool::~PacketSpool() {
  if (file_) std::fclose(file_);
}

void PacketSpool::put(const Packet& p) {
  const Header h{p.pts, p.dts, p.duration, p.flags, uint32_t(p.data.size())};
  if (std::fwrite(&h, sizeof h, 1, file_) != 1 ||
      (!p.data.empty() && std::fwrite(p.data.data(), 1, p.data.size(), file_) != p.data.size()))
    fail("cannot write the spool file");
}

void PacketSpool::rewind() {
  // C streams need a flush or seek between writing and reading.
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) fail("cannot read the spool file");
}

bool PacketSpool::next(Packet& p) {
  Header h;
  if (std::fread(&h, sizeof h, 1, file_) != 1) {
    if (std::ferror(file_)) fail("cannot read the spool file");
    return false;
  }
  p.pts = h.pts;
  p.dts = h.dts;
  p.duration = h.duration;
  p.flags = h.flags;
  p.data.resize(h.size);
  if (h.size > 0 && std::fread(p.data.data(), 1, h.size, file_) != h.size) fail("cannot read the spool file");
  return true;
}

}  // namespace ov::Encode
