#pragma once
// Packs a staged EPUB folder: "mimetype" first and stored, then every file under
// "META-INF" and "OEBPS" deflated at the highest level, with no folder entries and no extra
// fields. The archive is written beside `out` and renamed over it only once complete.
#include <filesystem>

namespace ov {

// Throws AudioErr::encode("zip ...") when the archive cannot be written.
void packEpub(const std::filesystem::path& staging, const std::filesystem::path& out);

}  // namespace ov
