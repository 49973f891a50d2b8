#pragma once
// File checks of the engine installer: the SHA-256 of a (large) file and unpacking a zip
// archive into a folder without letting any entry land outside it.
#include <filesystem>
#include <optional>
#include <string>

namespace ov {

// 64 lower-case hex digits; a file that cannot be opened gives the digest of no bytes.
std::string sha256File(const std::filesystem::path& file);

// Unpacks archive into folder (which must exist). Archives with an absolute path, a ".."
// component, a symbolic link or a name that would leave the folder are refused whole, before
// anything is written. Returns nullopt on success, else why it failed.
std::optional<std::string> unpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace ov
