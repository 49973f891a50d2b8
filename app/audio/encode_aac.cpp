// AAC in the iPod flavour of MPEG-4 through FFmpeg: the native "aac" encoder, the "ipod"
// muxer's QuickTime chapter text track, iTunes-style tags and a cover picture. Long sounds
// are encoded in stretches on every core; the packets wait in a spool beside the target
// until the container is written, in one go, once the chapters are known.
#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "audio/audio_err.h"
#include "audio/av_handles.h"
#include "audio/chapter_text_description.h"
#include "audio/encode.h"
#include "audio/packet_spool.h"
#include "audio/stretch_pipeline.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace ov::Encode {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const std::string& step, int code) {
  // No room left is no encoder fault: it is told apart so the person hears the disk is full.
  if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT))
    throw std::system_error(AVUNERROR(code), std::generic_category(), step);
  throw AudioErr::encode(step + ": " + avError(code));
}

struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

// The chapter sample stores the title's length in 16 bits; a longer title is cut at the
// last whole UTF-8 character that fits.
std::string fitTitle(const std::string& title) {
  constexpr size_t kMax = 65535;
  if (title.size() <= kMax) return title;
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return title.substr(0, end);
}

// The chapter track is a run of text samples, each lasting until the next one starts; a
// chapter that starts no later than the one before it is kept for 0.1 s, and the last one
// lasts to the end of the audio.
void addChapters(AVFormatContext* oc, const Chapters& chapters, double totalSeconds) {
  constexpr int64_t kMinMs = 100;
  const int64_t totalMs = std::llround(totalSeconds * 1000);
  int64_t prevStart = -kMinMs;
  for (size_t i = 0; i < chapters.size(); ++i) {
    const double requested = std::isfinite(chapters[i].second) ? chapters[i].second : 0;
    const int64_t start = std::max(std::max<int64_t>(std::llround(requested * 1000), 0), prevStart + kMinMs);
    int64_t end = totalMs;
    if (i + 1 < chapters.size() && std::isfinite(chapters[i + 1].second))
      end = std::llround(chapters[i + 1].second * 1000);
    end = std::max(end, start + kMinMs);

    auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!ch) throw AudioErr::encode("chapters: out of memory");
    ch->id = int64_t(i) + 1;
    ch->time_base = AVRational{1, 1000};
    ch->start = start;
    ch->end = end;
    av_dict_set(&ch->metadata, "title", fitTitle(chapters[i].first).c_str(), 0);
    auto* grown = static_cast<AVChapter**>(av_realloc_array(oc->chapters, oc->nb_chapters + 1, sizeof(AVChapter*)));
    if (!grown) {
      av_dict_free(&ch->metadata);
      av_free(ch);
      throw AudioErr::encode("chapters: out of memory");
    }
    oc->chapters = grown;
    oc->chapters[oc->nb_chapters++] = ch;
    prevStart = start;
  }
}

void setTag(AVDictionary** dict, const char* key, const std::string& value) {
  if (!value.empty()) av_dict_set(dict, key, value.c_str(), 0);
}

// Each tag goes to the iTunes-style atom that players read for it: title and album (©nam,
// ©alb), artist and album artist (©ART, aART), the narrator as composer (©wrt), genre
// (©gen), release date (©day), comment and description (©cmt, desc).
void setTags(AVFormatContext* oc, const Meta& meta) {
  setTag(&oc->metadata, "title", meta.title);
  setTag(&oc->metadata, "album", meta.title);
  setTag(&oc->metadata, "artist", meta.author);
  setTag(&oc->metadata, "album_artist", meta.author);
  setTag(&oc->metadata, "composer", meta.narrator);
  setTag(&oc->metadata, "genre", meta.genre);
  setTag(&oc->metadata, "date", meta.year);
  setTag(&oc->metadata, "comment", meta.comment);
  setTag(&oc->metadata, "description", meta.comment);
}

bool isPng(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 0x50;
}

unsigned be16(const std::string& b, size_t at) {
  return unsigned(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}

// The picture's size from its header (PNG's IHDR, JPEG's start-of-frame). The muxer wants
// one for every picture stream though the cover atom does not store it, so a picture whose
// header cannot be read still goes in, as 1 x 1.
std::pair<int, int> pictureSize(const std::string& b) {
  if (isPng(b) && b.size() >= 24) return {int(be16(b, 18)), int(be16(b, 22))};
  for (size_t at = 2; at + 9 < b.size();) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) break;
    const unsigned marker = static_cast<unsigned char>(b[at + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return {int(be16(b, at + 7)), int(be16(b, at + 5))};
    at += 2 + be16(b, at + 2);
  }
  return {1, 1};
}

// The muxer turns an attached-picture stream into the "covr" atom (PNG or JPEG by codec).
AVStream* addCover(AVFormatContext* oc, const std::string& bytes) {
  AVStream* st = avformat_new_stream(oc, nullptr);
  if (!st) throw AudioErr::encode("cover: out of memory");
  st->disposition = AV_DISPOSITION_ATTACHED_PIC;
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = isPng(bytes) ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
  const auto [w, h] = pictureSize(bytes);
  st->codecpar->width = w > 0 ? w : 1;
  st->codecpar->height = h > 0 ? h : 1;
  st->time_base = AVRational{1, 90000};
  return st;
}

void writeCover(AVFormatContext* oc, AVStream* st, const std::string& bytes) {
  av::Packet pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), int(bytes.size())) < 0) throw AudioErr::encode("cover: out of memory");
  std::copy(bytes.begin(), bytes.end(), pkt->data);
  pkt->stream_index = st->index;
  pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->pts = pkt->dts = 0;
  if (int r = av_write_frame(oc, pkt.get()); r < 0) fail("cover", r);
}

using CodecPtr = av::Codec;

CodecPtr openEncoder(int rate, int kbps, bool globalHeader) {
  av::quietEncoders();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw AudioErr::encode("no aac encoder");
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) throw AudioErr::encode("aac: out of memory");
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = rate;
  av_channel_layout_default(&enc->ch_layout, 1);
  enc->bit_rate = int64_t(kbps) * 1000;
  enc->time_base = AVRational{1, rate};
  if (globalHeader) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = avcodec_open2(enc.get(), codec, nullptr); r < 0) fail("aac encoder", r);
  return enc;
}

// One encoder over a run of samples, keeping the packets whose start lies in [keepFrom,
// keepTo) of the whole sound. Frames carry their place in the whole sound, so the packets
// do too.
class AacRun {
 public:
  AacRun(int rate, int kbps, bool globalHeader, int64_t keepFrom, int64_t keepTo,
         std::function<void(Packet&&)> take)
      : enc_(openEncoder(rate, kbps, globalHeader)),
        pkt_(av_packet_alloc()),
        frame_(av_frame_alloc()),
        keepFrom_(keepFrom),
        keepTo_(keepTo),
        take_(std::move(take)) {
    if (!pkt_ || !frame_) throw AudioErr::encode("aac: out of memory");
  }

  size_t frameSize() const { return enc_->frame_size > 0 ? size_t(enc_->frame_size) : 1024; }

  // One frame (n <= frameSize) starting at sample pts of the whole sound.
  void frame(const float* x, size_t n, int64_t pts) {
    AVFrame* f = frame_.get();
    f->nb_samples = int(n);
    f->format = enc_->sample_fmt;
    f->sample_rate = enc_->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
      throw AudioErr::encode("aac: out of memory");
    std::copy(x, x + n, reinterpret_cast<float*>(f->data[0]));
    f->pts = pts;
    send(f);
    av_frame_unref(f);
  }

  void flush() { send(nullptr); }

 private:
  void send(AVFrame* f) {
    if (int r = avcodec_send_frame(enc_.get(), f); r < 0) fail("append", r);
    for (;;) {
      int r = avcodec_receive_packet(enc_.get(), pkt_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("append", r);
      // A packet's pts is where its frame starts less the encoder's delay.
      const int64_t start = pkt_->pts + enc_->initial_padding;
      if (start >= keepFrom_ && start < keepTo_) {
        Packet p;
        p.pts = pkt_->pts;
        p.dts = pkt_->dts;
        p.duration = pkt_->duration;
        p.flags = pkt_->flags;
        p.data.assign(reinterpret_cast<const char*>(pkt_->data), size_t(pkt_->size));
        take_(std::move(p));
      }
      av_packet_unref(pkt_.get());
    }
  }

  CodecPtr enc_;
  av::Packet pkt_;
  av::Frame frame_;
  int64_t keepFrom_, keepTo_;
  std::function<void(Packet&&)> take_;
};

// Pre-roll and look-ahead of a stretch, in frames of 1024: enough for the encoder's rate
// control and window decisions to settle to what a one-pass encode has at the same place.
constexpr size_t kPrerollFrames = 96;
constexpr size_t kLookaheadFrames = 8;
// How often the stop test is asked: every this many frames (about 1.5 s of sound) or packets.
constexpr size_t kPollFrames = 64;
constexpr size_t kPollPackets = 256;

class AacBook final : public BookWriter {
 public:
  AacBook(double sr, const std::filesystem::path& url, int kbps, const Meta& meta, Stretches stretches, Watch watch)
      : file_(url), meta_(meta), kbps_(kbps), watch_(std::move(watch)) {
    if (!(sr >= 1 && sr <= double(INT_MAX)) || sr != std::floor(sr)) throw AudioErr::encode("sample rate");
    rate_ = int(sr);
    // The muxer takes the target's name (it checks the extension); the bytes go to the
    // temporary file opened at the end.
    AVFormatContext* raw = nullptr;
    if (int r = avformat_alloc_output_context2(&raw, nullptr, "ipod", url.c_str()); r < 0 || !raw)
      fail("writer", r);
    oc_.reset(raw);
    globalHeader_ = (oc_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    enc_ = openEncoder(rate_, kbps_, globalHeader_);
    spool_ = std::make_unique<PacketSpool>(url.parent_path());

    const unsigned threads = encoderThreads(stretches.threads);
    const size_t frame = enc_->frame_size > 0 ? size_t(enc_->frame_size) : 1024;
    const double wanted = std::isfinite(stretches.seconds) ? std::clamp(stretches.seconds, 1.0, 86400.0) : 40.0;
    const size_t stretch = std::max<size_t>(1, size_t(wanted * sr) / frame) * frame;
    if (threads <= 1) {
      onePass_ = std::make_unique<AacRun>(rate_, kbps_, globalHeader_, INT64_MIN, INT64_MAX,
                                          [this](Packet&& p) { spool_->put(p); });
    } else {
      parallel_ = std::make_unique<StretchPipeline<std::vector<Packet>>>(
          stretch, kPrerollFrames * frame, kLookaheadFrames * frame, threads,
          [this](const Stretch& s) { return encodeStretch(s); },
          [this](std::vector<Packet>&& packets) {
            for (const Packet& p : packets) spool_->put(p);
          },
          [this](int64_t done) { encoded(size_t(std::min<int64_t>(done, int64_t(length_)))); });
    }
  }

  void append(const float* x, size_t n) override {
    length_ += n;
    if (parallel_) {
      parallel_->append(x, n);
      return;
    }
    // Whole frames only until the end; a partial one waits for the next samples.
    const size_t frame = onePass_->frameSize();
    while (n > 0) {
      if (carry_.empty() && n >= frame) {
        onePass_->frame(x, frame, fed_);
        fed_ += int64_t(frame);
        x += frame;
        n -= frame;
        if (++framesSincePoll_ >= kPollFrames) {
          framesSincePoll_ = 0;
          pollStop();
          encoded(size_t(fed_));
        }
        continue;
      }
      const size_t k = std::min(n, frame - carry_.size());
      carry_.insert(carry_.end(), x, x + k);
      x += k;
      n -= k;
      if (carry_.size() == frame) {
        onePass_->frame(carry_.data(), frame, fed_);
        fed_ += int64_t(frame);
        carry_.clear();
      }
    }
  }

  size_t length() const override { return length_; }

  void finish(const Chapters& chapters) override {
    pollStop();
    if (parallel_) {
      parallel_->finish();
    } else {
      if (!carry_.empty()) onePass_->frame(carry_.data(), carry_.size(), fed_);
      onePass_->flush();
      encoded(length_);
    }
    mux(chapters);
  }

 private:
  void pollStop() const {
    if (watch_.stop && watch_.stop()) throw Stopped();
  }
  void encoded(size_t samples) const {
    if (watch_.encoded) watch_.encoded(samples);
  }

  std::vector<Packet> encodeStretch(const Stretch& s) const {
    std::vector<Packet> out;
    AacRun run(rate_, kbps_, globalHeader_, s.first ? INT64_MIN : s.keepFrom, s.keepTo,
               [&out](Packet&& p) { out.push_back(std::move(p)); });
    const size_t frame = run.frameSize();
    for (size_t p = 0, k = 0; p < s.input.size(); p += frame, ++k) {
      if (k % kPollFrames == 0) pollStop();
      run.frame(s.input.data() + p, std::min(frame, s.input.size() - p), s.inputStart + int64_t(p));
    }
    run.flush();
    return out;
  }

  void mux(const Chapters& chapters) {
    AVFormatContext* oc = oc_.get();
    AVStream* audio = avformat_new_stream(oc, nullptr);
    if (!audio) throw AudioErr::encode("aac: out of memory");
    audio->time_base = enc_->time_base;
    if (int r = avcodec_parameters_from_context(audio->codecpar, enc_.get()); r < 0) fail("aac encoder", r);

    AVStream* cover = meta_.cover ? addCover(oc, *meta_.cover) : nullptr;
    if (chapters.size() >= 2) addChapters(oc, chapters, double(length_) / double(rate_));
    setTags(oc, meta_);

    if (int r = avio_open(&oc->pb, file_.tempPath().c_str(), AVIO_FLAG_WRITE); r < 0)
      throw std::system_error(AVUNERROR(r), std::generic_category(), "cannot create " + file_.tempPath().string());

    // The QuickTime chapter track alone, as Apple's players read it; no Nero "chpl" list.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "+disable_chpl", 0);
    int r = avformat_write_header(oc, &opts);
    av_dict_free(&opts);
    if (r < 0) fail("start", r);

    if (cover) writeCover(oc, cover, *meta_.cover);

    av::Packet pkt(av_packet_alloc());
    if (!pkt) throw AudioErr::encode("aac: out of memory");
    spool_->rewind();
    Packet p;
    for (size_t k = 1; spool_->next(p); ++k) {
      if (k % kPollPackets == 0) pollStop();
      if (av_new_packet(pkt.get(), int(p.data.size())) < 0) throw AudioErr::encode("aac: out of memory");
      std::copy(p.data.begin(), p.data.end(), pkt->data);
      pkt->pts = p.pts;
      pkt->dts = p.dts;
      pkt->duration = p.duration;
      pkt->flags = p.flags;
      av_packet_rescale_ts(pkt.get(), enc_->time_base, audio->time_base);
      pkt->stream_index = audio->index;
      r = av_write_frame(oc, pkt.get());
      av_packet_unref(pkt.get());
      if (r < 0) fail("append", r);
    }

    if (int t = av_write_trailer(oc); t < 0) fail("finish", t);
    if (int c = avio_closep(&oc->pb); c < 0) fail("finish", c);
    if (oc->nb_chapters > 0) useQuickTimeChapterDescription(file_.tempPath());
    file_.commit();
  }

  // The previous file stays in place until the new one is complete.
  AtomicFile file_;
  Meta meta_;
  int kbps_ = 0;
  Watch watch_;  // before the pipeline: its threads ask the stop test until they are joined
  int rate_ = 0;
  bool globalHeader_ = false;
  std::unique_ptr<AVFormatContext, OutputCloser> oc_;
  CodecPtr enc_;  // the stream's parameters; the packets come from the runs
  std::unique_ptr<PacketSpool> spool_;
  std::unique_ptr<AacRun> onePass_;
  std::unique_ptr<StretchPipeline<std::vector<Packet>>> parallel_;
  Samples carry_;
  int64_t fed_ = 0;
  size_t framesSincePoll_ = 0;
  size_t length_ = 0;
};

}  // namespace

std::unique_ptr<BookWriter> aacWriter(double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
                                      Stretches stretches, Watch watch) {
  return std::make_unique<AacBook>(sr, url, kbps, meta, stretches, std::move(watch));
}

void aac(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Chapters& chapters,
         const Meta& meta, Stretches stretches) {
  auto writer = aacWriter(sr, url, kbps, meta, stretches);
  writer->append(samples.data(), samples.size());
  writer->finish(chapters);
}

}  // namespace ov::Encode
