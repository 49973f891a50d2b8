// Cover pictures through FFmpeg (any picture or movie format it reads: the first video
// frame) and libjpeg for the JPEG.
#include "cover_jpeg.h"
#include "picture_load.h"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace ov {

namespace {

struct Rgb {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // packed RGB rows
};

// Decodes until the first complete picture and converts it to RGB. Every failure after opening
// leaves the do block by break, so the cleanup below is shared; FFmpeg's free functions accept
// pointers that are still null.
std::optional<Rgb> firstFrame(const std::filesystem::path& file) {
  // The system reads a path only up to a NUL: such a path names another file.
  if (file.native().find('\0') != std::string::npos) return std::nullopt;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<Rgb> result;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  do {
    if (avformat_find_stream_info(fmt, nullptr) < 0) break;
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) break;
    dec = avcodec_alloc_context3(codec);
    if (!dec || avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) < 0) break;
    if (avcodec_open2(dec, codec, nullptr) < 0) break;
    bool got = false, flushed = false;
    // A decoder may need several packets before it returns a picture, so each round feeds one and
    // then asks. When reading ends, a null packet makes the decoder release what it holds back; a
    // single-picture file may deliver its only frame this way.
    while (!got) {
      int rc = flushed ? AVERROR_EOF : av_read_frame(fmt, pkt);
      if (rc < 0) {
        if (flushed) break;
        flushed = true;
        avcodec_send_packet(dec, nullptr);
      } else {
        if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
        // Packets of other streams are released as well, since each read fills pkt with a new
        // reference.
        av_packet_unref(pkt);
      }
      if (avcodec_receive_frame(dec, frame) == 0) got = true;
      else if (flushed) break;
    }
    if (!got || frame->width <= 0 || frame->height <= 0) break;
    // Source and target sizes are equal, so only the pixel format changes. The size comes from the
    // decoded frame, not from the file's header.
    SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                     frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) break;
    Rgb rgb;
    rgb.w = frame->width;
    rgb.h = frame->height;
    rgb.px.resize(size_t(rgb.w) * size_t(rgb.h) * 3);
    uint8_t* dst[4] = {rgb.px.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding, 1920 bytes for 640 pixels, because encodeJpeg finds each
    // row by that same spacing.
    int stride[4] = {rgb.w * 3, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
    sws_freeContext(sws);
    result = std::move(rgb);
  } while (false);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return result;
}

struct JpegError {
  // Must stay the first member: the error handler receives a pointer to mgr and casts it to the
  // whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

std::optional<std::string> encodeJpeg(const Rgb& rgb, int quality) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler ends the process, and a handler must not return. Jumping out turns
  // an error into an empty result.
  err.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); };
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Set before the compressor is created, because that call can already report an error.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return std::nullopt;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(rgb.w);
  c.image_height = JDIMENSION(rgb.h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first. They also include quality
  // tables, which the next call replaces.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb.px.data() + size_t(c.next_scanline) * size_t(rgb.w) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The buffer belongs to the caller of jpeg_mem_dest, and its address and size are final only
  // after finishing; the bytes are copied before it is freed.
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

}  // namespace

std::optional<std::string> coverJpeg(const std::filesystem::path& file, int quality) {
  if (!publishing::isReadableFile(file)) return std::nullopt;
  std::optional<Rgb> rgb = firstFrame(file);
  if (!rgb) return std::nullopt;
  return encodeJpeg(*rgb, quality);
}

}  // namespace ov
