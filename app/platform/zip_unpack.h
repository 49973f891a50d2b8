#pragma once
// Unpacking a zip archive into a folder (engine archives, project files): no entry lands
// outside the folder or behind a link, and an archive that would unpack to more than the
// caller allows, more entries than it allows, more than a given multiple of its own size,
// or more than the volume's free space is refused before anything is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ov {

struct UnpackLimits {
  uint64_t maxTotalBytes = uint64_t{16} << 30;  // sum of the unpacked entries
  uint64_t maxEntries = 100000;
  // When not 0: the entries that are compressed may unpack, all together, to at most this
  // many times the archive's own size, or to expansionFloor bytes when that is more. Stored
  // entries (unpacked size equal to the packed size) do not count: their bytes are in the
  // archive already, so they cannot grow.
  uint64_t maxExpansion = 0;
  uint64_t expansionFloor = 0;
  // Free bytes of the target's volume; measured there when not given.
  std::optional<uint64_t> freeBytes;
};

// Unpacks archive into folder (which must exist). Archives with an absolute path, a ".."
// component, a symbolic link or a name that would leave the folder are refused whole, before
// anything is written. Folders and files are created without following any link that is
// already in the folder; files get mode 0644, or 0755 when the entry is executable: setuid,
// setgid, sticky and group or world write bits never survive. An entry that unpacks to more
// than it declared, or beyond the limits, stops the unpacking. On failure everything this
// call created is removed again. Returns nullopt on success, else why it failed.
std::optional<std::string> unpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                     const UnpackLimits& limits = {});

}  // namespace ov
