#pragma once
// Reading files that arrive from outside (a dropped manuscript, a path on the command line):
// only regular files, opened without blocking, and never more than the caller's limit, so a
// FIFO, a device or an endless file can neither stall nor exhaust the reader.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ov {

// The whole file. Throws std::system_error: the open's own error, EINVAL for anything but a
// regular file (a FIFO, a device, a folder), EFBIG when it holds more than maxBytes.
std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

// Throws as readRegularFile does when path is not a regular file that can be opened; reads
// nothing. For readers that open the file themselves.
void requireRegularFile(const std::filesystem::path& path);

}  // namespace ov
