/*
 * Turns the bytes of a WAV file into mono floats. readWavFile fetches the bytes under a size cap
 * and parseWav walks the chunks in file order, collecting the format until it meets the data
 * chunk, where it checks the limits, converts and returns. Chunks of other kinds are skipped, and
 * the format must therefore come before the data.
 */
#include "wav_reader.h"

#include "guarded_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace ot {

namespace {

// The casts to unsigned char matter: a plain char may be signed, and a byte such as 0xFF would
// then spread its sign over the upper bits.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

struct Format {
  uint32_t code = 1;
  uint32_t channels = 1;
  uint32_t bits = 16;
  uint32_t rate = 0;
};

float sampleAt(const std::string& b, size_t at, const Format& f) {
  if (f.code == 3 && f.bits == 32) {
    float v;
    uint32_t u = le32(b, at);
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  if (f.bits == 16) return static_cast<float>(static_cast<int16_t>(le16(b, at)) * (1.0 / 32768.0));
  if (f.bits == 24) {
    // The three bytes are moved to the top of 32 bits and shifted back to extend the sign: FF FF
    // FF becomes 0xFFFFFF00 and then -1.
    uint32_t u = static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
    int32_t s = static_cast<int32_t>(u << 8) >> 8;
    return static_cast<float>(s * (1.0 / 8388608.0));
  }
  return 0.0f;
}

}  // namespace

bool parseWav(const std::string& b, WavAudio& out, std::string* why) {
  if (why) why->clear();
  const size_t n = b.size();
  if (n < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  Format f;
  size_t at = 12;
  while (true) {
    // Every round starts with at no larger than n, so this subtraction cannot wrap.
    if (n - at < 8) return false;  // no data chunk
    const uint32_t size = le32(b, at + 4);
    const size_t data = at + 8;
    if (b.compare(at, 4, "fmt ") == 0) {
      // A format chunk must be whole: its fields are read at fixed offsets.
      if (size < 16 || size > n - data) return false;
      f.code = le16(b, data);
      // Here the code is read from offset 24 instead, and a size of 26 is the least that contains
      // those two bytes.
      if (f.code == 0xfffe && size >= 26) f.code = le16(b, data + 24);
      f.channels = le16(b, data + 2);
      f.rate = le32(b, data + 4);
      f.bits = le16(b, data + 14);
    } else if (b.compare(at, 4, "data") == 0) {
      // Format starts with rate 0, so a data chunk met before any format chunk is refused here
      // too.
      if (f.rate == 0 || f.bits < 8 || f.channels == 0) return false;
      if (f.rate < kMinWavRate || f.rate > kMaxWavRate) {
        if (why)
          *why = "rate " + std::to_string(f.rate) + " Hz is outside " + std::to_string(kMinWavRate) + " to " +
                 std::to_string(kMaxWavRate) + " Hz";
        return false;
      }
      // A chunk that claims more bytes than the file holds is read up to the end of the file.
      const size_t usable = std::min<size_t>(size, n - data);
      const size_t bytesPerSample = f.bits / 8;
      // Both divisions round down, dropping an incomplete last frame: 1003 bytes of 16-bit stereo
      // give 501 samples and 250 frames.
      const size_t frames = usable / bytesPerSample / f.channels;
      if (frames > kMaxWavSeconds * f.rate) {
        if (why) *why = "longer than " + std::to_string(kMaxWavSeconds / 3600) + " hours";
        return false;
      }
      out.rate = static_cast<int>(std::min<uint32_t>(f.rate, INT32_MAX));
      out.samples.assign(frames, 0.0f);
      const bool known = (f.code == 3 && f.bits == 32) || f.bits == 16 || f.bits == 24;
      if (!known) return true;  // other layouts read as silence of the right length
      for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        // Channels are interleaved, so frame i starts at sample i * channels; the mix is their
        // mean, and 0.5 with -0.1 gives 0.2.
        for (uint32_t c = 0; c < f.channels; ++c) sum += sampleAt(b, data + (i * f.channels + c) * bytesPerSample, f);
        out.samples[i] = static_cast<float>(sum / f.channels);
      }
      return true;
    }
    // Chunks are padded to an even length that the size field leaves out: a size of 5 moves on by
    // 6 bytes.
    const size_t next = data + static_cast<size_t>(size) + (size & 1u);
    // The first test catches a sum that wrapped around, the second a chunk reaching past the end
    // of the file.
    if (next < data || next > n) return false;
    at = next;
  }
}

bool readWavFile(const std::string& path, WavAudio& out, std::string* why) {
  if (why) why->clear();
  std::string bytes;
  if (ovw::read_regular_capped(path, kMaxWavBytes, bytes) != ovw::ReadOutcome::ok) return false;
  return parseWav(bytes, out, why);
}

}  // namespace ot
