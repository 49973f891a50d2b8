/*
 * Decodes one video frame near a given time and turns it into an upright, size-limited picture.
 * The search seeks back to a key frame, decodes forward to the target time and keeps the latest
 * frame on the way, so a short movie still gives its last one. That frame is then scaled,
 * converted to cairo's pixel layout and turned by the stream's display matrix. Failures along the
 * way give an empty picture.
 */
#include "movie_poster.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/av_handles.h"
#include "picture_load.h"

namespace ov::publishing {

Picture framePicture(const AVFrame* frame) {
  const int w = frame->width, h = frame->height;
  // Capped at 1, so small frames are never enlarged. With a limit of 1000, a 4000×3000 frame gets
  // k = 0.25 and becomes 1000×750; the lower bound of 1 below keeps a very thin frame from
  // rounding to nothing.
  const double k = std::min(1.0, static_cast<double>(kMaxPictureSide) / std::max(w, h));
  const int ow = std::max(1, static_cast<int>(std::lround(w * k))), oh = std::max(1, static_cast<int>(std::lround(h * k)));
  SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), ow, oh, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return {};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ow, oh);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    sws_freeContext(sws);
    cairo_surface_destroy(surface);
    return {};
  }
  // Cairo's ARGB32 is B, G, R, A in memory on the little-endian machines we run on; the
  // movie is opaque, so premultiplied and straight alpha agree.
  uint8_t* dst[4] = {cairo_image_surface_get_data(surface), nullptr, nullptr, nullptr};
  int dstStride[4] = {cairo_image_surface_get_stride(surface), 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
  sws_freeContext(sws);
  // The pixels were written behind cairo's back, so it must be told before it uses the surface
  // again.
  cairo_surface_mark_dirty(surface);
  return Picture(surface);
}

Picture moviePoster(const std::filesystem::path& file, double at) {
  if (!isReadableFile(file)) return {};
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return {};
  av::Input format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return {};
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return {};
  AVStream* stream = format->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  if (par->width <= 0 || par->height <= 0 ||
      static_cast<long long>(par->width) * par->height > kMaxPicturePixels)
    return {};

  av::Codec decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0) return {};
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return {};

  // Seconds become units of the stream's time base: 0.5 s at 1/15360 is 7680.
  const int64_t target = av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
  // Lands on a key frame at or before the target, as decoding can't start in between. A failed
  // seek is not fatal: decoding goes on from the current position.
  av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(decoder.get());

  av::Packet packet(av_packet_alloc());
  av::Frame frame(av_frame_alloc()), kept(av_frame_alloc());
  if (!packet || !frame || !kept) return {};
  bool have = false, done = false, draining = false;
  while (!done) {
    if (!draining) {
      const int r = av_read_frame(format.get(), packet.get());
      if (r < 0) {
        draining = true;
        // The null packet makes the decoder give out the frames it still holds for reordering,
        // which may include the one wanted.
        avcodec_send_packet(decoder.get(), nullptr);
      } else {
        if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
      }
    }
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r < 0) {
        // Out of frames: the end of the stream, a decoding error, or a drained decoder
        // that asks for more.
        done = draining || r != AVERROR(EAGAIN);
        break;
      }
      // Keep every frame up to the target; the first at or past it ends the search.
      av_frame_unref(kept.get());
      // Hands the buffers over without copying and leaves frame empty for the next receive.
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
      // A frame without a timestamp can't end the search, so when none has one the last decoded
      // frame is taken.
      const int64_t pts = kept->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && pts >= target) {
        done = true;
        break;
      }
    }
  }
  if (!have || kept->width <= 0 || kept->height <= 0) return {};
  // Checked again, since the decoded size can differ from the one the container declared.
  if (static_cast<long long>(kept->width) * kept->height > kMaxPicturePixels) return {};

  Picture picture = framePicture(kept.get());
  // The matrix stays owned by the stream, so it must be read while format is still open.
  const auto* matrix =
      reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  return uprightFrame(picture, frameTurn(matrix));
}

}  // namespace ov::publishing
