#pragma once
// EPUB books: one chapter per document of the spine that holds enough text, titled by its
// first heading; the book's title and author from the package metadata. Members are read
// inside the archive only: an href that is absolute or climbs out with ".." reads nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace ov::Manuscript {

// Throws AudioErr::read when the file is no zip archive, DocumentError when the container
// or the package document is missing or unreadable, std::system_error when the file cannot
// be read. A book without a chapter of enough text is a success with no chapters. Spine
// documents that cannot be read (missing, outside the book, damaged, links, too large, nested
// too deep) are named in "leftOut" with the reason.
Json epub(const std::filesystem::path& file, const std::string& fallbackTitle);
Json epubFromBytes(std::string_view bytes, const std::string& fallbackTitle);

// A member path inside the archive: href resolved against folder ("" or "OEBPS/"), or ""
// when it is absolute or climbs out of the archive.
std::string resolveMember(std::string_view folder, std::string_view href);

}  // namespace ov::Manuscript
