#pragma once
// Encoded packets parked on disk beside the file being written, in order, so a long book's
// stream never sits in memory before the container is written. The spool file has no name:
// it disappears with the spool or the process.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace ov::Encode {

struct Packet {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  int flags = 0;
  std::string data;
};

class PacketSpool {
 public:
  // In the folder `dir`; throws std::system_error when no file can be made there.
  explicit PacketSpool(const std::filesystem::path& dir);
  ~PacketSpool();
  PacketSpool(const PacketSpool&) = delete;
  PacketSpool& operator=(const PacketSpool&) = delete;

  void put(const Packet& p);
  // Back to the first packet, for reading.
  void rewind();
  // The next packet; false at the end.
  bool next(Packet& p);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace ov::Encode
