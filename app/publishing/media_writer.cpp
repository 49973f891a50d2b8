// libx264 and FFmpeg's AAC encoder into libavformat's mp4 muxer ("faststart" moves the index
// to the front once the file is complete). The AAC encoder takes fixed-size frames, so the
// incoming samples are re-chunked here.
#include "media_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/av_handles.h"
#include "yuv_convert.h"

namespace ov::publishing {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const std::string& step, int code) { throw std::runtime_error(step + ": " + avError(code)); }
[[noreturn]] void fail(const std::string& step) { throw std::runtime_error(step); }

// Releases the muxer on every way out, including a constructor that throws halfway. After a
// completed finish() pb is already null, so only the context is left to free.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

}  // namespace

// The fastest preset with what keeps the stream High profile (CABAC, 8×8 transforms) and what
// keeps its quality within a fraction of a dB of "veryfast" at the export's bit rates on
// detailed, grainy and moving backdrops: deblocking, sub-pixel motion, B-frames and intra
// partitions. Without macroblock-tree lookahead the encoder needs half the processor time.
const H264Settings kH264Settings{"ultrafast", "cabac=1:8x8dct=1:deblock=0,0:subme=2:bframes=3:partitions=i8x8,i4x4"};

struct YuvFrame::Impl {
  av::Frame picture;
};

YuvFrame::YuvFrame(int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->picture.reset(av_frame_alloc());
  AVFrame* p = impl_->picture.get();
  if (!p) fail("frame");
  p->format = AV_PIX_FMT_YUV420P;
  p->width = width;
  p->height = height;
  p->color_range = AVCOL_RANGE_MPEG;
  const int r = av_frame_get_buffer(p, 0);
  if (r < 0) fail("frame", r);
}

YuvFrame::~YuvFrame() = default;

// Overwrites the frame's planes in place. If something else still holds a reference to the
// buffers, av_frame_make_writable first gives this frame its own, so the other holder's picture
// doesn't change.
void YuvFrame::convert(const std::uint8_t* bgra, int stride) {
  AVFrame* p = impl_->picture.get();
  const int r = av_frame_make_writable(p);
  if (r < 0) fail("frame", r);
  // The drawing is sRGB, converted with the BT.601 matrix the stream is tagged with.
  bgraToYuv420(bgra, stride, p->width, p->height,
               {p->data[0], p->linesize[0], p->data[1], p->linesize[1], p->data[2], p->linesize[2]});
}

namespace {

// Video and audio take separate paths into one muxer: pictures go straight to their encoder,
// samples wait in pending_ until a whole encoder frame is there, and both end in encode(), which
// writes the packets. It has no locking, and both paths share packet_ and out_, so calls must come
// one at a time.
class Mp4Writer final : public MediaWriter {
 public:
  // The order matters: the header records the parameters of both streams, so both encoders are
  // opened before it is written, and the file must be open by then too.
  Mp4Writer(const std::filesystem::path& file, const Spec& spec) : spec_(spec), own_(spec.width, spec.height) {
    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", file.c_str());
    if (r < 0 || !raw) fail("mp4", r);
    out_.reset(raw);
    openVideo();
    openAudio();
    if ((r = avio_open(&out_->pb, file.c_str(), AVIO_FLAG_WRITE)) < 0) fail("open", r);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "+faststart", 0);
    r = avformat_write_header(out_.get(), &opts);
    av_dict_free(&opts);
    if (r < 0) fail("header", r);
    packet_.reset(av_packet_alloc());
    if (!packet_) fail("packet");
  }

  void addFrame(const std::uint8_t* bgra, int stride, long long index) override {
    own_.convert(bgra, stride);
    addFrame(own_, index);
  }

  void addFrame(const YuvFrame& frame, long long index) override {
    AVFrame* picture = frame.impl().picture.get();
    if (picture->width != spec_.width || picture->height != spec_.height) fail("frame size");
    // The video time base is 1/fps, so the frame index is itself the timestamp: index 45 at 30 fps
    // is shown at 1.5 s.
    picture->pts = index;
    // libx264 copies the planes in, so the caller may convert the next frame into these.
    encode(video_.get(), videoStream_, picture);
  }

  // Sends as many whole encoder frames as are there and keeps the rest for the next call. With
  // frames of 1024 samples, a call with 1500 sends one and keeps 476; a further 1000 makes 1476,
  // which sends another and keeps 452.
  void addAudio(const float* samples, std::size_t count) override {
    pending_.insert(pending_.end(), samples, samples + count);
    const std::size_t size = static_cast<std::size_t>(audio_->frame_size);
    std::size_t used = 0;
    while (pending_.size() - used >= size) {
      sendAudio(pending_.data() + used, size);
      used += size;
    }
    // Erased once after the loop, so the leftover samples are moved only once per call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  // The steps build on one another: the leftover samples go in before the audio encoder is
  // drained, both encoders are drained before the trailer, and the trailer needs the file still
  // open. Closing here rather than in the destructor lets a failed close be reported.
  void finish() override {
    if (!pending_.empty()) {
      // The last frame is padded with silence when the encoder takes only whole frames.
      if (!(audio_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME))
        pending_.resize(static_cast<std::size_t>(audio_->frame_size), 0.0f);
      sendAudio(pending_.data(), pending_.size());
      pending_.clear();
    }
    // A null frame tells an encoder that no more input follows; encode() then collects the packets
    // it has held back until it reports the end.
    encode(video_.get(), videoStream_, nullptr);
    encode(audio_.get(), audioStream_, nullptr);
    int r = av_write_trailer(out_.get());
    if (r < 0) fail("finish", r);
    if ((r = avio_closep(&out_->pb)) < 0) fail("finish", r);
  }

 private:
  void openVideo() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) fail("no H.264 encoder");
    videoStream_ = avformat_new_stream(out_.get(), nullptr);
    video_.reset(avcodec_alloc_context3(codec));
    if (!videoStream_ || !video_) fail("video");
    AVCodecContext* c = video_.get();
    c->width = spec_.width;
    c->height = spec_.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, spec_.fps};
    c->framerate = AVRational{spec_.fps, 1};
    c->bit_rate = spec_.videoBitRate;
    // At most two seconds from one key frame to the next, 60 frames at 30 fps, which bounds how
    // far a player must decode after a seek.
    c->gop_size = spec_.fps * 2;
    // These tags tell players how to turn the picture back into RGB. They must agree with what
    // bgraToYuv420 produces, or the colours shift.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    // The muxer asks for the codec's headers once, in the file's own header, instead of repeated
    // in the stream. The flag must be set before the encoder is opened.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "high", 0);
    av_dict_set(&opts, "preset", kH264Settings.preset, 0);
    if (*kH264Settings.params) av_dict_set(&opts, "x264-params", kH264Settings.params, 0);
    int r = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) fail("h264", r);
    // Copied only after opening, since the encoder fills in its header data there.
    if ((r = avcodec_parameters_from_context(videoStream_->codecpar, c)) < 0) fail("h264", r);
    videoStream_->time_base = c->time_base;
    videoStream_->avg_frame_rate = c->framerate;
  }

  void openAudio() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) fail("no AAC encoder");
    audioStream_ = avformat_new_stream(out_.get(), nullptr);
    audio_.reset(avcodec_alloc_context3(codec));
    if (!audioStream_ || !audio_) fail("audio");
    AVCodecContext* c = audio_.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = spec_.audioRate;
    av_channel_layout_default(&c->ch_layout, 1);
    c->bit_rate = spec_.audioBitRate;
    c->time_base = AVRational{1, spec_.audioRate};
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) fail("aac", r);
    if ((r = avcodec_parameters_from_context(audioStream_->codecpar, c)) < 0) fail("aac", r);
    audioStream_->time_base = c->time_base;
    sound_.reset(av_frame_alloc());
    if (!sound_) fail("audio");
  }

  // Each call allocates a new sample buffer, because the encoder may still hold a reference to the
  // one before. The count must not exceed the encoder's frame size; addAudio() and finish() see to
  // that.
  void sendAudio(const float* samples, std::size_t count) {
    AVFrame* f = sound_.get();
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = spec_.audioRate;
    f->nb_samples = static_cast<int>(count);
    int r = av_channel_layout_copy(&f->ch_layout, &audio_->ch_layout);
    if (r >= 0) r = av_frame_get_buffer(f, 0);
    if (r < 0) fail("audio", r);
    // The format is planar and the sound mono, so the whole frame lies in the first plane.
    std::copy(samples, samples + count, reinterpret_cast<float*>(f->data[0]));
    f->pts = audioPts_;
    audioPts_ += static_cast<long long>(count);
    encode(audio_.get(), audioStream_, f);
  }

  // One frame in may give no packet, one or several, as the encoder holds frames back for
  // reordering. The loop therefore takes packets until the encoder wants more input (EAGAIN) or,
  // after a null frame, is empty (EOF).
  void encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
    int r = avcodec_send_frame(codec, frame);
    if (r < 0) fail(codec == video_.get() ? "frame" : "audio", r);
    for (;;) {
      r = avcodec_receive_packet(codec, packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail(codec == video_.get() ? "frame" : "audio", r);
      // The muxer may replace a stream's time base when it writes the header, so packets are
      // converted to the one now in force: if it chose 1/15360, frame 45 at 1/30 becomes 45 × 512
      // = 23040.
      av_packet_rescale_ts(packet_.get(), codec->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      // Takes over the packet's reference and leaves packet_ blank, ready for the next receive
      // without an unref.
      r = av_interleaved_write_frame(out_.get(), packet_.get());
      if (r < 0) fail("write", r);
    }
  }

  Spec spec_;
  std::unique_ptr<AVFormatContext, OutputCloser> out_;
  av::Codec video_, audio_;
  // Both streams belong to out_ and are freed with it.
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  YuvFrame own_;
  av::Frame sound_;
  av::Packet packet_;
  std::vector<float> pending_;
  // Samples sent so far, which is the next frame's timestamp in the audio time base of
  // 1/audioRate.
  long long audioPts_ = 0;
};

}  // namespace

std::unique_ptr<MediaWriter> openMp4Writer(const std::filesystem::path& file, const MediaWriter::Spec& spec) {
  av::quietEncoders();
  return std::make_unique<Mp4Writer>(file, spec);
}

}  // namespace ov::publishing
