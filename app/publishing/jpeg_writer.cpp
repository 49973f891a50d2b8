/*
 * Encodes a cairo image surface as a JPEG in memory, then passes the finished bytes to an atomic
 * file write. The writing function checks the surface and gives RGB24 pixels an opaque alpha, so
 * the encoder handles one pixel layout only. Codec errors leave libjpeg by longjmp and write
 * errors arrive as exceptions; both end as a false result.
 */
#include "jpeg_writer.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace ov::publishing {

namespace {

// base has to stay the first member: onJpegError gets only a pointer to it and casts that back to
// the whole struct to find jump.
struct ErrorExit {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void onJpegError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorExit*>(cinfo->err);
  std::longjmp(e->jump, 1);
}

// Compresses into buffer; false on a codec error. Kept free of objects with destructors,
// since an error leaves it by longjmp.
bool compress(const unsigned char* data, int w, int h, int stride, int quality, unsigned char** buffer,
              unsigned long* size, std::vector<unsigned char>& row) {
  jpeg_compress_struct cinfo;
  ErrorExit err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onJpegError;
  // Returns 0 when first called and 1 when onJpegError jumps back, so the jump point must be set
  // before the first libjpeg call that can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto* px = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(cinfo.next_scanline) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = px[x], a = p >> 24;
      // Cairo stores colours multiplied by alpha and JPEG has no alpha, so the colour is divided
      // back, with rounding: v = 64 at a = 128 gives (16320 + 64) / 128 = 128. The zero case
      // avoids a division by zero.
      auto un = [a](std::uint32_t v) { return a == 0 ? 0u : a == 255 ? v : std::min(255u, (v * 255 + a / 2) / a); };
      row[static_cast<std::size_t>(3 * x)] = static_cast<unsigned char>(un((p >> 16) & 0xff));
      row[static_cast<std::size_t>(3 * x + 1)] = static_cast<unsigned char>(un((p >> 8) & 0xff));
      row[static_cast<std::size_t>(3 * x + 2)] = static_cast<unsigned char>(un(p & 0xff));
    }
    JSAMPROW rows[1] = {row.data()};
    // Advances next_scanline, the loop's only counter.
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool writeJpeg(cairo_surface_t* surface, const std::filesystem::path& target, int quality) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return false;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  if (w <= 0 || h <= 0) return false;
  // RGB24 leaves the top byte undefined: read it as opaque.
  std::vector<unsigned char> opaque;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  if (format == CAIRO_FORMAT_RGB24) {
    opaque.assign(data, data + static_cast<std::ptrdiff_t>(stride) * h);
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    data = opaque.data();
  }
  // One RGB line, allocated here because compress must own nothing that has a destructor.
  std::vector<unsigned char> row(static_cast<std::size_t>(3 * w));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = compress(data, w, h, stride, quality, &buffer, &size, row);
  if (ok) {
    try {
      ov::atomicWrite(target, std::string_view(reinterpret_cast<const char*>(buffer), size));
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // libjpeg's memory destination allocates the output with malloc, hence free and not delete.
  std::free(buffer);
  return ok;
}

}  // namespace ov::publishing
