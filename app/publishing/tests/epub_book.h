/*
 * Opens a finished book for inspection and makes the takes and covers that go into one. EpubBook
 * holds the archive twice: as a libzip handle for looking up entries by name, and as raw bytes for
 * checks on exact offsets. The text helpers find values by plain string search, not by parsing
 * XML, so they depend on the writer's quoting and attribute order.
 */
#pragma once
// Test helpers: a read-along book opened with libzip, and takes written as plain WAV tones.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cairo.h>

#include "audio/audio_io.h"
#include "audio/tests/test_audio.h"

namespace ov::test {

struct EpubBook {
  zip_t* z = nullptr;
  std::string raw;  // the archive's bytes
  explicit EpubBook(const std::filesystem::path& file) {
    int err = 0;
    // A file that cannot be opened leaves z null; the members below then report no entries instead
    // of crashing.
    z = zip_open(file.c_str(), ZIP_RDONLY, &err);
    std::ifstream in(file, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~EpubBook() {
    // Closes the archive without writing anything back.
    if (z) zip_discard(z);
  }
  // A copy would close the same handle twice.
  EpubBook(const EpubBook&) = delete;
  EpubBook& operator=(const EpubBook&) = delete;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) out.push_back(zip_get_name(z, zip_uint64_t(i), 0));
    return out;
  }
  bool has(const std::string& name) const { return z && zip_name_locate(z, name.c_str(), 0) >= 0; }
  // An absent entry and an empty one both read as "", so has() is needed to tell them apart.
  std::string read(const std::string& name) const {
    zip_stat_t st;
    if (!z || zip_stat(z, name.c_str(), 0, &st) != 0) return {};
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    std::string out(st.size, '\0');
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    return out;
  }
  // Gives -1 for an absent entry, which equals no compression method a test compares with.
  int method(const std::string& name) const {
    zip_stat_t st;
    return z && zip_stat(z, name.c_str(), 0, &st) == 0 ? int(st.comp_method) : -1;
  }
  void extractTo(const std::filesystem::path& dir) const {
    for (const std::string& n : names()) {
      // An ofstream does not create folders, so the entry's parents must exist first.
      std::filesystem::create_directories((dir / n).parent_path());
      std::ofstream(dir / n, std::ios::binary) << read(n);
    }
  }
};

inline std::filesystem::path toneTake(const std::filesystem::path& path, double seconds, double freq = 220) {
  std::filesystem::create_directories(path.parent_path());
  AudioIO::writeWAV(sine(freq, 0.3, seconds, 24000), 24000, path, 16);
  return path;
}

// A picture of one colour, as a cover.
inline void solidPng(const std::filesystem::path& path, int w, int h) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.9, 0.4, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// Every number of the attribute `name` in text, in order ("clipEnd" -> its clock values).
inline std::vector<std::string> attributes(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  // The key has no boundary in front, so asking for "lang" also finds the values of "xml:lang".
  const std::string key = name + "=\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t from = at + key.size();
    out.push_back(text.substr(from, text.find('"', from) - from));
  }
  return out;
}

// The clock value of the package's "media:duration" entry that refines `target`.
inline std::string durationOf(const std::string& opf, const std::string& target) {
  // The closing bracket is part of the key: the entry is found only when refines is the last
  // attribute of its tag.
  const std::string key = "refines=\"" + target + "\">";
  const size_t at = opf.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return opf.substr(from, opf.find('<', from) - from);
}

// Turns "0:01:02.500" into 62.5. Text that does not parse, such as the empty answer of durationOf,
// leaves the zeros and gives 0.
inline double clockSeconds(const std::string& clock) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(clock.c_str(), "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

}  // namespace ov::test
