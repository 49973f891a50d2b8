// Constant-bit-rate mono MP3 through LAME, with an ID3v2 tag and no ID3v1 trailer. The
// stream is gathered in memory so the target only ever holds a complete file.
#include <lame/lame.h>
#include <unicode/ustring.h>

#include <climits>
#include <string>
#include <vector>

#include "audio/audio_err.h"
#include "audio/encode.h"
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

}  // namespace

void mp3(const Samples& samples, double sr, const std::filesystem::path& url, int kbps, const Meta& meta,
         int track) {
  std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
  if (!lame) throw AudioErr::encode("lame");
  lame_global_flags* g = lame.get();

  const int rate = sr >= 0 && sr <= double(INT_MAX) ? int(sr) : 0;
  lame_set_in_samplerate(g, rate);
  lame_set_out_samplerate(g, rate);
  lame_set_num_channels(g, 1);
  lame_set_mode(g, MONO);
  lame_set_brate(g, kbps);
  lame_set_VBR(g, vbr_off);
  lame_set_quality(g, 2);
  lame_set_write_id3tag_automatic(g, 1);
  id3tag_init(g);
  id3tag_v2_only(g);
  setTags(g, meta, track);
  if (lame_init_params(g) < 0) throw AudioErr::encode("lame params");

  std::string stream;
  std::vector<unsigned char> out(kOutSize);
  for (size_t p = 0; p < samples.size(); p += kChunk) {
    const int n = int(std::min<size_t>(kChunk, samples.size() - p));
    // Mono input goes in as both channels; LAME reads only the left one in mono mode.
    const int r = lame_encode_buffer_ieee_float(g, samples.data() + p, samples.data() + p, n, out.data(), kOutSize);
    if (r < 0) throw AudioErr::encode("lame " + std::to_string(r));
    stream.append(reinterpret_cast<const char*>(out.data()), size_t(r));
  }
  const int r = lame_encode_flush(g, out.data(), kOutSize);
  if (r > 0) stream.append(reinterpret_cast<const char*>(out.data()), size_t(r));

  atomicWrite(url, stream);
}

}  // namespace ov::Encode
