#pragma once
// Wraps fuzz input as one member of a zip archive, so the fuzzer reaches the XML readers
// behind DOCX and ODT instead of spending itself on zip checksums.
#include <zip.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::fuzz {

// The bytes of an archive holding the members, stored uncompressed.
inline std::string zipWithMembers(const std::vector<std::pair<std::string, std::string_view>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  std::string out;
  if (!src) return out;
  zip_source_keep(src);
  if (zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err)) {
    bool ok = true;
    for (const auto& [name, content] : members) {
      zip_source_t* m = zip_source_buffer(z, content.data(), content.size(), 0);
      zip_int64_t index = m ? zip_file_add(z, name.c_str(), m, ZIP_FL_OVERWRITE) : -1;
      if (index < 0) {
        if (m) zip_source_free(m);
        ok = false;
        break;
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (!ok || zip_close(z) != 0) {
      zip_discard(z);
    } else if (zip_source_open(src) == 0) {
      zip_source_seek(src, 0, SEEK_END);
      zip_int64_t size = zip_source_tell(src);
      zip_source_seek(src, 0, SEEK_SET);
      out.resize(size > 0 ? static_cast<size_t>(size) : 0);
      if (size > 0) zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
      zip_source_close(src);
    }
  }
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

inline std::string zipWith(const char* member, std::string_view content) {
  return zipWithMembers({{member, content}});
}

}  // namespace ov::fuzz
