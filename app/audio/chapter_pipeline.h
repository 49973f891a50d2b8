#pragma once
// The book-wide steps over one chapter (tone EQ, room, edge fades after a time-pitch, the
// music and ambience beds, the loudness meter), run as a chain of threads over successive
// blocks of samples while the chapter is still being laid out, then the loudness gain and the
// limiter over the result. Each step keeps its state from block to block and sees the blocks
// in order, so the result is exactly what the same steps give over the whole chapter at once.
#include <memory>
#include <optional>

#include "audio/dsp.h"

namespace ov {

class ChapterPipeline {
 public:
  struct Beds {
    const Samples* music = nullptr;
    double musicDB = 0, duckDB = 0, fadeIn = 0, fadeOut = 0;
    const Samples* ambience = nullptr;
    double ambDB = 0, ambDuckDB = 0, ambFadeIn = 0, ambFadeOut = 0;
  };

  // `render`: the tone, room and edge-fade parts of the book's render (its time-pitch, which
  // needs the whole chapter, is the caller's). The beds must outlive the pipeline.
  // `head` and `tail`: the samples of silence around the finished chapter.
  ChapterPipeline(double sr, const DSP::RenderSteps& render, const Beds& beds, size_t head, size_t tail);
  // Stops and joins the threads if finish() was not reached.
  ~ChapterPipeline();
  ChapterPipeline(const ChapterPipeline&) = delete;
  ChapterPipeline& operator=(const ChapterPipeline&) = delete;

  // The next n samples of the chapter, in order. May wait while the stages catch up.
  void push(const float* x, size_t n);
  // A guess at how many samples will be pushed in all, so the finished chapter's buffer is
  // sized once rather than grown step by step.
  void expect(size_t samples);
  // Everything pushed, gained to `loudness` LUFS (unless it measures as silence) and limited
  // to `ceilingDB`, between the head's and the tail's silence.
  Samples finish(double loudness, double ceilingDB);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
