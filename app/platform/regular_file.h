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

// Opens a regular file for reading without blocking on the way (O_NONBLOCK, then fstat): the
// descriptor, which the caller closes. Throws as readRegularFile does.
int openRegularFile(const std::filesystem::path& path);

// Whether two files are regular files with the same bytes; false when either is not one or
// holds more than maxBytes (a huge sparse file would take long to compare).
bool sameRegularContent(const std::filesystem::path& a, const std::filesystem::path& b, std::uintmax_t maxBytes);

// Copies a regular file of 1 to maxBytes bytes to `to` atomically (never a partial file there).
// Throws as readRegularFile does (EFBIG also for an empty file), or the write's error.
void copyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t maxBytes);

}  // namespace ov
