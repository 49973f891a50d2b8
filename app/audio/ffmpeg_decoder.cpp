/*
 * Decodes a file's best audio stream into one float vector per channel, at the stream's own rate.
 * decodeAudioFile opens the container and then the decoder, and feeds it packet by packet; its
 * drain step collects the finished frames after each packet and once more after the final flush.
 * appendFrame spreads a frame over the channels, using sampleAt to turn each stored sample into a
 * float. Errors found along the way go through fail, which throws a MediaError naming the file.
 */
#include "ffmpeg_decoder.h"

#include "audio/av_handles.h"
#include "platform/regular_file.h"
#include <system_error>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace ov {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Only a negative code adds FFmpeg's own text; checks made here pass 0, so their message stands
// alone.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, int code) {
  throw MediaError("cannot read audio file " + path.string() + ": " + what +
                   (code < 0 ? " (" + avError(code) + ")" : std::string()));
}

// The index counts samples, not bytes. Integer formats are divided by their full negative range: a
// 16-bit -32768 gives -1.0, and 32767 gives just under 1.0. Unsigned 8-bit is centred on 128
// first, so 0 gives -1.0. Float formats pass through unscaled and may exceed 1.0. A format not
// listed reads as silence.
float sampleAt(const uint8_t* base, AVSampleFormat fmt, size_t index) {
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return (float(base[index]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return float(reinterpret_cast<const int16_t*>(base)[index]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return float(double(reinterpret_cast<const int32_t*>(base)[index]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      return float(double(reinterpret_cast<const int64_t*>(base)[index]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return reinterpret_cast<const float*>(base)[index];
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return float(reinterpret_cast<const double*>(base)[index]);
    default:
      return 0.0f;
  }
}

// Appends one decoded frame; the channel count is fixed by the first frame, so a stream
// that changes its layout midway keeps the first layout's channels (missing ones are 0).
void appendFrame(const AVFrame* frame, DecodedAudio& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const int frameChannels = frame->ch_layout.nb_channels;
  if (frameChannels <= 0 || frame->nb_samples <= 0) return;
  if (out.channels.empty()) out.channels.resize(size_t(frameChannels));
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const size_t n = size_t(frame->nb_samples);
  for (size_t c = 0; c < out.channels.size(); ++c) {
    auto& dst = out.channels[c];
    const size_t start = dst.size();
    // Growing with zeros before the channel test keeps the channels equally long even when this
    // frame lacks one.
    dst.resize(start + n, 0.0f);
    if (int(c) >= frameChannels) continue;
    if (planar) {
      // extended_data also reaches planes beyond the eight that the frame's data array can hold.
      const uint8_t* base = frame->extended_data[c];
      for (size_t i = 0; i < n; ++i) dst[start + i] = sampleAt(base, fmt, i);
    } else {
      const uint8_t* base = frame->extended_data[0];
      // Interleaved samples are strided by this frame's channel count, not the output's: in
      // stereo, i = 3 and c = 1 reads index 7.
      for (size_t i = 0; i < n; ++i) dst[start + i] = sampleAt(base, fmt, i * size_t(frameChannels) + c);
    }
  }
}

}  // namespace

namespace {

std::string rateRange() {
  return std::to_string(int(kMinDecodeRate)) + " to " + std::to_string(int(kMaxDecodeRate)) + " Hz";
}

// NaN fails both comparisons, so it is refused too.
bool usableRate(double rate) { return rate >= kMinDecodeRate && rate <= kMaxDecodeRate; }

// Uses the largest unit that divides the rounded seconds evenly: 3600 gives "1 hour", 5400 "90
// minutes", 90 "90 seconds".
std::string duration(double seconds) {
  const long long s = std::llround(seconds);
  if (s % 3600 == 0 && s >= 3600) return std::to_string(s / 3600) + (s == 3600 ? " hour" : " hours");
  if (s % 60 == 0 && s >= 60) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

DecodedAudio decodeAudioFile(const std::filesystem::path& path, double maxSeconds) {
  // A FIFO (a take or a music bed planted in the library) would hold avformat's open, and the
  // queue behind it, until something writes to it.
  try {
    requireRegularFile(path);
  } catch (const std::system_error& e) {
    fail(path, e.code() == std::errc::invalid_argument ? "not a regular file" : "cannot open", 0);
  }
  AVFormatContext* rawFormat = nullptr;
  int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
  if (rc < 0) fail(path, "cannot open", rc);
  // Ownership starts only after the check, since a failed open leaves no context to free.
  av::Input format(rawFormat);
  rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) fail(path, "no stream information", rc);

  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) fail(path, "no audio stream", stream);

  av::Codec ctx(avcodec_alloc_context3(codec));
  if (!ctx) fail(path, "out of memory", 0);
  rc = avcodec_parameters_to_context(ctx.get(), format->streams[stream]->codecpar);
  if (rc < 0) fail(path, "bad codec parameters", rc);
  rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) fail(path, "cannot open decoder", rc);
  // Refuses a bad rate before decoding anything. A rate still unknown here is 0 and waits for the
  // first frame, where drain tests it.
  if (ctx->sample_rate > 0 && !usableRate(ctx->sample_rate))
    fail(path, "sample rate " + std::to_string(ctx->sample_rate) + " Hz is outside " + rateRange(), 0);

  av::Packet packet(av_packet_alloc());
  av::Frame frame(av_frame_alloc());
  if (!packet || !frame) fail(path, "out of memory", 0);

  DecodedAudio out;
  double limit = 0;  // in samples, once the rate is known
  auto drain = [&]() {
    for (;;) {
      // One packet may yield several frames or none, so this loops until the decoder asks for more
      // input (EAGAIN) or, after the flush, reports its end.
      const int r = avcodec_receive_frame(ctx.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail(path, "decoding failed", r);
      if (out.rate <= 0) {
        out.rate = frame->sample_rate > 0 ? frame->sample_rate : ctx->sample_rate;
        if (!usableRate(out.rate))
          fail(path, "sample rate " + std::to_string(std::llround(out.rate)) + " Hz is outside " + rateRange(), 0);
        // For example, 10 seconds at 44100 Hz allows 441000 samples per channel.
        limit = maxSeconds * out.rate;
      }
      appendFrame(frame.get(), out);
      av_frame_unref(frame.get());
      // Tested after each append, so an overlong file is given up at most one frame past the limit
      // instead of being decoded whole. Exactly the limit is accepted.
      if (!out.channels.empty() && double(out.channels[0].size()) > limit)
        fail(path, "longer than " + duration(maxSeconds), 0);
    }
  };
  for (;;) {
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) fail(path, "read failed", rc);
    if (packet->stream_index == stream) {
      const int s = avcodec_send_packet(ctx.get(), packet.get());
      // A damaged packet inside an otherwise good file is skipped, as players do.
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
        av_packet_unref(packet.get());
        fail(path, "decoding failed", s);
      }
    }
    av_packet_unref(packet.get());
    drain();
  }
  // A null packet tells the decoder that no more input follows, so it releases frames it was
  // holding back; without it the end of the sound could be lost.
  avcodec_send_packet(ctx.get(), nullptr);
  drain();
  // When no frame was decoded, the result has no channels and takes the decoder's stated rate.
  // That is returned, not thrown, and the range test below applies only when there are channels.
  if (out.rate <= 0) out.rate = ctx->sample_rate;
  if (!out.channels.empty() && !usableRate(out.rate))
    fail(path, "sample rate " + std::to_string(std::llround(out.rate)) + " Hz is outside " + rateRange(), 0);
  return out;
}

}  // namespace ov
