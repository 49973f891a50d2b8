/*
 * Turns a file into mono samples at a wanted rate, and samples into mono WAV or FLAC files.
 * Reading decodes, averages the channels and then resamples. Writing goes through a PcmFileWriter:
 * its constructor opens a temporary path, append() takes pieces in order, and finish() closes the
 * stream before committing it to the target. WavWriter builds its own header and throws from the
 * call that fails, while FlacWriter leaves encoding to libsndfile and keeps the first append()
 * failure for finish() to throw.
 */
#include "audio_io.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "audio_err.h"
#include "ffmpeg_decoder.h"
#include "platform/disk_full.h"
#include "platform/files.h"

namespace ov::AudioIO {

namespace {

bool usableRate(double r) { return std::isfinite(r) && r >= 1.0 && r <= 1.0e7; }

[[noreturn]] void throwErrno(const std::string& what) {
  // EIO stands in when errno is 0, since a short write need not set it and code 0 would read as
  // success.
  throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

// Lowest byte first. Only the low `bytes` bytes are kept, so a negative sample cast to uint64_t
// comes out in two's complement: -2 at 3 bytes gives FE FF FF.
void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

// Round to nearest and clip into the signed range of the depth.
int64_t quantise(float x, int bits) {
  // At 16 bits the scale is 32768, so 0.5 gives 16384, while 1.0 gives 32768 and is clipped to
  // 32767, because the positive side has one step fewer.
  const double scale = std::ldexp(1.0, bits - 1);
  double v = std::nearbyint(double(x) * scale);
  // The negated test is also true for NaN, which becomes silence; casting NaN to an integer would
  // be undefined.
  if (!(v >= -scale)) v = std::isnan(v) ? 0.0 : -scale;
  if (v > scale - 1) v = scale - 1;
  return int64_t(v);
}

}  // namespace

Samples read(const std::filesystem::path& url, double rate, double maxSeconds) {
  DecodedAudio decoded = decodeAudioFile(url, maxSeconds);
  if (decoded.channels.empty() || decoded.channels[0].empty()) throw AudioErr::read();
  Samples mono;
  if (decoded.channels.size() == 1) {
    mono = std::move(decoded.channels[0]);
  } else {
    // The first channel's length governs the loop, so every other channel must hold at least as
    // many samples.
    const size_t n = decoded.channels[0].size();
    mono.assign(n, 0.0f);
    for (const auto& ch : decoded.channels)
      for (size_t i = 0; i < n; ++i) mono[i] += ch[i];
    // Two channels both at 1.0 sum to 2.0 and scale back to 1.0, so averaging adds no level of its
    // own.
    const float scale = 1.0f / float(decoded.channels.size());
    for (float& v : mono) v *= scale;
  }
  decoded.channels.clear();
  return resample(mono, decoded.rate, rate);
}

Samples resample(const Samples& samples, double from, double to) {
  if (samples.empty() || std::fabs(from - to) < 0.5) return samples;
  if (!usableRate(from) || !usableRate(to)) return samples;
  // The expected output length plus slack: 44100 samples from 44100 to 48000 Hz allow 48000 + 4096
  // = 52096. The surplus is cut off below, once `produced` tells the real length.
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

namespace {

class WavWriter final : public PcmFileWriter {
 public:
  WavWriter(double rate, const std::filesystem::path& url, int bits) : file_(url), bits_(bits) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
      throw std::invalid_argument("unsupported WAV bit depth " + std::to_string(bits));
    if (!usableRate(rate)) throw std::invalid_argument("unsupported WAV sample rate");
    rate_ = uint32_t(std::lround(rate));
    f_ = std::fopen(file_.tempPath().c_str(), "wb");
    if (!f_) throwErrno("cannot create " + url.string());
    // The sizes are filled in once the length is known.
    check(std::fwrite(header().data(), 1, 44, f_) == 44);
    chunk_.reserve(1 << 16);
  }
  ~WavWriter() override {
    if (f_) std::fclose(f_);
  }

  void append(const float* x, size_t n) override {
    const uint64_t bytesPer = uint64_t(bits_ / 8);
    // Counted in 64 bits and tested before the loop, so a refused piece leaves both the count and
    // the pending bytes as they were.
    if ((count_ + n) * bytesPer + 36 > std::numeric_limits<uint32_t>::max()) throw AudioErr::write();
    for (size_t i = 0; i < n; ++i) {
      const int64_t q = quantise(x[i], bits_);
      if (bits_ == 8)
        chunk_.push_back(char(uint8_t(q + 128)));  // 8-bit WAV is unsigned
      else
        putLE(chunk_, uint64_t(q), int(bytesPer));
      // A sample takes at most 4 bytes, so flushing from 65532 on keeps the chunk within its
      // reserved 65536.
      if (chunk_.size() >= (1 << 16) - 4) flushChunk();
    }
    count_ += n;
  }

  void finish() override {
    flushChunk();
    const uint64_t dataBytes = count_ * uint64_t(bits_ / 8);
    if (dataBytes & 1) check(std::fputc(0, f_) != EOF);  // RIFF chunks are word aligned
    const std::string h = header();
    check(std::fseek(f_, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), f_) == h.size());
    check(std::fflush(f_) == 0);
    const int closed = std::fclose(f_);
    // Cleared before the check, so that a throw does not lead the destructor to close the stream
    // twice.
    f_ = nullptr;
    check(closed == 0);
    file_.commit();
  }

 private:
  std::string header() const {
    const uint64_t bytesPer = uint64_t(bits_ / 8);
    const uint64_t dataBytes = count_ * bytesPer;
    std::string h;
    h += "RIFF";
    // The RIFF size leaves out its own 8 leading bytes (44 - 8 = 36) and includes the pad byte,
    // while the data size below leaves the pad out. Three 24-bit samples give 9 data bytes and a
    // RIFF size of 46.
    putLE(h, 36 + dataBytes + (dataBytes & 1), 4);
    h += "WAVEfmt ";
    putLE(h, 16, 4);
    putLE(h, 1, 2);  // integer PCM
    putLE(h, 1, 2);  // mono
    putLE(h, rate_, 4);
    putLE(h, rate_ * bytesPer, 4);
    putLE(h, bytesPer, 2);
    putLE(h, uint64_t(bits_), 2);
    h += "data";
    putLE(h, dataBytes, 4);
    return h;
  }
  void flushChunk() {
    if (!chunk_.empty()) check(std::fwrite(chunk_.data(), 1, chunk_.size(), f_) == chunk_.size());
    chunk_.clear();
  }
  void check(bool ok) const {
    if (!ok) throwErrno("cannot write " + file_.target().string());
  }

  AtomicFile file_;
  int bits_;
  uint32_t rate_ = 0;
  std::FILE* f_ = nullptr;
  std::string chunk_;
  uint64_t count_ = 0;
};

class FlacWriter final : public PcmFileWriter {
 public:
  FlacWriter(double rate, const std::filesystem::path& url) : file_(url) {
    if (!usableRate(rate) || rate > 655350.0) throw std::invalid_argument("unsupported FLAC sample rate");
    SF_INFO info{};
    info.samplerate = int(std::lround(rate));
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    sf_ = sf_open(file_.tempPath().c_str(), SFM_WRITE, &info);
    if (!sf_)
      throw std::system_error(EIO, std::generic_category(),
                              "cannot create " + url.string() + ": " + sf_strerror(nullptr));
    // Without clipping, libsndfile wraps samples beyond full scale around.
    sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  }
  ~FlacWriter() override {
    if (sf_) sf_close(sf_);
  }

  void append(const float* x, size_t n) override {
    // Once a write has failed, later pieces are dropped, which keeps the first error's text and
    // errno for finish().
    if (!error_.empty() || n == 0) return;
    errno = 0;
    if (sf_writef_float(sf_, x, sf_count_t(n)) != sf_count_t(n)) {
      errno_ = errno;
      error_ = sf_strerror(sf_);
    }
  }

  void finish() override {
    errno = 0;
    const int closed = sf_close(sf_);
    // Closing can still write buffered data and fail by itself; its errno counts only if append()
    // recorded none.
    if (closed != 0 && errno_ == 0) errno_ = errno;
    sf_ = nullptr;
    if (closed != 0 || !error_.empty())
      throw std::system_error(failure(), std::generic_category(),
                              "cannot write " + file_.target().string() + ": " + error_);
    file_.commit();
  }

 private:
  // libsndfile says only that the write failed: no room is told apart (the system's error,
  // else a volume left without room), so the person hears that the disk is full.
  int failure() const {
    if (isDiskFull(errno_)) return errno_;
    struct statvfs vfs {};
    // With 4096-byte blocks, 15 free ones make 61440 bytes and report ENOSPC, while 16 make 65536
    // and report EIO.
    if (::statvfs(file_.target().parent_path().c_str(), &vfs) == 0 &&
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < kNoRoomBytes)
      return ENOSPC;
    return EIO;
  }
  static constexpr uint64_t kNoRoomBytes = 64 * 1024;

  AtomicFile file_;
  SNDFILE* sf_ = nullptr;
  std::string error_;
  int errno_ = 0;
};

}  // namespace

std::unique_ptr<PcmFileWriter> PcmFileWriter::wav(double rate, const std::filesystem::path& url, int bits) {
  return std::make_unique<WavWriter>(rate, url, bits);
}

std::unique_ptr<PcmFileWriter> PcmFileWriter::flac(double rate, const std::filesystem::path& url) {
  return std::make_unique<FlacWriter>(rate, url);
}

void writeWAV(const Samples& samples, double rate, const std::filesystem::path& url, int bits) {
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw std::invalid_argument("unsupported WAV bit depth " + std::to_string(bits));
  if (!usableRate(rate)) throw std::invalid_argument("unsupported WAV sample rate");
  // Too long for the format: refused before anything is written.
  if (uint64_t(samples.size()) * uint64_t(bits / 8) + 36 > std::numeric_limits<uint32_t>::max())
    throw AudioErr::write();
  auto w = PcmFileWriter::wav(rate, url, bits);
  w->append(samples.data(), samples.size());
  w->finish();
}

void writeFLAC(const Samples& samples, double rate, const std::filesystem::path& url) {
  auto w = PcmFileWriter::flac(rate, url);
  // A failed write does not throw here; it surfaces in finish().
  w->append(samples.data(), samples.size());
  w->finish();
}

}  // namespace ov::AudioIO
