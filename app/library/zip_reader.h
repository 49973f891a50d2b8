#pragma once
// Reads members of a zip archive held in memory (DOCX and ODT documents are zip archives).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace ov {

class ZipReader {
 public:
  // Throws DocumentError when the bytes are not a readable zip archive.
  explicit ZipReader(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool has(const std::string& name) const;
  // The member's bytes; none when there is no such member. Throws DocumentError when the
  // member is damaged, ReadRefusal "tooLarge" when it would unpack to more than limit bytes
  // and "link" when it is stored as a symbolic link.
  std::optional<std::string> read(const std::string& name, size_t limit = kDefaultLimit) const;

  static constexpr size_t kDefaultLimit = 128u << 20;

 private:
  zip* archive_ = nullptr;
};

}  // namespace ov
