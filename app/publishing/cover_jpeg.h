#pragma once
// The book's cover as JPEG bytes, from a picture file or the first frame of a movie file.
#include <filesystem>
#include <optional>
#include <string>

namespace ov {

// None when the file cannot be read as a picture or movie, or the JPEG cannot be made.
std::optional<std::string> coverJpeg(const std::filesystem::path& file, int quality = 88);

}  // namespace ov
