#include "page_ocr.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/files.h"
#include "unicode_text.h"

namespace ov::Scan {

namespace {

bool hasArabicScalar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // U+0600..U+06FF is UTF-8 0xD8..0xDB followed by a continuation byte.
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xD8 && b <= 0xDB && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) return true;
  }
  return false;
}

// Piece a before piece b: lines top down; on one line the first piece's script decides the
// direction. Not a strict weak order for every layout, so it only drives an insertion sort.
bool readsBefore(const Piece& a, const Piece& b) {
  if (std::abs(a.midY() - b.midY()) > 0.5 * std::min(a.height(), b.height())) return a.midY() > b.midY();
  if (hasArabicScalar(a.text)) return a.minX > b.minX;
  return a.minX < b.minX;
}

// --- Recognition ---

// Tesseract's OpenMP threading, when its library has it: one internal thread per engine.
// Its network layers ask for a fixed team size, which only the thread limit (read from the
// environment when the process starts) or no active parallel levels on this thread can
// hold back; so this thread gets no active levels.
void oneInternalThread() {
  using SetInt = void (*)(int);
  static auto levels = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  static auto threads = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (levels) levels(0);
  if (threads) threads(1);
}

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  bool ready = false;
};

// One engine per thread, made on first use and reused for every later picture.
tesseract::TessBaseAPI* threadEngine() {
  thread_local Engine engine;
  if (!engine.api) {
    oneInternalThread();
    engine.api = std::make_unique<tesseract::TessBaseAPI>();
    // Arabic first, English where the Arabic data is missing.
    for (const char* langs : {"ara+eng", "eng"}) {
      if (engine.api->Init(nullptr, langs, tesseract::OEM_LSTM_ONLY) == 0) {
        engine.ready = true;
        break;
      }
    }
    if (engine.ready) {
      engine.api->SetPageSegMode(tesseract::PSM_AUTO);
      engine.api->SetVariable("debug_file", "/dev/null");
    }
  }
  return engine.ready ? engine.api.get() : nullptr;
}

std::vector<Piece> recognise(const GrayImage& pic) {
  std::vector<Piece> pieces;
  tesseract::TessBaseAPI* api = threadEngine();
  oneInternalThread();
  if (!api || pic.empty() || pic.pixels.size() < static_cast<size_t>(pic.width) * pic.height) return pieces;
  api->SetImage(pic.pixels.data(), pic.width, pic.height, 1, pic.width);
  api->SetSourceResolution(200);
  if (api->Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    const double w = pic.width, h = pic.height;
    if (it) {
      do {
        std::unique_ptr<char[]> utf8(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        int l = 0, t = 0, r = 0, b = 0;
        if (!utf8 || !it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
        Piece p{l / w, 1 - b / h, r / w, 1 - t / h, utf8.get()};
        while (!p.text.empty() && (p.text.back() == '\n' || p.text.back() == ' ')) p.text.pop_back();
        pieces.push_back(std::move(p));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
  }
  api->Clear();
  return pieces;
}

// --- Pictures ---

uint8_t luminance(unsigned r, unsigned g, unsigned b) { return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000); }

// Interleaved 8-bit samples to grey, transparent parts on white paper.
GrayImage toGray(const uint8_t* data, int width, int height, int stride, int channels, bool alpha) {
  GrayImage img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = data + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + static_cast<size_t>(x) * channels;
      unsigned v = channels >= 3 ? luminance(px[0], px[1], px[2]) : px[0];
      if (alpha) {
        unsigned a = px[channels - 1];
        v = (v * a + 255 * (255 - a) + 127) / 255;
      }
      img.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
    }
  }
  return img;
}

// JPEG, PNG, TIFF, BMP, GIF and whatever else gdk-pixbuf knows, with the EXIF orientation.
GrayImage loadWithPixbuf(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GrayImage img;
  if (pb) {
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pb);
    if (upright && gdk_pixbuf_get_bits_per_sample(upright) == 8 &&
        gdk_pixbuf_get_colorspace(upright) == GDK_COLORSPACE_RGB) {
      img = toGray(gdk_pixbuf_read_pixels(upright), gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright),
                   gdk_pixbuf_get_rowstride(upright), gdk_pixbuf_get_n_channels(upright),
                   gdk_pixbuf_get_has_alpha(upright));
    }
    if (upright) g_object_unref(upright);
  }
  g_object_unref(loader);
  return img;
}

// HEIC and HEIF; libheif applies the stored rotation and mirroring while decoding.
GrayImage loadWithHeif(const std::string& bytes) {
  GrayImage img;
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
          heif_error_Ok) {
    int stride = 0;
    const uint8_t* data = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    int w = heif_image_get_width(image, heif_channel_interleaved), h = heif_image_get_height(image, heif_channel_interleaved);
    if (data && w > 0 && h > 0) img = toGray(data, w, h, stride, 3, false);
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return img;
}

// WebP and the other kinds leptonica reads.
GrayImage loadWithLeptonica(const std::string& bytes) {
  GrayImage img;
  PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (!pix) return img;
  PIX* gray = pixConvertTo8(pix, 0);
  if (gray) {
    int w = pixGetWidth(gray), h = pixGetHeight(gray);
    img = GrayImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        l_uint32 v = 0;
        pixGetPixel(gray, x, y, &v);
        img.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
      }
    }
    pixDestroy(&gray);
  }
  pixDestroy(&pix);
  return img;
}

GrayImage loadPhoto(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readFile(file);
  } catch (const std::exception&) {
    return {};
  }
  if (bytes.empty()) return {};
  GrayImage img = loadWithPixbuf(bytes);
  if (img.empty()) img = loadWithHeif(bytes);
  if (img.empty()) img = loadWithLeptonica(bytes);
  return img;
}

}  // namespace

std::string joinPieces(std::vector<Piece> all) {
  std::vector<Piece> pieces;
  for (Piece& p : all) {
    if (!text::trimWhitespaceAndNewlines(p.text).empty()) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) return "";
  // Insertion sort: stays in bounds and ends whatever the comparison answers.
  for (size_t i = 1; i < pieces.size(); ++i) {
    for (size_t j = i; j > 0 && readsBefore(pieces[j], pieces[j - 1]); --j) std::swap(pieces[j], pieces[j - 1]);
  }
  std::vector<double> heights;
  for (const Piece& p : pieces) heights.push_back(p.height());
  std::sort(heights.begin(), heights.end());
  const double m = heights[heights.size() / 2];

  std::string out = pieces[0].text;
  double previousBottom = pieces[0].minY;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (previousBottom - p.maxY > 1.1 * m) {
      out += "\n\n";
    } else if (std::abs(previousBottom - p.minY) < 0.3 * m) {
      out += ' ';
    } else {
      out += '\n';
    }
    out += p.text;
    previousBottom = p.minY;
  }
  return out;
}

std::string ocr(const GrayImage& picture) {
  try {
    return joinPieces(recognise(picture));
  } catch (const std::exception&) {
    return "";
  }
}

std::string ocrImage(const std::filesystem::path& file) {
  GrayImage img = loadPhoto(file);
  return img.empty() ? std::string() : ocr(img);
}

double renderScale(double width, double height) {
  const double longSide = std::max(width, height);
  if (!(longSide > 0)) return 1.0;
  return std::clamp(2200.0 / longSide, 1.0, 3.0);
}

std::string ocrPages(int count, const std::function<GrayImage(int)>& render) {
  if (count <= 0) return "";
  std::vector<std::string> texts(static_cast<size_t>(count));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i = next++; i < count; i = next++) {
      GrayImage img = render(i);
      if (!img.empty()) texts[static_cast<size_t>(i)] = ocr(img) + "\n\n";
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int threads = static_cast<int>(std::min<unsigned>(cores, static_cast<unsigned>(count)));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::string out;
  for (const std::string& t : texts) out += t;
  return out;
}

}  // namespace ov::Scan
