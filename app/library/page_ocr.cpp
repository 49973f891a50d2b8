#include "page_ocr.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "read_failure.h"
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

// One OCR job's bounds as its threads and the recognition see them.
class Job {
 public:
  explicit Job(const OcrControl& control)
      : control_(control), deadline_(std::chrono::steady_clock::now() + control.maxTime) {}

  // Whether the job must end now; the first answer "yes" is kept.
  bool mustStop() {
    if (stopped_.load()) return true;
    if (control_.stop.stop_requested() || std::chrono::steady_clock::now() >= deadline_) stopped_ = true;
    return stopped_.load();
  }
  bool stopped() const { return stopped_.load(); }

  // Throws the refusal of a job that was stopped before all of its work was done.
  void throwIfStopped() const {
    if (!stopped_.load()) return;
    if (control_.stop.stop_requested()) throw ReadRefusal("cancelled", "reading was cancelled");
    throw ReadRefusal("tooSlow", "OCR ran past its time");
  }

  void pageDone(int total) {
    std::lock_guard lock(progressLock_);
    ++done_;
    if (control_.progress) control_.progress(done_, total);
  }

 private:
  const OcrControl& control_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stopped_{false};
  std::mutex progressLock_;
  int done_ = 0;
};

// Tesseract asks this between words: true ends the recognition of the picture.
bool cancelRecognition(void* job, int) { return static_cast<Job*>(job)->mustStop(); }

std::vector<Piece> recognise(const GrayImage& pic, Job* job = nullptr) {
  std::vector<Piece> pieces;
  tesseract::TessBaseAPI* api = threadEngine();
  oneInternalThread();
  if (!api || pic.empty() || pic.pixels.size() < static_cast<size_t>(pic.width) * pic.height) return pieces;
  api->SetImage(pic.pixels.data(), pic.width, pic.height, 1, pic.width);
  api->SetSourceResolution(200);
  tesseract::ETEXT_DESC monitor;
  if (job) {
    monitor.cancel = cancelRecognition;
    monitor.cancel_this = job;
  }
  if (api->Recognize(job ? &monitor : nullptr) == 0 && !(job && job->stopped())) {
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

bool photoFits(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxPhotoPixels && width * height <= kMaxPhotoPixels;
}

// A loader's answer: the picture, or nothing, and whether it declared too many pixels.
struct Loaded {
  GrayImage image;
  bool tooLarge = false;
};

// The declared size arrives before any pixel is decoded; a size of 0 × 0 makes the loader
// stop there.
void refuseHugeSize(GdkPixbufLoader* loader, int width, int height, gpointer tooLarge) {
  if (photoFits(width, height)) return;
  *static_cast<bool*>(tooLarge) = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// JPEG, PNG, TIFF, BMP, GIF and whatever else gdk-pixbuf knows, with the EXIF orientation.
Loaded loadWithPixbuf(const std::string& bytes) {
  Loaded out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(refuseHugeSize), &out.tooLarge);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && !out.tooLarge;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) {
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pb);
    if (upright && gdk_pixbuf_get_bits_per_sample(upright) == 8 &&
        gdk_pixbuf_get_colorspace(upright) == GDK_COLORSPACE_RGB) {
      out.image = toGray(gdk_pixbuf_read_pixels(upright), gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright),
                         gdk_pixbuf_get_rowstride(upright), gdk_pixbuf_get_n_channels(upright),
                         gdk_pixbuf_get_has_alpha(upright));
    }
    if (upright) g_object_unref(upright);
  }
  g_object_unref(loader);
  return out;
}

// HEIC and HEIF; libheif applies the stored rotation and mirroring while decoding.
Loaded loadWithHeif(const std::string& bytes) {
  Loaded out;
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    out.tooLarge = !photoFits(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    if (!out.tooLarge &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
            heif_error_Ok) {
      int stride = 0;
      const uint8_t* data = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
      int w = heif_image_get_width(image, heif_channel_interleaved),
          h = heif_image_get_height(image, heif_channel_interleaved);
      if (data && photoFits(w, h)) out.image = toGray(data, w, h, stride, 3, false);
    }
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

// WebP and the other kinds leptonica reads; the header is read first.
Loaded loadWithLeptonica(const std::string& bytes) {
  Loaded out;
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0) return out;
  out.tooLarge = !photoFits(w, h);
  if (out.tooLarge) return out;
  PIX* pix = pixReadMem(data, bytes.size());
  if (!pix) return out;
  PIX* gray = pixConvertTo8(pix, 0);
  if (gray) {
    w = pixGetWidth(gray);
    h = pixGetHeight(gray);
    out.image = GrayImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        l_uint32 v = 0;
        pixGetPixel(gray, x, y, &v);
        out.image.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
      }
    }
    pixDestroy(&gray);
  }
  pixDestroy(&pix);
  return out;
}

// The photo as a grey picture; empty when no loader can read it. Throws ReadRefusal
// "pictureTooLarge" when a loader finds it declares more than kMaxPhotoPixels.
GrayImage loadPhoto(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readManuscriptFile(file);
  } catch (const std::system_error& e) {
    if (e.code().value() == EFBIG) throw;  // too large: said at once, before any of it is read
    return {};
  } catch (const std::exception&) {
    return {};
  }
  if (bytes.empty()) return {};
  for (auto load : {loadWithPixbuf, loadWithHeif, loadWithLeptonica}) {
    Loaded l = load(bytes);
    if (l.tooLarge) {
      throw ReadRefusal("pictureTooLarge", "the picture declares more than " + std::to_string(kMaxPhotoPixels) +
                                               " pixels: " + file.string());
    }
    if (!l.image.empty()) return std::move(l.image);
  }
  return {};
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
  try {
    return ocrImage(file, OcrControl{});
  } catch (const ReadRefusal&) {
    return "";
  }
}

std::string ocrImage(const std::filesystem::path& file, const OcrControl& control) {
  Job job(control);
  GrayImage img = loadPhoto(file);
  if (img.empty()) return "";
  std::string text;
  try {
    text = joinPieces(recognise(img, &job));
  } catch (const std::exception&) {
    return "";
  }
  job.throwIfStopped();
  return text;
}

double renderScale(double width, double height) {
  const double longSide = std::max(width, height);
  if (!(longSide > 0) || !std::isfinite(longSide)) return 1.0;
  const double scale = std::clamp(2200.0 / longSide, 1.0, 3.0);
  const double area = width * height;
  // A page so large that even that scale makes a huge bitmap is drawn smaller.
  if (area > 0 && area * scale * scale > kMaxPagePixels) return std::sqrt(kMaxPagePixels / area);
  return scale;
}

std::string ocrPages(int count, const std::function<PageRenderer()>& makeRenderer, const OcrControl& control) {
  if (count <= 0) return "";
  if (count > control.maxPages) {
    throw ReadRefusal("tooManyPages",
                      std::to_string(count) + " pages to read by OCR, more than " + std::to_string(control.maxPages));
  }
  Job job(control);
  std::vector<std::string> texts(static_cast<size_t>(count));
  std::atomic<int> next{0};
  auto work = [&] {
    PageRenderer render;
    try {
      render = makeRenderer();
    } catch (const std::exception&) {
      return;  // the other threads read the pages
    }
    for (int i = next++; i < count && !job.mustStop(); i = next++) {
      GrayImage img;
      try {
        img = render(i);
      } catch (const std::exception&) {  // a page that cannot be rendered gives no text
      }
      if (!img.empty()) {
        try {
          texts[static_cast<size_t>(i)] = joinPieces(recognise(img, &job)) + "\n\n";
        } catch (const std::exception&) {
          texts[static_cast<size_t>(i)] = "\n\n";
        }
      }
      job.pageDone(count);
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int threads = static_cast<int>(std::min<unsigned>(cores, static_cast<unsigned>(count)));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  job.throwIfStopped();
  std::string out;
  for (const std::string& t : texts) out += t;
  return out;
}

}  // namespace ov::Scan
