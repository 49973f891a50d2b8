#pragma once
// The "progress" an export reports as it goes. Each of the n chapters owns an equal share of
// 0 .. 0.9: the first half of it fills as its takes are laid out, the second as its samples
// are encoded; then the book file is finished from 0.92 on. A chapter's start (i / n x 0.9)
// and the book file's start (0.92) are always reported; in between a value is reported only
// when it moved by at least a step and some time passed since the last report, so a long
// export reports a few times a second and a short one hardly more than its marks. Reported
// values never go back.
#include <chrono>
#include <cstddef>
#include <functional>

namespace ov {

class ExportProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(double progress, size_t chapter)>;

  static constexpr double kChapters = 0.9;  // the chapters' share
  static constexpr double kBook = 0.92;     // where the book file's writing starts
  static constexpr double kStep = 0.005;
  static constexpr Clock::duration kEvery = std::chrono::milliseconds(200);

  ExportProgress(size_t chapters, Report report, std::function<Clock::time_point()> now = Clock::now);

  void chapterStarted(size_t i);
  // Of the chapter started last.
  void takesLaidOut(size_t done, size_t of);
  void chapterEncoded(double fraction);
  void bookStarted();
  void bookEncoded(double fraction);

 private:
  void mark(double value);
  void maybe(double value);
  double chapterStart(size_t i) const;
  double withinChapter(double fraction) const;

  size_t n_;
  Report report_;
  std::function<Clock::time_point()> now_;
  size_t chapter_ = 0;
  double last_ = -1;
  Clock::time_point lastAt_{};
};

}  // namespace ov
