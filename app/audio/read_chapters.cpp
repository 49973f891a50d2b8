// Chapter marks of an MPEG-4 file, as FFmpeg's demuxer reads them from the QuickTime
// chapter text track (or a Nero chapter list).
#include <memory>

#include "audio/encode.h"
#include "audio/ffmpeg_decoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ov::Encode {

Chapters readChapters(const std::filesystem::path& url) {
  AVFormatContext* raw = nullptr;
  // The system reads a path only up to a NUL: such a path names another file.
  if (url.native().find('\0') != std::string::npos) throw MediaError("cannot open a path holding NUL");
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0 || !raw)
    throw MediaError("cannot open " + url.string());
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) {
    avformat_close_input(&c);
  });

  Chapters out;
  for (unsigned i = 0; i < ctx->nb_chapters; ++i) {
    const AVChapter* c = ctx->chapters[i];
    const AVDictionaryEntry* title = av_dict_get(c->metadata, "title", nullptr, 0);
    out.emplace_back(title ? title->value : "", double(c->start) * av_q2d(c->time_base));
  }
  return out;
}

}  // namespace ov::Encode
