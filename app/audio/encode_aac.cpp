// AAC in the iPod flavour of MPEG-4 through FFmpeg: the native "aac" encoder, the "ipod"
// muxer's QuickTime chapter text track, iTunes-style tags and a cover picture.
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>

#include "audio/audio_err.h"
#include "audio/chapter_text_description.h"
#include "audio/encode.h"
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

[[noreturn]] void fail(const std::string& step, int code) { throw AudioErr::encode(step + ": " + avError(code)); }

struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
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
  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), int(bytes.size())) < 0) throw AudioErr::encode("cover: out of memory");
  std::copy(bytes.begin(), bytes.end(), pkt->data);
  pkt->stream_index = st->index;
  pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->pts = pkt->dts = 0;
  if (int r = av_write_frame(oc, pkt.get()); r < 0) fail("cover", r);
}

// Sends one frame (or the end of the stream when frame is null) and writes every packet
// the encoder hands back.
void encodeFrame(AVCodecContext* enc, AVFrame* frame, AVFormatContext* oc, AVStream* st, AVPacket* pkt) {
  if (int r = avcodec_send_frame(enc, frame); r < 0) fail("append", r);
  for (;;) {
    int r = avcodec_receive_packet(enc, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) fail("append", r);
    av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    r = av_write_frame(oc, pkt);
    av_packet_unref(pkt);
    if (r < 0) fail("append", r);
  }
}

}  // namespace

void aac(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Chapters& chapters,
         const Meta& meta) {
  if (!(sr >= 1 && sr <= double(INT_MAX)) || sr != std::floor(sr)) throw AudioErr::encode("sample rate");
  const int rate = int(sr);

  // The previous file stays in place until the new one is complete.
  AtomicFile file(url);

  // The muxer takes the target's name (it checks the extension); the bytes go to the
  // temporary file opened below.
  AVFormatContext* raw = nullptr;
  if (int r = avformat_alloc_output_context2(&raw, nullptr, "ipod", url.c_str()); r < 0 || !raw)
    fail("writer", r);
  std::unique_ptr<AVFormatContext, OutputCloser> oc(raw);

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw AudioErr::encode("no aac encoder");
  std::unique_ptr<AVCodecContext, CodecFreer> enc(avcodec_alloc_context3(codec));
  if (!enc) throw AudioErr::encode("aac: out of memory");
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = rate;
  av_channel_layout_default(&enc->ch_layout, 1);
  enc->bit_rate = int64_t(kbps) * 1000;
  enc->time_base = AVRational{1, rate};
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = avcodec_open2(enc.get(), codec, nullptr); r < 0) fail("aac encoder", r);

  AVStream* audio = avformat_new_stream(oc.get(), nullptr);
  if (!audio) throw AudioErr::encode("aac: out of memory");
  audio->time_base = enc->time_base;
  if (int r = avcodec_parameters_from_context(audio->codecpar, enc.get()); r < 0) fail("aac encoder", r);

  AVStream* cover = meta.cover ? addCover(oc.get(), *meta.cover) : nullptr;
  if (chapters.size() >= 2) addChapters(oc.get(), chapters, double(samples.size()) / sr);
  setTags(oc.get(), meta);

  if (int r = avio_open(&oc->pb, file.tempPath().c_str(), AVIO_FLAG_WRITE); r < 0)
    throw std::system_error(AVUNERROR(r), std::generic_category(), "cannot create " + file.tempPath().string());

  // The QuickTime chapter track alone, as Apple's players read it; no Nero "chpl" list.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+disable_chpl", 0);
  int r = avformat_write_header(oc.get(), &opts);
  av_dict_free(&opts);
  if (r < 0) fail("start", r);

  if (cover) writeCover(oc.get(), cover, *meta.cover);

  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!pkt || !frame) throw AudioErr::encode("aac: out of memory");
  const size_t frameSize = enc->frame_size > 0 ? size_t(enc->frame_size) : 1024;
  for (size_t p = 0; p < samples.size(); p += frameSize) {
    const size_t n = std::min(frameSize, samples.size() - p);
    frame->nb_samples = int(n);
    frame->format = enc->sample_fmt;
    frame->sample_rate = rate;
    if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
      throw AudioErr::encode("aac: out of memory");
    std::copy(samples.begin() + ptrdiff_t(p), samples.begin() + ptrdiff_t(p + n),
              reinterpret_cast<float*>(frame->data[0]));
    frame->pts = int64_t(p);
    encodeFrame(enc.get(), frame.get(), oc.get(), audio, pkt.get());
    av_frame_unref(frame.get());
  }
  encodeFrame(enc.get(), nullptr, oc.get(), audio, pkt.get());

  if (int t = av_write_trailer(oc.get()); t < 0) fail("finish", t);
  if (int c = avio_closep(&oc->pb); c < 0) fail("finish", c);
  if (oc->nb_chapters > 0) useQuickTimeChapterDescription(file.tempPath());
  file.commit();
}

}  // namespace ov::Encode
