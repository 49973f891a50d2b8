/*
 * Opens a zip archive over bytes in memory with libzip and unpacks single members into strings.
 * The constructor ends with an open archive or an exception, so the lookups use the handle
 * unchecked. A read turns the name into an index once and uses that index for both the link check
 * and the unpacking.
 */
#include "zip_reader.h"

#include <sys/stat.h>
#include <zip.h>

#include "read_failure.h"

namespace ov {

ZipReader::ZipReader(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, and libzip reads from it later, so the bytes must
  // outlive this reader.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    throw DocumentError("cannot read the zip archive");
  }
  archive_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!archive_) {
    // The archive takes over the source only when the open succeeds; after a failure it must be
    // freed here.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw DocumentError("damaged zip archive: " + why);
  }
  zip_error_fini(&err);
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

bool ZipReader::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

std::optional<std::string> ZipReader::read(const std::string& name, size_t limit) const {
  zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  // A member stored as a symbolic link holds the path it points to, not a document: it is
  // refused by name, never read as the part it stands in for.
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
    throw ReadRefusal("link", "zip member " + name + " is a symbolic link");
  zip_file_t* f = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!f) throw DocumentError("damaged zip member " + name);
  std::string out;
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      zip_fclose(f);
      throw DocumentError("damaged zip member " + name);
    }
    if (n == 0) break;
    // Counts bytes really unpacked, not the size the archive declares. With a limit of 100000,
    // chunks of 65536 and 34464 pass and one more byte is refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      zip_fclose(f);
      throw ReadRefusal("tooLarge", "zip member " + name + " unpacks to more than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace ov
