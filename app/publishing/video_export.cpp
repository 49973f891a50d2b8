// The MP4 export: the chapter's processed audio cut to the clip, captions and levels timed
// from it, frames drawn in parallel batches while the writer queue encodes the batch before,
// and the finished file renamed over the target only when everything was written.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "audio/audio_err.h"
#include "audio/busy.h"
#include "audio/studio.h"
#include "media_writer.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "video_loop.h"
#include "video_maker.h"
#include "video_timing.h"

namespace ov::publishing {

namespace {

using Clock = std::chrono::steady_clock;
using Progress = std::function<void(double)>;

// Samples per second for reading the music, cutting the clip, timing the levels and feeding the
// writer; these must agree or sound and pictures drift apart.
constexpr double kRate = Studio::outRate;

Json videoEvent(const char* state) { return Json{{"event", "video"}, {"state", state}}; }

// Frames drawn at once, also the number of drawing threads. hardware_concurrency may return 0 when
// the count is unknown, which gives 2 like a small machine; 6 gives 6 and 16 gives 8.
int batchSize() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return cpus < 3 ? 2 : std::min(cpus, 8);
}

// A surface per frame of a batch, and the frame converted for the encoder; the frames are
// drawn and converted in parallel.
struct Surfaces {
  std::vector<cairo_surface_t*> list;
  std::vector<std::unique_ptr<YuvFrame>> converted;
  Surfaces(int count, int w, int h) {
    for (int i = 0; i < count; ++i) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      // Cairo reports a failed creation through the status of the returned surface, not through a
      // null pointer.
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        throw std::runtime_error("buffer");
      }
      list.push_back(s);
      converted.push_back(std::make_unique<YuvFrame>(w, h));
    }
  }
  ~Surfaces() {
    for (cairo_surface_t* s : list) cairo_surface_destroy(s);
  }
  // The list holds owning raw pointers, so a copy would destroy each surface twice.
  Surfaces(const Surfaces&) = delete;
  Surfaces& operator=(const Surfaces&) = delete;
};

// What the drawing thread and the writer queue share.
class WriterState {
 public:
  void fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    // The first failure wins; later ones do not replace its message.
    if (!failure_) failure_ = text;
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Each set of surfaces is either being drawn or waiting for the writer.
  void markQueued(int set) {
    std::lock_guard lock(mutex_);
    queued_[set] = true;
  }
  void markWritten(int set) {
    {
      std::lock_guard lock(mutex_);
      queued_[set] = false;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake_.notify_all();
  }
  void waitWritten(int set) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a set that was written before the wait began; a
    // set never queued passes at once.
    wake_.wait(lock, [&] { return !queued_[set]; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> failure_;
  bool queued_[2] = {false, false};
};

// An unreadable music file gives the same result as no music path, so it does not fail the export.
std::optional<Samples> musicBed(const Studio::Settings& settings) {
  if (!settings.musicPath) return std::nullopt;
  try {
    return AudioIO::read(*settings.musicPath, kRate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Exports the job to `out`; true when the export was cancelled (nothing written), false when
// the file is complete. Throws on failure; the target is then untouched.
bool render(const Json& job, const std::filesystem::path& out, const std::atomic<bool>& cancelled,
            const Progress& progress) {
  auto [settings, chapters] = Studio::parse(job);
  if (chapters.empty()) throw AudioErr::encode("no chapter");
  const Studio::Marked chapter =
      Studio::chapterAudioMarked(chapters.front(), settings, musicBed(settings), [&] { return cancelled.load(); });
  // Checked before the samples are used, since the callback above may have ended the processing
  // early.
  if (cancelled) return true;

  const auto range = video::clipRange(jsonDouble(job, "clipFrom", 0), jsonDouble(job, "clipTo", 0),
                                      chapter.samples.size(), kRate);
  if (!range) throw AudioErr::encode("empty clip");
  // Points into chapter.samples, which must outlive the writer queue that reads through it.
  const float* clip = chapter.samples.data() + range->s0;
  const std::size_t clipLength = range->s1 - range->s0;
  const double duration = static_cast<double>(clipLength) / kRate;
  // Start of the clip in seconds of the chapter; the captions need it because the marks come from
  // the whole chapter.
  const double c0 = static_cast<double>(range->s0) / kRate;

  const auto lines = job.find("captionLines");
  const std::vector<VideoMaker::Cap> caps =
      video::captions(lines != job.end() ? *lines : Json(), chapter.marks, c0, duration, settings.speed);
  const std::vector<float> levels = video::levels(clip, clipLength, kRate);

  const std::string size = jsonString(job, "size", "16:9");
  const bool hd = jsonString(job, "quality", "1080") == "1080";
  const auto [w, h] = VideoMaker::dims(size, hd);
  const int fps = video::frameRate(duration);
  const long long total = video::frameCount(duration, fps);

  VideoMaker::Opts look = VideoMaker::opts(job, size);
  look.duration = duration;
  std::unique_ptr<VideoLoop> loop;
  if (const std::string backdrop = jsonString(job, "backdropPath", ""); !backdrop.empty() && VideoMaker::isMovie(backdrop)) {
    look.image = {};
    loop = std::make_unique<VideoLoop>(backdrop, fps);
    // A placeholder without a picture; each drawing task puts its own frame in its copy of the
    // options.
    look.videoFrame = [](double) { return std::optional<VideoMaker::ClipFrame>(); };
  }

  // Declared before the writer, so on a throw or early return the writer is destroyed first. The
  // target is replaced only by commit at the end.
  AtomicFile file(out);
  MediaWriter::Spec spec;
  spec.width = w;
  spec.height = h;
  spec.fps = fps;
  spec.videoBitRate = hd ? 6'000'000 : 3'000'000;
  spec.audioRate = static_cast<int>(kRate);
  std::unique_ptr<MediaWriter> writer = openMp4Writer(file.tempPath(), spec);

  const int batch = batchSize();
  // Two sets, so one can be drawn while the writer encodes the other.
  Surfaces sets[2] = {Surfaces(batch, w, h), Surfaces(batch, w, h)};
  WriterState state;
  std::size_t audioPos = 0;  // writer queue only
  int lastPercent = -1;      // writer queue only
  auto feedAudioUntil = [&](double seconds) {
    // Clamped at both ends: a negative time must not reach the unsigned conversion, and a time
    // past the end stops at the last sample. A time already fed adds nothing.
    const std::size_t until = std::min(clipLength, static_cast<std::size_t>(std::max(0.0, seconds) * kRate));
    while (audioPos < until) {
      const std::size_t m = std::min(until - audioPos, static_cast<std::size_t>(kRate));
      writer->addAudio(clip + audioPos, m);
      audioPos += m;
    }
  };

  {
    // The drawing threads live as long as the export: each keeps its font map and glyph
    // caches warm from one batch to the next.
    std::vector<std::unique_ptr<SerialQueue>> drawers;
    for (int i = 0; i < batch; ++i) drawers.push_back(std::make_unique<SerialQueue>("video-draw"));
    // Declared after the drawers and inside this block, so it is destroyed while everything its
    // tasks refer to still exists.
    SerialQueue writerQueue("video-writer");
    int set = 0;
    for (long long first = 0; first < total; first += batch, set ^= 1) {
      if (cancelled || state.failure()) break;
      // The last batch may be short: 20 frames in batches of 8 give 8, 8 and 4, drawn into sets 0,
      // 1 and 0.
      const int n = static_cast<int>(std::min<long long>(total - first, batch));
      std::vector<std::optional<VideoMaker::ClipFrame>> pictures(static_cast<std::size_t>(n));
      // Taken here, on one thread and in frame order, because the drawing tasks run in no fixed
      // order.
      if (loop)
        for (auto& p : pictures) p = loop->next();
      // The writer may still be reading this set from two batches ago; drawing into it earlier
      // would change frames not yet encoded.
      state.waitWritten(set);

      std::latch drawn(n);
      for (int i = 0; i < n; ++i) {
        // Capturing by reference works because the loop waits on the latch before these locals
        // change or go away; only i has to be copied.
        drawers[static_cast<std::size_t>(i)]->async([&, i] {
          try {
            cairo_surface_t* surface = sets[set].list[static_cast<std::size_t>(i)];
            cairo_t* cr = cairo_create(surface);
            // The surfaces are reused, so the previous frame is covered with opaque black first.
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
            // Time from the start of the clip: first 16, i 3 at 30 fps is frame 19, about 0.633 s.
            const double t = static_cast<double>(first + i) / fps;
            VideoMaker::Opts copy = look;
            if (loop) copy.videoFrame = [p = pictures[static_cast<std::size_t>(i)]](double) { return p; };
            VideoMaker::frame(cr, w, h, t, copy, video::levelAt(levels, t), caps);
            cairo_destroy(cr);
            // Cairo must finish pending drawing before the pixels are read directly.
            cairo_surface_flush(surface);
            sets[set].converted[static_cast<std::size_t>(i)]->convert(cairo_image_surface_get_data(surface),
                                                                      cairo_image_surface_get_stride(surface));
          } catch (const std::exception& e) {
            state.fail(e.what());
          }
          // Reached after a caught exception too; a missed count would leave the wait below
          // blocked for good.
          drawn.count_down();
        });
      }
      drawn.wait();

      // Must come before the task is queued. Otherwise the writer could mark the set written
      // first, and the flag set afterwards would never be cleared.
      state.markQueued(set);
      // set, first and n are copied because the loop moves on while this task waits or runs.
      writerQueue.async([&, set, first, n] {
        try {
          for (int i = 0; i < n && !cancelled && !state.failure(); ++i) {
            const long long k = first + i;
            writer->addFrame(*sets[set].converted[static_cast<std::size_t>(i)], k);
            // The sound runs a second ahead of the pictures so the muxer interleaves closely.
            feedAudioUntil(static_cast<double>(k + 1) / fps + 1.0);
            // Reports only when the whole percentage changes. With 900 frames, frame 0 reports 0,
            // the next seven stay silent and frame 8 reports 1.
            const int percent = static_cast<int>(std::floor(static_cast<double>(k + 1) / total * 100));
            if (percent != lastPercent) {
              lastPercent = percent;
              progress(percent / 100.0);
            }
          }
        } catch (const std::exception& e) {
          state.fail(e.what());
        }
        // Outside the try, so a failed or cancelled batch also releases its set and the drawing
        // loop cannot hang.
        state.markWritten(set);
      });
    }
    if (!cancelled && !state.failure()) {
      writerQueue.async([&] {
        try {
          // Runs behind the last batch. The extra second is cut to the clip length, so any samples
          // still left are fed before the file is finished.
          feedAudioUntil(duration + 1);
          writer->finish();
        } catch (const std::exception& e) {
          state.fail(e.what());
        }
      });
    }
  }  // the writer queue finishes its work here

  // Read only after the queue has drained, when no task can add a failure. Returning or throwing
  // here skips the commit.
  if (cancelled) return true;
  if (auto failure = state.failure()) throw std::runtime_error(*failure);
  // The writer is gone before its file is moved into place.
  writer.reset();
  file.commit();
  return false;
}

}  // namespace

// Never deleted, so tasks on the pool and the main queue can keep using this.
VideoMaker& VideoMaker::shared() {
  static VideoMaker* maker = new VideoMaker();
  return *maker;
}

// Only raises a flag, which render polls between steps; the cancelled event follows later.
void VideoMaker::cancel() { cancelled_->store(true); }

// Returns at once and answers through onEvent: busy if an export is running, otherwise progress
// events and then one of cancelled, error or done.
void VideoMaker::make(const Json& job, const std::filesystem::path& out) {
  auto report = [this](const Json& event) {
    if (onEvent) onEvent(event);
  };
  if (busy_) return report(videoEvent("busy"));
  // Clears a cancel left from an earlier export, which would stop this one immediately.
  cancelled_->store(false);
  busy_ = true;
  Busy::set("video", true);
  auto cancelled = cancelled_;
  GlobalPool::async([this, job, out, cancelled, report] {
    const auto start = Clock::now();
    bool wasCancelled = false;
    std::optional<std::string> error;
    try {
      wasCancelled = render(job, out, *cancelled, [report](double fraction) {
        // Progress arrives on the writer queue and is passed to the main queue, where the closing
        // event is also sent.
        MainQueue::post([report, fraction] {
          Json event = videoEvent("progress");
          event["progress"] = fraction;
          report(event);
        });
      });
    } catch (const std::exception& e) {
      error = printedError(e);
    }
    // A cancel that came too late to stop anything still counts, as long as no file was put
    // in place.
    wasCancelled = wasCancelled || (error && cancelled->load());
    // Measured before posting, so waiting for the main queue is not counted.
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    MainQueue::post([this, out, wasCancelled, error, ms, report] {
      // Cleared before the event goes out, so a handler that starts the next export from it is not
      // told busy.
      busy_ = false;
      Busy::set("video", false);
      if (wasCancelled) return report(videoEvent("cancelled"));
      if (error) {
        Json event = videoEvent("error");
        event["error"] = *error;
        return report(event);
      }
      Json event = videoEvent("done");
      event["path"] = out.string();
      event["ms"] = ms;
      report(event);
    });
  });
}

}  // namespace ov::publishing
