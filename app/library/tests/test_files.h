#pragma once
// Small helpers for the library tests: files and zip archives written on the spot.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ov::testing {

namespace fs = std::filesystem;

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The bytes of a zip archive holding the given (name, content) members; the members named in
// links are stored as symbolic links (their content is the path they point to).
inline std::string zipBytes(const std::vector<std::pair<std::string, std::string>>& members,
                            const std::vector<std::string>& links = {}) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open_from_source");
  for (const auto& [name, content] : members) {
    auto* copy = static_cast<char*>(malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* m = zip_source_buffer(z, copy, content.size(), 1);
    const zip_int64_t index = zip_file_add(z, name.c_str(), m, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);  // quick for large members
    if (std::find(links.begin(), links.end(), name) != links.end() &&
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) != 0)
      throw std::runtime_error("zip_file_set_external_attributes");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// A binary property list written object by object. Each object's bytes are appended to the
// file and get the next reference; alias() adds a reference to any offset, so objects may
// share bytes or overlap as a crafted file's can.
class PlistBuilder {
 public:
  static std::string sized(uint8_t type, size_t n) {
    std::string out;
    if (n < 15) return out += static_cast<char>(type << 4 | n), out;
    out += static_cast<char>(type << 4 | 0x0F);
    out += '\x13';  // an 8-byte integer follows
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    return out;
  }
  static std::string data(const std::string& bytes) { return sized(0x4, bytes.size()) + bytes; }
  static std::string ascii(const std::string& text) { return sized(0x5, text.size()) + text; }

  size_t add(const std::string& object) {
    offsets_.push_back(body_.size());
    body_ += object;
    return offsets_.size() - 1;
  }
  size_t alias(size_t offset) {
    offsets_.push_back(offset);
    return offsets_.size() - 1;
  }
  size_t offset() const { return body_.size(); }
  void raw(const std::string& bytes) { body_ += bytes; }
  std::string refs(uint8_t type, size_t count, const std::vector<size_t>& refs) const {
    std::string out = sized(type, count);
    for (size_t r : refs) out += be(r, 4);
    return out;
  }
  size_t array(const std::vector<size_t>& items) { return add(refs(0xA, items.size(), items)); }
  size_t dict(const std::vector<std::pair<std::string, size_t>>& entries) {
    std::vector<size_t> all;
    for (const auto& e : entries) all.push_back(add(ascii(e.first)));
    for (const auto& e : entries) all.push_back(e.second);
    return add(refs(0xD, entries.size(), all));
  }
  std::string finish(size_t top) const {
    std::string out = body_;
    const size_t table = out.size();
    for (size_t o : offsets_) out += be(o, 8);
    out += std::string(6, '\0');
    out += '\x08';  // offset size
    out += '\x04';  // reference size
    out += be(offsets_.size(), 8) + be(top, 8) + be(table, 8);
    return out;
  }

 private:
  static std::string be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  }
  std::string body_ = "bplist00";
  std::vector<size_t> offsets_;
};

// A web archive whose page data is listed 2000 times more: 1 MB of file that, copied per
// reference, would ask for 2 GB. Shared, it reads like the plain archive.
inline std::string sharedDataArchive() {
  PlistBuilder b;
  size_t page = b.add(PlistBuilder::data("<p>" + std::string(1 << 20, 'x') + "</p><p>The end.</p>"));
  size_t mime = b.add(PlistBuilder::ascii("text/html"));
  size_t main = b.dict({{"WebResourceData", page}, {"WebResourceMIMEType", mime}});
  size_t copies = b.array(std::vector<size_t>(2000, page));
  return b.finish(b.dict({{"WebMainResource", main}, {"WebSubresources", copies}}));
}

// Distinct table entries over one run of bytes: entry i starts i headers in, and each object
// is a data object as long as the bytes after all the headers. Overlapping, 20000 objects
// over 100 KB ask for 2 GB.
inline std::string overlappingArchive() {
  PlistBuilder b;
  const size_t objects = 20000, tail = 100 << 10;
  const std::string header = PlistBuilder::sized(0x4, tail);
  const size_t start = b.offset();
  std::vector<size_t> refs;
  for (size_t i = 0; i < objects; ++i) {
    b.raw(header);
    refs.push_back(b.alias(start + i * header.size()));
  }
  b.raw(std::string(tail, 'y'));
  return b.finish(b.array(refs));
}

}  // namespace ov::testing
