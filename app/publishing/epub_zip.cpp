/*
 * Turns a staged folder into one zip archive and replaces the target only after libzip has closed
 * the new file. Adding a file merely registers it; the contents are read and compressed in
 * zip_close, so the staging folder must last until then. A failure throws, which skips the commit
 * and lets the Archive destructor discard the unfinished archive.
 */
#include "epub_zip.h"

#include <zip.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio_err.h"
#include "platform/files.h"

namespace ov {

namespace {

namespace fs = std::filesystem;

// Files under root/sub as archive names ("OEBPS/text/ch001.xhtml"), sorted.
std::vector<std::string> filesUnder(const fs::path& root, const std::string& sub) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root / sub))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

[[noreturn]] void fail(zip_t* z, const std::string& what) {
  const char* why = z ? zip_strerror(z) : "";
  throw AudioErr::encode("zip " + what + (why && *why ? std::string(": ") + why : std::string()));
}

void add(zip_t* z, const fs::path& file, const std::string& name, bool store) {
  zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
  if (!src) fail(z, name);
  const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip owns the source only once zip_file_add has succeeded.
    zip_source_free(src);
    fail(z, name);
  }
  const int rc = store ? zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0)
                       : zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 9);
  if (rc != 0) fail(z, name);
}

}  // namespace

void packEpub(const fs::path& staging, const fs::path& out) {
  AtomicFile target(out);
  int err = 0;
  Archive a;
  a.z = zip_open(target.tempPath().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!a.z) throw AudioErr::encode("zip open " + std::to_string(err));
  add(a.z, staging / "mimetype", "mimetype", true);
  for (const char* sub : {"META-INF", "OEBPS"})
    for (const std::string& name : filesUnder(staging, sub)) add(a.z, staging / name, name, false);
  const int rc = zip_close(a.z);
  // After a failed close the handle still exists: fail reads its message and the destructor
  // discards it. A successful close frees it, so the pointer is cleared to prevent a second
  // release.
  if (rc != 0) fail(a.z, "close");
  a.z = nullptr;
  target.commit();
}

}  // namespace ov
