#pragma once
// File checks of the engine installer: the SHA-256 of a (large) file, and how large an
// engine archive may unpack (the unpacking itself is the platform's unpackZip).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/zip_unpack.h"

namespace ov {

// 64 lower-case hex digits; a file that cannot be opened gives the digest of no bytes.
std::string sha256File(const std::filesystem::path& file);

// The limits for unpacking an archive of archiveBytes (the manifest's size): engine archives
// hold model weights that barely compress, so anything far beyond the archive's own size
// is a zip bomb; freeBytes is the target volume's free space when known.
UnpackLimits engineUnpackLimits(int64_t archiveBytes, std::optional<int64_t> freeBytes);

}  // namespace ov
