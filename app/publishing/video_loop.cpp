/*
 * Plays a movie as a looping series of pictures at the output rate. open() starts a pass and works
 * out how many movie frames make up one output frame. next() adds that amount to an accumulator
 * and pulls the frames due through Decoder::read(). The last converted picture outlives the pass,
 * so it fills repeated frames, the restart at the end and a movie that stops opening.
 */
#include "video_loop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/av_handles.h"
#include "movie_poster.h"
#include "picture_load.h"

namespace ov::publishing {

// One pass through the movie's first video stream.
struct VideoLoop::Decoder {
  av::Input format;
  av::Codec codec;
  av::Packet packet{av_packet_alloc()};
  av::Frame frame{av_frame_alloc()};
  int stream = -1;
  bool draining = false;

  // The next decoded frame into `frame`; false at the end of the movie or on an error.
  bool read() {
    for (;;) {
      const int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || draining) return false;
      if (av_read_frame(format.get(), packet.get()) < 0) {
        // The null packet makes the decoder hand out the frames it still holds; once they are
        // gone, read() answers false.
        draining = true;
        avcodec_send_packet(codec.get(), nullptr);
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
    }
  }
};

VideoLoop::VideoLoop(std::filesystem::path url, double fps) : url_(std::move(url)), fps_(fps) { open(); }

VideoLoop::~VideoLoop() = default;

void VideoLoop::open() {
  // The old pass is closed before the new one opens.
  decoder_.reset();
  framesThisPass_ = 0;
  ++opens_;
  auto d = std::make_unique<Decoder>();
  if (!d->packet || !d->frame) return;
  if (!isReadableFile(url_)) return;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, url_.c_str(), nullptr, nullptr) < 0) return;
  d->format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return;
  const AVCodec* codec = nullptr;
  d->stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d->stream < 0 || !codec) return;
  AVStream* stream = raw->streams[d->stream];
  const AVCodecParameters* par = stream->codecpar;
  if (par->width <= 0 || par->height <= 0 || static_cast<long long>(par->width) * par->height > kMaxPicturePixels)
    return;
  d->codec.reset(avcodec_alloc_context3(codec));
  if (!d->codec || avcodec_parameters_to_context(d->codec.get(), par) < 0) return;
  d->codec->thread_count = 2;
  if (avcodec_open2(d->codec.get(), codec, nullptr) < 0) return;

  const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double nominal = rate.den > 0 ? av_q2d(rate) : 0;
  // A 60 fps movie in a 24 fps output gives 2.5, a 24 fps movie in a 30 fps output 0.8. An unknown
  // rate, or one of 1 or less, counts as one to one.
  stride_ = nominal > 1 ? nominal / fps_ : 1;
  const auto* matrix =
      reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  turn_ = frameTurn(matrix);
  // Each early return above leaves decoder_ null, which next() treats as a pass without frames.
  decoder_ = std::move(d);
}

std::optional<VideoMaker::ClipFrame> VideoLoop::next() {
  acc_ += stride_;
  while (acc_ >= 1) {
    acc_ -= 1;
    if (!decoder_ || !decoder_->read()) {
      // A movie that never gave a frame is not opened again for every output frame.
      if (!unreadable_ && framesThisPass_ == 0) unreadable_ = true;
      // open() zeroes the count, so a later pass without a frame also ends the reopening, and
      // last_ stays on show.
      if (!unreadable_) open();
      break;
    }
    ++framesThisPass_;
    // Only the last frame due is converted: at a stride of 2.5 the first call decodes two frames
    // and keeps the second.
    if (acc_ < 1) {
      Picture picture = framePicture(decoder_->frame.get());
      if (picture) last_ = VideoMaker::ClipFrame{std::move(picture), turn_};
    }
    av_frame_unref(decoder_->frame.get());
  }
  return last_;
}

}  // namespace ov::publishing
