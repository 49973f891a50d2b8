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
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/audio_err.h"
#include "audio/encode.h"
#include "audio/mp3_stream.h"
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
void encodeSamples(lame_global_flags* g, const float* x, size_t n, std::vector<unsigned char>& buf, Out&& out,
                   const std::function<void(size_t)>& poll) {
  for (size_t p = 0; p < n; p += kChunk) {
    // About every 0.75 s of sound: whether to stop, and how far it got.
    if (poll && (p / kChunk) % 4 == 0) poll(p);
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

// ---- LAME's Info frame ----
//
// LAME starts the stream with a placeholder frame for its Info tag (frame count, byte
// count, seek table, encoder delay and padding, CRCs), which players use to play exactly
// the samples given, without the encoder's delay and padding. Once the stream is complete
// the placeholder is overwritten with the tag.

// Where the ID3v2 tag ends: ten bytes of header and a sync-safe size; 0 without a tag.
size_t id3End(std::string_view b) {
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return 0;
  size_t size = 0;
  for (size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(b[i]) & 0x7F);
  return 10 + size;
}

// LAME's Info frame for what the encoder has made so far; empty when it writes none.
std::string infoFrame(lame_global_flags* g) {
  std::string tag(2880, '\0');
  const size_t n = lame_get_lametag_frame(g, reinterpret_cast<unsigned char*>(tag.data()), tag.size());
  tag.resize(n <= tag.size() ? n : 0);
  return tag;
}

// ---- Stretches and their joins ----
//
// An MPEG-1 Layer III frame's main data may begin in the frames before it (LAME's bit
// reservoir): main_data_begin counts the bytes back from the frame's own main data. Every
// stretch starts on a frame of the whole sound, so frame k of its encoder is a frame of the
// book. At a join, the first frame taken from the later stretch reaches back into bytes its
// own encoder wrote into pre-roll frames that are not kept. The join is placed at a frame
// whose reach fits in the room the earlier stretch left before that frame (the bytes the
// earlier encoder's own frame there used) and whose first window fits the earlier frame's
// last one; those bytes are copied over. Where no frame fits, the later stretch is encoded
// again by one encoder together with the earlier one, so the stream stays valid.

constexpr size_t kSamplesPerFrame = 1152;
constexpr size_t kPrerollFrames = 48;
constexpr size_t kLookaheadFrames = 20;
constexpr unsigned kMaxJoinFrames = 16;  // leaves the look-ahead's last frames, which see the flush

using Mp3Stream::Frame;

// What one encoder made: its whole stream, where each frame lies, the place of its first
// frame in the book, and the samples it was given (for encoding them again).
struct Mp3Run {
  std::string bytes;
  std::string prefix;   // the first stretch's tag and LAME's Info placeholder
  std::string infoTag;  // the first stretch's Info frame, describing its own stream
  std::vector<Frame> spans;
  Samples input;
  int64_t inputStart = 0;
  bool first = false;
  int64_t firstFrame = 0;
  int64_t keepFromFrame = 0;
};

class Mp3Book final : public BookWriter {
 public:
  Mp3Book(double sr, const std::filesystem::path& url, int kbps, const Meta& meta, int track, Stretches stretches,
          Watch watch)
      : file_(url), buf_(kOutSize), kbps_(kbps), watch_(std::move(watch)) {
    rate_ = sr >= 0 && sr <= double(INT_MAX) ? int(sr) : 0;
    lame_ = openLame(rate_, kbps, &meta, track);
    out_ = std::fopen(file_.tempPath().c_str(), "wb");
    if (!out_) throw std::system_error(errno, std::generic_category(), "cannot create " + url.string());
    const unsigned threads = encoderThreads(stretches.threads);
    // Joins rely on MPEG-1 frames of 1152 samples; other rates run in one pass.
    const bool mpeg1 = lame_get_version(lame_.get()) == 1 && lame_get_framesize(lame_.get()) == int(kSamplesPerFrame);
    if (threads > 1 && mpeg1) {
      const double wanted = std::isfinite(stretches.seconds) ? std::clamp(stretches.seconds, 1.0, 86400.0) : 40.0;
      // LAME pads a frame with one byte where the stream's byte count falls behind the bit
      // rate, a pattern that repeats every `period` frames from the encoder's start. Starting
      // every encoder at a multiple of it keeps their frame sizes, and so their reservoirs,
      // in step with each other.
      const size_t period = size_t(rate_) / std::gcd(size_t(144000) * size_t(kbps), size_t(rate_));
      const auto whole = [period](size_t frames) { return (frames + period - 1) / period * period; };
      const size_t stretch =
          whole(std::max<size_t>(kMaxJoinFrames + 1, size_t(wanted * sr) / kSamplesPerFrame)) * kSamplesPerFrame;
      const size_t preroll = whole(kPrerollFrames) * kSamplesPerFrame;
      joinFrames_ = std::min(stretches.mp3JoinFrames, kMaxJoinFrames);
      firstMeta_ = meta;
      firstTrack_ = track;
      parallel_ = std::make_unique<StretchPipeline<Mp3Run>>(
          stretch, preroll, kLookaheadFrames * kSamplesPerFrame, threads,
          [this](const Stretch& s) { return encodeRun(s.input, s.inputStart, s.keepFrom, s.first); },
          [this](Mp3Run&& r) { join(std::move(r)); },
          [this](int64_t done) {
            if (watch_.encoded) watch_.encoded(size_t(std::min<int64_t>(done, int64_t(length_))));
          });
    }
  }

  ~Mp3Book() override {
    parallel_.reset();
    if (out_) std::fclose(out_);
  }

  void append(const float* x, size_t n) override {
    length_ += n;
    if (parallel_) parallel_->append(x, n);
    else
      encodeSamples(lame_.get(), x, n, buf_, [this](const char* b, size_t k) { write(b, k); },
                    [this, before = length_ - n](size_t p) {
                      pollStop();
                      if (watch_.encoded) watch_.encoded(before + p);
                    });
  }

  size_t length() const override { return length_; }

  void finish(const Chapters&) override {
    pollStop();
    if (parallel_) {
      parallel_->finish();
      if (held_) writeFrames(*held_, held_->spans.size());
      writeJoinedInfo();
    } else {
      flushLame(lame_.get(), buf_, [this](const char* b, size_t k) { write(b, k); });
      const std::string tag = infoFrame(lame_.get());
      if (!tag.empty()) overwrite(id3End(head_), tag);
    }
    const int closed = std::fclose(out_);
    out_ = nullptr;
    if (closed != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file_.target().string());
    file_.commit();
  }

 private:
  void pollStop() const {
    if (watch_.stop && watch_.stop()) throw Stopped();
  }

  void write(const char* b, size_t n) {
    if (head_.size() < 10) head_.append(b, std::min(n, 10 - head_.size()));
    if (n > 0 && std::fwrite(b, 1, n, out_) != n) failedWrite();
  }

  [[noreturn]] void failedWrite() const {
    throw std::system_error(errno, std::generic_category(), "cannot write " + file_.target().string());
  }

  void overwrite(size_t at, const std::string& bytes) {
    if (std::fseek(out_, long(at), SEEK_SET) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size())
      failedWrite();
  }

  // The joined stream's Info tag: the first encoder's, rewritten for the whole stream.
  void writeJoinedInfo() {
    if (infoTag_.empty()) return;
    const uint64_t delay = uint64_t(lame_get_encoder_delay(lame_.get()));
    const uint64_t covered = uint64_t(frameCount_) * kSamplesPerFrame;
    if (covered < delay + length_) return;
    Mp3Stream::Summary s;
    s.frames = frameCount_;
    s.bytes = infoTag_.size() + audioBytes_;
    s.musicCrc = musicCrc_;
    s.delay = unsigned(delay);
    s.padding = unsigned(std::min<uint64_t>(covered - delay - length_, UINT_MAX));
    s.kbps = unsigned(kbps_);
    std::string tag = infoTag_;
    // A tag that cannot be rewritten stays LAME's placeholder rather than describe a
    // shorter stream than this one.
    if (Mp3Stream::describe(tag, s)) overwrite(tagAt_, tag);
  }

  Mp3Run encodeRun(const Samples& input, int64_t inputStart, int64_t keepFrom, bool first) const {
    LamePtr lame = openLame(rate_, kbps_, first ? &firstMeta_ : nullptr, firstTrack_);
    std::vector<unsigned char> buf(kOutSize);
    Mp3Run r;
    const auto gather = [&r](const char* b, size_t n) { r.bytes.append(b, n); };
    encodeSamples(lame.get(), input.data(), input.size(), buf, gather, [this](size_t) { pollStop(); });
    flushLame(lame.get(), buf, gather);

    size_t at = 0;
    if (first) {
      at = id3End(r.bytes);
      r.infoTag = infoFrame(lame.get());
      if (!r.infoTag.empty()) {
        const std::vector<Frame> placeholder = Mp3Stream::frames(r.bytes, at);
        if (placeholder.empty() || placeholder.front().end - at != r.infoTag.size())
          throw AudioErr::encode("lame info frame");
        at = placeholder.front().end;
      }
    }
    r.prefix = r.bytes.substr(0, at);
    r.spans = Mp3Stream::frames(r.bytes, at);
    // A join copies frames by where the parser found them: all of the stream must be frames.
    if ((r.spans.empty() ? at : r.spans.back().end) != r.bytes.size()) throw AudioErr::encode("lame frames");
    r.input = input;
    r.inputStart = inputStart;
    r.first = first;
    r.firstFrame = inputStart / int64_t(kSamplesPerFrame);
    r.keepFromFrame = keepFrom / int64_t(kSamplesPerFrame);
    return r;
  }

  // The held stretch's frames from heldFrom_ up to (not including) `upTo`.
  void writeFrames(const Mp3Run& r, size_t upTo) {
    if (upTo <= heldFrom_) return;
    const size_t from = r.spans[heldFrom_].offset;
    const size_t n = r.spans[upTo - 1].end - from;
    write(r.bytes.data() + from, n);
    frameCount_ += uint32_t(upTo - heldFrom_);
    audioBytes_ += n;
    musicCrc_ = Mp3Stream::crc16(r.bytes.data() + from, n, musicCrc_);
  }

  // The first frame of the book at which `next` may take over from the held stretch.
  std::optional<int64_t> joinFrame(const Mp3Run& prev, const Mp3Run& next) const {
    for (int64_t g = next.keepFromFrame; g < next.keepFromFrame + int64_t(joinFrames_); ++g) {
      const int64_t p = g - prev.firstFrame, q = g - next.firstFrame;
      if (p <= int64_t(heldFrom_) || p >= int64_t(prev.spans.size()) || q <= 0 || q >= int64_t(next.spans.size()))
        break;
      const Frame& a = prev.spans[size_t(p)];
      const Frame& b = next.spans[size_t(q)];
      if (b.reach > a.reach || !Mp3Stream::windowsJoin(prev.spans[size_t(p) - 1].lastBlock, b.firstBlock)) continue;
      // The room must lie in frames not yet written, and the reservoir in the later stream.
      const std::vector<size_t> room = Mp3Stream::mainDataBefore(prev.spans, size_t(p), a.reach);
      if (room.size() < a.reach || (!room.empty() && room.front() < prev.spans[heldFrom_].mainData)) continue;
      if (Mp3Stream::mainDataBefore(next.spans, size_t(q), b.reach).size() < b.reach) continue;
      return g;
    }
    return std::nullopt;
  }

  // The held stretch and `next` encoded as one: its frames are the held stretch's, byte for
  // byte, up to where that one's samples end, so it takes over from any of them.
  Mp3Run encodeTogether(const Mp3Run& prev, const Mp3Run& next) const {
    Samples input(prev.input.begin(), prev.input.begin() + (next.inputStart - prev.inputStart));
    input.insert(input.end(), next.input.begin(), next.input.end());
    return encodeRun(input, prev.inputStart, prev.keepFromFrame * int64_t(kSamplesPerFrame), prev.first);
  }

  void join(Mp3Run&& next) {
    if (!held_) {
      write(next.prefix.data(), next.prefix.size());
      infoTag_ = next.infoTag;
      tagAt_ = next.prefix.size() - infoTag_.size();
      held_ = std::make_unique<Mp3Run>(std::move(next));
      heldFrom_ = 0;
      return;
    }
    Mp3Run& prev = *held_;
    const std::optional<int64_t> g = joinFrame(prev, next);
    if (!g) {
      held_ = std::make_unique<Mp3Run>(encodeTogether(prev, next));
      return;
    }
    const size_t p = size_t(*g - prev.firstFrame), q = size_t(*g - next.firstFrame);
    // The room the earlier stream left before frame p: zeros (ancillary data of the frame
    // before), then the later stream's reservoir for its frame q.
    const std::vector<size_t> room = Mp3Stream::mainDataBefore(prev.spans, p, prev.spans[p].reach);
    const std::vector<size_t> reservoir = Mp3Stream::mainDataBefore(next.spans, q, next.spans[q].reach);
    const size_t zeros = room.size() - reservoir.size();
    for (size_t i = 0; i < room.size(); ++i) prev.bytes[room[i]] = i < zeros ? '\0' : next.bytes[reservoir[i - zeros]];
    writeFrames(prev, p);
    held_ = std::make_unique<Mp3Run>(std::move(next));
    heldFrom_ = q;
  }

  AtomicFile file_;
  std::vector<unsigned char> buf_;
  int kbps_ = 0;
  Watch watch_;  // before the pipeline: its threads ask the stop test until they are joined
  int rate_ = 0;
  LamePtr lame_;  // the one-pass encoder; with stretches, only asked for its settings
  std::FILE* out_ = nullptr;
  std::string head_;  // the stream's first bytes, where an ID3v2 tag says its size
  Meta firstMeta_;
  int firstTrack_ = 0;
  unsigned joinFrames_ = 0;
  std::unique_ptr<StretchPipeline<Mp3Run>> parallel_;
  std::unique_ptr<Mp3Run> held_;  // the last stretch, written once the next one has joined it
  size_t heldFrom_ = 0;           // its frames before this one are written
  std::string infoTag_;           // the first stretch's Info frame, and where it lies
  size_t tagAt_ = 0;
  uint32_t frameCount_ = 0;  // audio frames written, their bytes and their CRC
  uint64_t audioBytes_ = 0;
  uint16_t musicCrc_ = 0;
  size_t length_ = 0;
};

}  // namespace

std::unique_ptr<BookWriter> mp3Writer(double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
                                      int track, Stretches stretches, Watch watch) {
  return std::make_unique<Mp3Book>(sr, url, kbps, meta, track, stretches, std::move(watch));
}

void mp3(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Meta& meta, int track,
         Stretches stretches) {
  auto writer = mp3Writer(sr, url, kbps, meta, track, stretches);
  writer->append(samples.data(), samples.size());
  writer->finish({});
}

}  // namespace ov::Encode
