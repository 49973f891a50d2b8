/*
 * Turns float samples into 16-bit mono WAV files and back. Writing builds the whole file in memory
 * and hands it to replace_file; reading walks the chunks until the data chunk and scales by the
 * same 32767, so a stored step survives a round trip.
 */
#include "wav_file.h"

#include "guarded_files.h"
#include "wav_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace ovfast {

namespace {

// A part is one sentence or so; a file far beyond that is not one of ours and is made anew.
constexpr uint64_t kMaxPartFileBytes = 256ull << 20;

// Low byte first, as WAV requires: 0x1234 is stored as 34 12.
void put_u16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The caller makes sure four bytes exist at the offset. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended.
uint32_t get_u32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

uint16_t get_u16(const std::string &b, size_t at) {
  return uint16_t(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

int16_t pcm16(float x) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  const double v = std::nearbyint(double(x) * 32767.0);
  // Limiting comes before the conversion: 1.5 scales to about 49150 and becomes 32767, while -1.0
  // gives -32767.
  return int16_t(std::clamp(v, -32768.0, 32767.0));
}

bool write_wav(const std::string &path, const float *x, size_t n, int rate) {
  std::vector<unsigned char> bytes(ovw::kWavHeaderBytes + 2 * n);
  ovw::pcm16_mono_wav_header(bytes.data(), uint32_t(n), rate);
  for (size_t i = 0; i < n; ++i) put_u16(bytes.data() + ovw::kWavHeaderBytes + 2 * i, uint16_t(pcm16(x[i])));
  // On failure errno says why, for the reply: a full disk is told apart.
  return ovw::replace_file(path, bytes.data(), bytes.size());
}

bool read_part_file(const std::string &path, std::vector<float> &out, int &rate) {
  std::string b;
  if (ovw::read_regular_capped(path, kMaxPartFileBytes, b) != ovw::ReadOutcome::ok) return false;
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  bool have_fmt = false;
  uint16_t channels = 0, bits = 0;
  uint32_t sr = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = get_u32(b, at + 4);
    const size_t body = at + 8;
    if (b.compare(at, 4, "fmt ") == 0 && body + 16 <= b.size()) {
      channels = get_u16(b, body + 2);
      sr = get_u32(b, body + 4);
      bits = get_u16(b, body + 14);
      have_fmt = true;
    } else if (b.compare(at, 4, "data") == 0) {
      // The format must come before the data. These checks precede the first write to out and
      // rate, so a refused file leaves both untouched.
      if (!have_fmt || channels != 1 || bits != 16 || sr < 1 || sr > uint32_t(INT32_MAX)) return false;
      // A stated size beyond the end of the file is cut to what is there: 1000 stated with 601
      // bytes left gives 300 samples.
      const size_t count = std::min<size_t>(size, b.size() - body) / 2;
      out.resize(count);
      for (size_t i = 0; i < count; ++i) out[i] = float(int16_t(get_u16(b, body + 2 * i))) / 32767.0f;
      rate = int(sr);
      return true;
    }
    // Chunks are padded to even length, so one of 5 bytes moves on by 8 + 6.
    at = body + size_t(size) + (size & 1u);
  }
  return false;
}

}  // namespace ovfast
