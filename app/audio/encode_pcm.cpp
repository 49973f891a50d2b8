// WAV and FLAC books: the PCM file writers behind the book writers' interface.
#include <algorithm>
#include <utility>

#include "audio/encode.h"

namespace ov::Encode {

namespace {

// Samples written between two asks of the stop test (about 3 s of sound).
constexpr size_t kRun = size_t(1) << 17;

class PcmBook final : public BookWriter {
 public:
  PcmBook(std::unique_ptr<AudioIO::PcmFileWriter> file, Watch watch) : file_(std::move(file)), watch_(std::move(watch)) {}
  void append(const float* x, size_t n) override {
    for (size_t at = 0; at < n; at += kRun) {
      pollStop();
      const size_t k = std::min(kRun, n - at);
      file_->append(x + at, k);
      length_ += k;
      if (watch_.encoded) watch_.encoded(length_);
    }
  }
  void finish(const Chapters&) override {
    pollStop();
    file_->finish();
  }
  size_t length() const override { return length_; }

 private:
  void pollStop() const {
    if (watch_.stop && watch_.stop()) throw Stopped();
  }

  std::unique_ptr<AudioIO::PcmFileWriter> file_;
  Watch watch_;
  size_t length_ = 0;
};

}  // namespace

std::unique_ptr<BookWriter> wavWriter(double sr, const std::filesystem::path& url, int bits, Watch watch) {
  return std::make_unique<PcmBook>(AudioIO::PcmFileWriter::wav(sr, url, bits), std::move(watch));
}

std::unique_ptr<BookWriter> flacWriter(double sr, const std::filesystem::path& url, Watch watch) {
  return std::make_unique<PcmBook>(AudioIO::PcmFileWriter::flac(sr, url), std::move(watch));
}

}  // namespace ov::Encode
