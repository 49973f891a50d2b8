#include "audio_io.h"

#include <sndfile.h>
#include <soxr.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "audio_err.h"
#include "ffmpeg_decoder.h"
#include "platform/files.h"

namespace ov::AudioIO {

namespace {

bool usableRate(double r) { return std::isfinite(r) && r >= 1.0 && r <= 1.0e7; }

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

// Round to nearest and clip into the signed range of the depth.
int64_t quantise(float x, int bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  double v = std::nearbyint(double(x) * scale);
  if (!(v >= -scale)) v = std::isnan(v) ? 0.0 : -scale;
  if (v > scale - 1) v = scale - 1;
  return int64_t(v);
}

}  // namespace

Samples read(const std::filesystem::path& url, double rate) {
  DecodedAudio decoded = decodeAudioFile(url);
  if (decoded.channels.empty() || decoded.channels[0].empty()) throw AudioErr::read();
  Samples mono;
  if (decoded.channels.size() == 1) {
    mono = std::move(decoded.channels[0]);
  } else {
    const size_t n = decoded.channels[0].size();
    mono.assign(n, 0.0f);
    for (const auto& ch : decoded.channels)
      for (size_t i = 0; i < n; ++i) mono[i] += ch[i];
    const float scale = 1.0f / float(decoded.channels.size());
    for (float& v : mono) v *= scale;
  }
  decoded.channels.clear();
  return resample(mono, decoded.rate, rate);
}

Samples resample(const Samples& samples, double from, double to) {
  if (samples.empty() || std::fabs(from - to) < 0.5) return samples;
  if (!usableRate(from) || !usableRate(to)) return samples;
  const double capacity = double(samples.size()) * to / from + 4096.0;
  if (!(capacity < double(std::numeric_limits<uint32_t>::max()))) return samples;
  Samples out(static_cast<size_t>(capacity));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  size_t produced = 0;
  const soxr_error_t err = soxr_oneshot(from, to, 1, samples.data(), samples.size(), nullptr,
                                        out.data(), out.size(), &produced, &io, &quality, nullptr);
  if (err) return samples;
  out.resize(produced);
  return out;
}

void writeWAV(const Samples& samples, double rate, const std::filesystem::path& url, int bits) {
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw std::invalid_argument("unsupported WAV bit depth " + std::to_string(bits));
  if (!usableRate(rate)) throw std::invalid_argument("unsupported WAV sample rate");
  const uint64_t bytesPer = uint64_t(bits / 8);
  const uint64_t dataBytes = uint64_t(samples.size()) * bytesPer;
  if (dataBytes + 36 > std::numeric_limits<uint32_t>::max()) throw AudioErr::write();
  const uint32_t sr = uint32_t(std::lround(rate));

  std::string header;
  header += "RIFF";
  putLE(header, 36 + dataBytes + (dataBytes & 1), 4);
  header += "WAVEfmt ";
  putLE(header, 16, 4);
  putLE(header, 1, 2);  // integer PCM
  putLE(header, 1, 2);  // mono
  putLE(header, sr, 4);
  putLE(header, sr * bytesPer, 4);
  putLE(header, bytesPer, 2);
  putLE(header, uint64_t(bits), 2);
  header += "data";
  putLE(header, dataBytes, 4);

  AtomicFile file(url);
  FILE* f = std::fopen(file.tempPath().c_str(), "wb");
  if (!f) throwErrno("cannot create " + url.string());
  std::string chunk;
  chunk.reserve(1 << 16);
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  for (size_t i = 0; ok && i < samples.size(); ++i) {
    const int64_t q = quantise(samples[i], bits);
    if (bits == 8)
      chunk.push_back(char(uint8_t(q + 128)));  // 8-bit WAV is unsigned
    else
      putLE(chunk, uint64_t(q), int(bytesPer));
    if (chunk.size() >= (1 << 16) - 4 || i + 1 == samples.size()) {
      ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
      chunk.clear();
    }
  }
  if (ok && (dataBytes & 1)) ok = std::fputc(0, f) != EOF;  // RIFF chunks are word aligned
  if (ok) ok = std::fflush(f) == 0;
  const int savedErrno = errno;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    errno = savedErrno;
    throwErrno("cannot write " + url.string());
  }
  file.commit();
}

void writeFLAC(const Samples& samples, double rate, const std::filesystem::path& url) {
  if (!usableRate(rate) || rate > 655350.0) throw std::invalid_argument("unsupported FLAC sample rate");
  AtomicFile file(url);
  SF_INFO info{};
  info.samplerate = int(std::lround(rate));
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  SNDFILE* sf = sf_open(file.tempPath().c_str(), SFM_WRITE, &info);
  if (!sf)
    throw std::system_error(EIO, std::generic_category(),
                            "cannot create " + url.string() + ": " + sf_strerror(nullptr));
  // Without clipping, libsndfile wraps samples beyond full scale around.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t written = sf_writef_float(sf, samples.data(), sf_count_t(samples.size()));
  const std::string err = written == sf_count_t(samples.size()) ? "" : sf_strerror(sf);
  if (sf_close(sf) != 0 || !err.empty())
    throw std::system_error(EIO, std::generic_category(), "cannot write " + url.string() + ": " + err);
  file.commit();
}

}  // namespace ov::AudioIO
