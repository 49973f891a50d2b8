// Constant-bit-rate mono MP3 through LAME, with an ID3v2 tag and no ID3v1 trailer. The
// stream goes to a temporary file beside the target, which it replaces once complete; long
// sounds are encoded in stretches on every core.
#include <lame/lame.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "audio/audio_err.h"
#include "audio/encode.h"
#include "audio/stretch_pipeline.h"
#include "platform/files.h"

namespace ov::Encode {

namespace {

// LAME's worst case for one chunk: 1.25 x 8192 + 7200 bytes.
constexpr int kChunk = 8192;
constexpr int kOutSize = 17440;

struct LameCloser {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

// What id3tag_set_textinfo_utf16 takes: a byte-order mark, the text's UTF-16 code units,
// and a terminating zero. The mark makes LAME store the frame as UTF-16 with a BOM.
std::vector<unsigned short> utf16WithBom(const std::string& text) {
  std::vector<UChar> units(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), int32_t(units.size()), &length, text.data(), int32_t(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) length = 0;
  std::vector<unsigned short> out;
  out.reserve(size_t(length) + 2);
  out.push_back(0xFEFF);
  for (int32_t i = 0; i < length; ++i) out.push_back(units[size_t(i)]);
  out.push_back(0);
  return out;
}

void setTags(lame_global_flags* g, const Meta& meta, int track) {
  if (!meta.title.empty()) id3tag_set_textinfo_utf16(g, "TALB", utf16WithBom(meta.title).data());
  if (!meta.author.empty()) id3tag_set_textinfo_utf16(g, "TPE1", utf16WithBom(meta.author).data());
  if (!meta.genre.empty()) id3tag_set_genre(g, meta.genre.c_str());
  if (!meta.comment.empty()) id3tag_set_comment(g, meta.comment.c_str());
  if (track > 0) id3tag_set_track(g, std::to_string(track).c_str());
}

using LamePtr = std::unique_ptr<lame_global_flags, LameCloser>;

// A LAME encoder as the book's: with tags (and LAME's Info frame) for the start of the
// stream, bare for a stretch that continues it.
LamePtr openLame(int rate, int kbps, const Meta* meta, int track) {
  LamePtr lame(lame_init());
  if (!lame) throw AudioErr::encode("lame");
  lame_global_flags* g = lame.get();
  lame_set_in_samplerate(g, rate);
  lame_set_out_samplerate(g, rate);
  lame_set_num_channels(g, 1);
  lame_set_mode(g, MONO);
  lame_set_brate(g, kbps);
  lame_set_VBR(g, vbr_off);
  lame_set_quality(g, 2);
  if (meta) {
    lame_set_write_id3tag_automatic(g, 1);
    id3tag_init(g);
    id3tag_v2_only(g);
    setTags(g, *meta, track);
  } else {
    lame_set_write_id3tag_automatic(g, 0);
    lame_set_bWriteVbrTag(g, 0);
  }
  if (lame_init_params(g) < 0) throw AudioErr::encode("lame params");
  return lame;
}

// Feeds samples through LAME and hands each piece of stream to `out`.
template <class Out>
void encodeSamples(lame_global_flags* g, const float* x, size_t n, std::vector<unsigned char>& buf, Out&& out) {
  for (size_t p = 0; p < n; p += kChunk) {
    const int k = int(std::min<size_t>(kChunk, n - p));
    // Mono input goes in as both channels; LAME reads only the left one in mono mode.
    const int r = lame_encode_buffer_ieee_float(g, x + p, x + p, k, buf.data(), kOutSize);
    if (r < 0) throw AudioErr::encode("lame " + std::to_string(r));
    out(reinterpret_cast<const char*>(buf.data()), size_t(r));
  }
}

template <class Out>
void flushLame(lame_global_flags* g, std::vector<unsigned char>& buf, Out&& out) {
  const int r = lame_encode_flush(g, buf.data(), kOutSize);
  if (r > 0) out(reinterpret_cast<const char*>(buf.data()), size_t(r));
}

// ---- Stretches and their joins ----
//
// An MPEG-1 Layer III frame's main data may begin in the frames before it (LAME's bit
// reservoir): main_data_begin counts the bytes back from the frame's own main data. At a
// join, the first frame taken from the later stretch reaches back into bytes its own
// encoder wrote into pre-roll frames that are not kept. The join is placed at a frame
// whose reach fits in the room the earlier stretch left unused before that frame, and
// those bytes are copied over.

constexpr size_t kSamplesPerFrame = 1152;
constexpr size_t kPrerollFrames = 48;
constexpr size_t kLookaheadFrames = 10;
constexpr size_t kJoinSearch = 6;

struct FrameSpan {
  size_t offset = 0;    // header
  size_t mainData = 0;  // first byte after the side information
  size_t end = 0;
  unsigned reach = 0;   // main_data_begin
};

// The MPEG-1 Layer III frames from `at` on; stops at anything else.
std::vector<FrameSpan> frames(const std::string& b, size_t at) {
  static constexpr int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kRates[4] = {44100, 48000, 32000, 0};
  std::vector<FrameSpan> out;
  while (at + 4 <= b.size()) {
    const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (u(at) != 0xFF || (u(at + 1) & 0xFE) != 0xFA) break;  // MPEG-1, layer III
    const bool crc = (u(at + 1) & 1) == 0;
    const int kbps = kKbps[u(at + 2) >> 4];
    const int rate = kRates[(u(at + 2) >> 2) & 3];
    if (kbps == 0 || rate == 0) break;
    const size_t length = size_t(144000 * kbps / rate) + ((u(at + 2) >> 1) & 1);
    const bool mono = (u(at + 3) >> 6) == 3;
    const size_t side = at + 4 + (crc ? 2 : 0);
    const size_t data = side + (mono ? 17 : 32);
    if (at + length > b.size() || data > at + length) break;
    FrameSpan f;
    f.offset = at;
    f.mainData = data;
    f.end = at + length;
    f.reach = unsigned(u(side)) << 1 | unsigned(u(side + 1)) >> 7;
    out.push_back(f);
    at += length;
  }
  return out;
}

// What one stretch made: its whole stream, where each frame lies, and the place of its
// first frame in the book.
struct Mp3Run {
  std::string bytes;
  std::string prefix;  // the tag and LAME's Info frame, first stretch only
  std::vector<FrameSpan> spans;
  int64_t firstFrame = 0;
  int64_t keepFromFrame = 0;
};

// Offsets of the last n main-data bytes before frame i, in stream order; fewer when the
// frames before it hold fewer.
std::vector<size_t> mainDataBefore(const Mp3Run& r, size_t i, size_t n) {
  std::vector<size_t> out;
  for (size_t k = i; k-- > 0 && out.size() < n;)
    for (size_t p = r.spans[k].end; p-- > r.spans[k].mainData && out.size() < n;) out.push_back(p);
  std::reverse(out.begin(), out.end());
  return out;
}

class Mp3Book final : public BookWriter {
 public:
  Mp3Book(double sr, const std::filesystem::path& url, int kbps, const Meta& meta, int track, Stretches stretches)
      : file_(url), buf_(kOutSize), kbps_(kbps) {
    rate_ = sr >= 0 && sr <= double(INT_MAX) ? int(sr) : 0;
    lame_ = openLame(rate_, kbps, &meta, track);
    out_ = std::fopen(file_.tempPath().c_str(), "wb");
    if (!out_) throw std::system_error(errno, std::generic_category(), "cannot create " + url.string());
    const unsigned threads = encoderThreads(stretches.threads);
    // Joins rely on MPEG-1 frames of 1152 samples; other rates run in one pass.
    const bool mpeg1 = lame_get_version(lame_.get()) == 1 && lame_get_framesize(lame_.get()) == int(kSamplesPerFrame);
    if (threads > 1 && mpeg1) {
      const double wanted = std::isfinite(stretches.seconds) ? std::clamp(stretches.seconds, 1.0, 86400.0) : 40.0;
      const size_t stretch = std::max<size_t>(kJoinSearch + 1, size_t(wanted * sr) / kSamplesPerFrame) * kSamplesPerFrame;
      firstMeta_ = meta;
      firstTrack_ = track;
      parallel_ = std::make_unique<StretchPipeline<Mp3Run>>(
          stretch, kPrerollFrames * kSamplesPerFrame, kLookaheadFrames * kSamplesPerFrame, threads,
          [this](const Stretch& s) { return encodeStretch(s); }, [this](Mp3Run&& r) { join(std::move(r)); });
    }
  }

  ~Mp3Book() override {
    parallel_.reset();
    if (out_) std::fclose(out_);
  }

  void append(const float* x, size_t n) override {
    length_ += n;
    if (parallel_) parallel_->append(x, n);
    else encodeSamples(lame_.get(), x, n, buf_, [this](const char* b, size_t k) { write(b, k); });
  }

  size_t length() const override { return length_; }

  void finish(const Chapters&) override {
    if (parallel_) {
      parallel_->finish();
      if (held_) writeFrames(*held_, held_->spans.size());
    } else {
      flushLame(lame_.get(), buf_, [this](const char* b, size_t k) { write(b, k); });
    }
    const int closed = std::fclose(out_);
    out_ = nullptr;
    if (closed != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file_.target().string());
    file_.commit();
  }

 private:
  void write(const char* b, size_t n) {
    if (n > 0 && std::fwrite(b, 1, n, out_) != n)
      throw std::system_error(errno, std::generic_category(), "cannot write " + file_.target().string());
  }

  Mp3Run encodeStretch(const Stretch& s) const {
    LamePtr lame = openLame(rate_, kbps_, s.first ? &firstMeta_ : nullptr, firstTrack_);
    std::vector<unsigned char> buf(kOutSize);
    Mp3Run r;
    const auto gather = [&r](const char* b, size_t n) { r.bytes.append(b, n); };
    encodeSamples(lame.get(), s.input.data(), s.input.size(), buf, gather);
    flushLame(lame.get(), buf, gather);

    size_t at = 0;
    if (s.first) {
      // The ID3v2 tag (ten bytes of header, a sync-safe size) and LAME's Info frame.
      if (r.bytes.compare(0, 3, "ID3") == 0 && r.bytes.size() >= 10) {
        size_t size = 0;
        for (size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(r.bytes[i]) & 0x7F);
        at = 10 + size;
      }
      // LAME leaves out its Info frame when a frame at the book's rate is too small for it.
      std::vector<unsigned char> info(2880);
      if (lame_get_lametag_frame(lame.get(), info.data(), info.size()) > 0) {
        const std::vector<FrameSpan> first = frames(r.bytes, at);
        if (!first.empty()) at = first.front().end;
      }
    }
    r.prefix = r.bytes.substr(0, at);
    r.spans = frames(r.bytes, at);
    r.firstFrame = s.inputStart / int64_t(kSamplesPerFrame);
    r.keepFromFrame = s.keepFrom / int64_t(kSamplesPerFrame);
    return r;
  }

  // Writes the held stretch's frames up to (not including) `upTo`.
  void writeFrames(const Mp3Run& r, size_t upTo) {
    if (upTo <= heldFrom_) return;
    const size_t from = r.spans[heldFrom_].offset;
    write(r.bytes.data() + from, r.spans[upTo - 1].end - from);
  }

  void join(Mp3Run&& next) {
    if (!held_) {
      write(next.prefix.data(), next.prefix.size());
      held_ = std::make_unique<Mp3Run>(std::move(next));
      heldFrom_ = 0;
      return;
    }
    Mp3Run& prev = *held_;
    // Frame g of the book is prev.spans[g - prev.firstFrame] and next.spans[g - next.firstFrame].
    const int64_t start = next.keepFromFrame;
    int64_t chosen = -1;
    for (int64_t g = start; g < start + int64_t(kJoinSearch); ++g) {
      const int64_t p = g - prev.firstFrame, q = g - next.firstFrame;
      if (p <= int64_t(heldFrom_) || p >= int64_t(prev.spans.size()) || q >= int64_t(next.spans.size())) break;
      if (next.spans[size_t(q)].reach <= prev.spans[size_t(p)].reach) {
        chosen = g;
        break;
      }
    }
    // No frame fits (never seen in practice): join at the stretch's start, with as much of
    // the reservoir as there is room for.
    if (chosen < 0) chosen = std::min<int64_t>(start, prev.firstFrame + int64_t(prev.spans.size()));
    const size_t p = size_t(chosen - prev.firstFrame), q = size_t(chosen - next.firstFrame);

    if (q < next.spans.size()) {
      const size_t room = p < prev.spans.size() ? prev.spans[p].reach : 0;
      const size_t want = std::min<size_t>(next.spans[q].reach, room);
      const std::vector<size_t> to = mainDataBefore(prev, p, want);
      const std::vector<size_t> from = mainDataBefore(next, q, want);
      const size_t n = std::min(to.size(), from.size());
      for (size_t i = 0; i < n; ++i) prev.bytes[to[to.size() - n + i]] = next.bytes[from[from.size() - n + i]];
    }
    writeFrames(prev, p);
    held_ = std::make_unique<Mp3Run>(std::move(next));
    heldFrom_ = q;
  }

  AtomicFile file_;
  std::vector<unsigned char> buf_;
  int kbps_ = 0;
  int rate_ = 0;
  LamePtr lame_;
  std::FILE* out_ = nullptr;
  Meta firstMeta_;
  int firstTrack_ = 0;
  std::unique_ptr<StretchPipeline<Mp3Run>> parallel_;
  std::unique_ptr<Mp3Run> held_;  // the last stretch, written once the next one has joined it
  size_t heldFrom_ = 0;           // its frames before this one are written
  size_t length_ = 0;
};

}  // namespace

std::unique_ptr<BookWriter> mp3Writer(double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
                                      int track, Stretches stretches) {
  return std::make_unique<Mp3Book>(sr, url, kbps, meta, track, stretches);
}

void mp3(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Meta& meta, int track,
         Stretches stretches) {
  auto writer = mp3Writer(sr, url, kbps, meta, track, stretches);
  writer->append(samples.data(), samples.size());
  writer->finish({});
}

}  // namespace ov::Encode
