// WAV and FLAC books: the PCM file writers behind the book writers' interface.
#include "audio/encode.h"

namespace ov::Encode {

namespace {

class PcmBook final : public BookWriter {
 public:
  explicit PcmBook(std::unique_ptr<AudioIO::PcmFileWriter> file) : file_(std::move(file)) {}
  void append(const float* x, size_t n) override {
    file_->append(x, n);
    length_ += n;
  }
  void finish(const Chapters&) override { file_->finish(); }
  size_t length() const override { return length_; }

 private:
  std::unique_ptr<AudioIO::PcmFileWriter> file_;
  size_t length_ = 0;
};

}  // namespace

std::unique_ptr<BookWriter> wavWriter(double sr, const std::filesystem::path& url, int bits) {
  return std::make_unique<PcmBook>(AudioIO::PcmFileWriter::wav(sr, url, bits));
}

std::unique_ptr<BookWriter> flacWriter(double sr, const std::filesystem::path& url) {
  return std::make_unique<PcmBook>(AudioIO::PcmFileWriter::flac(sr, url));
}

}  // namespace ov::Encode
