#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/regular_file.h"
#include "store.h"

namespace ov::Store {

namespace {
// The largest cover side; bigger pictures are scaled down to it.
constexpr int kMaxCoverSide = 1400;
constexpr const char* kJpegQuality = "88";

struct PixbufRef {
  GdkPixbuf* p = nullptr;
  explicit PixbufRef(GdkPixbuf* pixbuf) : p(pixbuf) {}
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(const PixbufRef&) = delete;
};
}  // namespace

std::optional<std::string> setCover(const std::string& id, const fs::path& picture) {
  if (ownedByAnother(id)) return std::nullopt;
  try {
    requireRegularFile(picture);  // a FIFO would hold the loader
  } catch (const std::exception&) {
    return std::nullopt;
  }
  GError* err = nullptr;
  PixbufRef loaded(gdk_pixbuf_new_from_file(picture.c_str(), &err));
  if (err) g_error_free(err);
  if (!loaded.p) return std::nullopt;
  // Photos from cameras carry their orientation separately; show them upright.
  PixbufRef src(gdk_pixbuf_apply_embedded_orientation(loaded.p));
  if (!src.p) return std::nullopt;
  const int w = gdk_pixbuf_get_width(src.p);
  const int h = gdk_pixbuf_get_height(src.p);
  if (w <= 0 || h <= 0) return std::nullopt;

  // Square, as large as the longer side (never above the limit); scaled to fill, centred,
  // the overhang of the longer side cropped.
  const int s = std::min(std::max(w, h), kMaxCoverSide);
  const double k = std::max(static_cast<double>(s) / w, static_cast<double>(s) / h);
  PixbufRef square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, s, s));
  if (!square.p) return std::nullopt;
  gdk_pixbuf_fill(square.p, 0x000000ff);
  const double ox = (s - w * k) * 0.5;
  const double oy = (s - h * k) * 0.5;
  gdk_pixbuf_composite(src.p, square.p, 0, 0, s, s, ox, oy, k, k, GDK_INTERP_HYPER, 255);

  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(square.p, &buffer, &size, "jpeg", &err, "quality", kJpegQuality, nullptr)) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::string jpeg(buffer, size);
  g_free(buffer);

  // Written through the book's folder held open, never through a link.
  auto book = openBook(id, true);
  if (!book) return std::nullopt;
  try {
    book->writeFile("cover.jpg", jpeg);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return (book->path() / "cover.jpg").string();
}

}  // namespace ov::Store
