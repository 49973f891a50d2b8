/*
 * Maps export events to positions on one progress scale and passes them to a callback. Chapter and
 * book starts go through mark, which reports unconditionally; the steps between go through maybe,
 * which drops small or early moves. Both record the value and time they report, so a mark also
 * holds back the next throttled report.
 */
#include "audio/export_progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ov {

ExportProgress::ExportProgress(size_t chapters, Report report, std::function<Clock::time_point()> now)
    : n_(chapters), report_(std::move(report)), now_(std::move(now)) {}

// With 4 chapters, chapter 2 starts at 2 / 4 x 0.9 = 0.45. The max avoids dividing by zero
// chapters.
double ExportProgress::chapterStart(size_t i) const { return double(i) / double(std::max<size_t>(n_, 1)) * kChapters; }

// Within the chapter started last; never past the next chapter's start.
double ExportProgress::withinChapter(double f) const {
  const double from = chapterStart(chapter_), to = chapterStart(chapter_ + 1);
  return std::min(to, from + f * (to - from));
}

void ExportProgress::chapterStarted(size_t i) {
  chapter_ = i;
  mark(chapterStart(i));
}

void ExportProgress::takesLaidOut(size_t done, size_t of) {
  if (of == 0) return;
  maybe(withinChapter(0.5 * std::clamp(double(done) / double(of), 0.0, 1.0)));
}

void ExportProgress::chapterEncoded(double fraction) {
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  maybe(withinChapter(0.5 + 0.5 * f));
}

void ExportProgress::bookStarted() {
  // Book reports carry an index one past the last chapter.
  chapter_ = n_;
  mark(kBook);
}

void ExportProgress::bookEncoded(double fraction) {
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  // The container is still written after the last sample is encoded: the bar stops short.
  maybe(kBook + f * (0.99 - kBook));
}

void ExportProgress::mark(double value) {
  last_ = std::max(last_, value);
  lastAt_ = now_();
  if (report_) report_(value, chapter_);
}

void ExportProgress::maybe(double value) {
  // Dropped values leave last_ alone, so small moves add up until they make a step.
  if (value < last_ + kStep) return;
  const Clock::time_point at = now_();
  if (at - lastAt_ < kEvery) return;
  last_ = value;
  lastAt_ = at;
  if (report_) report_(value, chapter_);
}

}  // namespace ov
