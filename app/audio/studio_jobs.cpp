// The chapter preview and the audiobook export: their queues, counters, stop tests and
// events. The counters change only on the main thread; the stop tests read them from the
// work queues.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>

#include "audio/audio_err.h"
#include "audio/busy.h"
#include "audio/encode.h"
#include "audio/export_progress.h"
#include "audio/studio.h"
#include "platform/disk_full.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/memory.h"
#include "platform/queues.h"
#include "platform/regular_file.h"

namespace ov {

struct Studio::Jobs {
  std::atomic<long long> running{0};
  std::atomic<long long> submitted{0};  // a job's id is the count after its own submission
  std::atomic<long long> cancelledUpTo{0};
  std::atomic<long long> latestPreview{0};
  std::atomic<long long> activeExports{0};
  SerialQueue work{"studio"};
  SerialQueue listenQ{"studio-listen"};
};

namespace {

using Clock = std::chrono::steady_clock;
using Stop = std::function<bool()>;

// A book's cover is a square JPEG of at most 1400 pixels a side: well under a megabyte. The
// job names the file; a larger one is left out like an unreadable one.
constexpr std::uintmax_t kMaxCoverBytes = 32u << 20;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Read once per job; a bed that cannot be read means no music.
std::optional<Samples> musicBed(const Studio::Settings& settings) {
  if (!settings.musicPath) return std::nullopt;
  try {
    return AudioIO::read(*settings.musicPath, Studio::kRate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const char* kClonedComment =
    "Narrated with an AI voice made from a recording (cloned voice), using Orvane Audiobook Studio.";

Encode::Meta readMeta(const Json& job) {
  Encode::Meta meta;
  auto it = job.find("meta");
  if (it == job.end() || !it->is_object()) return meta;
  const Json& m = *it;
  meta.title = jsonString(m, "title");
  meta.author = jsonString(m, "author");
  meta.narrator = jsonString(m, "narrator");
  meta.year = jsonString(m, "year");
  if (jsonBool(m, "clonedVoice", false)) meta.comment = kClonedComment;
  if (const std::string cover = jsonString(m, "cover"); !cover.empty()) {
    try {
      meta.cover = readRegularFile(cover, kMaxCoverBytes);
    } catch (const std::exception&) {
      // An unreadable cover leaves the book without one.
    }
  }
  return meta;
}

struct ExportKeys {
  std::string format;
  bool perChapter = false;
  int kbps = 0;
  Encode::Meta meta;
};

ExportKeys readExportKeys(const Json& job) {
  ExportKeys k;
  k.format = jsonString(job, "format", "m4b");
  k.perChapter = jsonBool(job, "perChapter", false);
  const long long fallback = k.format == "mp3" ? 192 : 96;
  const long long kbps = jsonInt(job, "kbps", fallback);
  k.kbps = int(kbps >= INT_MIN && kbps <= INT_MAX ? kbps : fallback);
  k.meta = readMeta(job);
  return k;
}

// The format text is also the per-chapter files' extension; it must stay an extension and
// never become a path of its own.
std::string extensionOf(std::string format) {
  std::replace(format.begin(), format.end(), '/', '_');
  std::replace(format.begin(), format.end(), '\0', '_');
  return format;
}

std::unique_ptr<Encode::BookWriter> openWriter(const ExportKeys& k, const std::filesystem::path& path, int track,
                                               const Encode::Watch& watch) {
  if (k.format == "wav") return Encode::wavWriter(Studio::kRate, path, 24, watch);
  if (k.format == "flac") return Encode::flacWriter(Studio::kRate, path, watch);
  if (k.format == "mp3") return Encode::mp3Writer(Studio::kRate, path, k.kbps, k.meta, track, {}, watch);
  return Encode::aacWriter(Studio::kRate, path, k.kbps, k.meta, {}, watch);
}

void writeWith(const ExportKeys& k, const Samples& samples, const std::filesystem::path& path,
               const Encode::Chapters& chapters, int track, const Encode::Watch& watch) {
  auto writer = openWriter(k, path, track, watch);
  writer->append(samples.data(), samples.size());
  writer->finish(chapters);
}

std::string chapterFileName(size_t index, const Studio::Chapter& chapter, const ExportKeys& k) {
  char number[24];
  std::snprintf(number, sizeof number, "%02zu ", index + 1);
  const std::string& title = !chapter.title.empty() ? chapter.title : !k.meta.title.empty() ? k.meta.title : "Chapter";
  return number + Studio::safeName(title) + "." + extensionOf(k.format);
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return printedError(ex);
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

Studio::Studio() : jobs_(std::make_unique<Jobs>()) {}
Studio::~Studio() = default;

Studio& Studio::shared() {
  // Never destroyed: queued jobs may still report after static destruction has begun.
  static Studio* studio = new Studio();
  return *studio;
}

bool Studio::isBusy() const { return jobs_->running > 0; }

// The last job ended: the beds it decoded and the memory it freed go back to the system, so a
// studio at rest after a long book's export is the size it was before (the allocator would keep
// the pages the job's threads freed). Given back on the export queue, off the main thread.
void Studio::jobEnded() {
  if (--jobs_->running > 0) return;
  releaseCachedBeds();
  jobs_->work.async([] { returnFreedMemory(); });
}

bool Studio::isExporting() const { return jobs_->activeExports > 0; }

void Studio::cancel() { jobs_->cancelledUpTo = jobs_->submitted.load(); }

void Studio::preview(const Json& job, const std::filesystem::path& to, const std::string& token) {
  Jobs& j = *jobs_;
  ++j.running;
  const long long id = ++j.submitted;
  j.latestPreview = id;
  const Stop stop = [&j, id] { return id < j.latestPreview.load(); };

  j.listenQ.async([this, job, to, token, stop] {
    if (stop()) {
      MainQueue::post([this, token] {
        jobEnded();
        if (onEvent) onEvent(Json{{"event", "preview"}, {"state", "cancelled"}, {"token", token}});
      });
      return;
    }
    const auto [settings, chapters] = parse(job);
    const Clock::time_point start = Clock::now();
    const std::optional<Samples> bed = musicBed(settings);

    // The chapters go to the file one by one; only the one in hand is held.
    std::unique_ptr<AudioIO::PcmFileWriter> file;
    size_t length = 0;
    bool failed = false, full = false;
    std::vector<double> starts, marks;
    for (const Chapter& chapter : chapters) {
      if (stop()) break;
      const double chapterStart = double(length) / kRate;
      starts.push_back(chapterStart);
      Marked m = chapterAudioMarked(chapter, settings, bed, stop);
      for (double mark : m.marks) marks.push_back(chapterStart + mark);
      if (m.samples.empty() || failed) continue;
      try {
        if (!file) file = AudioIO::PcmFileWriter::wav(kRate, to, 16);
        file->append(m.samples.data(), m.samples.size());
      } catch (const std::exception& e) {
        failed = true;
        full = isDiskFull(e);
      }
      length += m.samples.size();
    }

    bool ok = false;
    if (!stop() && !failed && file) {
      try {
        file->finish();
        ok = true;
      } catch (const std::exception& e) {
        full = isDiskFull(e);
      }
    }
    file.reset();
    const bool cancelled = stop();
    const double seconds = double(length) / kRate;

    MainQueue::post([this, ok, cancelled, full, token, to, seconds, starts, marks, start] {
      jobEnded();
      if (!onEvent) return;
      Json event{{"event", "preview"},
                 {"state", ok ? "done" : cancelled ? "cancelled" : "error"},
                 {"token", token},
                 {"path", to.string()},
                 {"seconds", seconds},
                 {"starts", starts},
                 {"marks", marks},
                 {"ms", msSince(start)}};
      if (!ok && !cancelled && full) {
        event["error"] = diskFullText(to.parent_path());
        onEvent(Json{{"event", "diskFull"}, {"folder", to.parent_path().string()}});
      }
      onEvent(event);
    });
  });
}

void Studio::exportBook(const Json& job, const std::filesystem::path& out) {
  Jobs& j = *jobs_;
  ++j.running;
  const long long id = ++j.submitted;
  ++j.activeExports;
  Busy::set("export", true);
  const Stop stop = [&j, id] { return j.cancelledUpTo.load() >= id; };

  j.work.async([this, job, out, stop] {
    const auto report = [this](Json event) {
      MainQueue::post([this, event = std::move(event)] {
        if (onEvent) onEvent(event);
      });
    };

    const auto [settings, chapters] = parse(job);
    const ExportKeys keys = readExportKeys(job);
    const Clock::time_point start = Clock::now();
    const std::optional<Samples> bed = musicBed(settings);

    std::vector<std::string> files;
    // One book goes to its writer chapter by chapter, so only the chapter in hand and the
    // encoder's stretches in flight are held, however long the book.
    std::unique_ptr<Encode::BookWriter> book;
    size_t length = 0;
    Encode::Chapters marks;
    std::optional<std::string> error;
    // No room left: the error names the folder written to, and the page hears of a full disk.
    std::optional<std::filesystem::path> fullFolder;
    const auto failedWith = [&](std::exception_ptr e) {
      if (isDiskFull(e)) {
        fullFolder = keys.perChapter ? out : out.parent_path();
        return diskFullText(*fullFolder);
      }
      return failureText(e);
    };
    const size_t n = chapters.size();

    ExportProgress progress(n, [&report](double value, size_t chapter) {
      report({{"event", "export"}, {"state", "progress"}, {"progress", value}, {"chapter", chapter}});
    });
    // What the writer has encoded, as a share of the chapter in hand (its samples from
    // `from` on in what the writer is given), or of the whole book once it is being finished.
    size_t from = 0, count = 0;
    bool finishing = false;
    Encode::Watch watch;
    watch.stop = stop;
    watch.encoded = [&](size_t encoded) {
      if (finishing) progress.bookEncoded(double(encoded) / double(std::max<size_t>(length, 1)));
      else if (count > 0) progress.chapterEncoded(double(encoded > from ? encoded - from : 0) / double(count));
    };

    for (size_t i = 0; i < n; ++i) {
      if (stop()) break;
      progress.chapterStarted(i);
      const Chapter& chapter = chapters[i];
      Marked m = chapterAudioMarked(chapter, settings, bed, stop,
                                    [&progress](size_t done, size_t of) { progress.takesLaidOut(done, of); });
      if (m.samples.empty()) continue;
      count = m.samples.size();

      if (keys.perChapter) {
        const std::filesystem::path file = out / chapterFileName(i, chapter, keys);
        from = 0;
        try {
          writeWith(keys, m.samples, file, {{chapter.title, 0.0}}, int(i) + 1, watch);
        } catch (const Encode::Stopped&) {
          break;
        } catch (...) {
          error = failedWith(std::current_exception());
          break;
        }
        files.push_back(file.string());
      } else {
        marks.emplace_back(chapter.title.empty() ? std::to_string(i + 1) : chapter.title, double(length) / kRate);
        from = length;
        try {
          if (!book) book = openWriter(keys, out, 0, watch);
          book->append(m.samples.data(), m.samples.size());
        } catch (const Encode::Stopped&) {
          break;
        } catch (...) {
          error = failedWith(std::current_exception());
          break;
        }
        length += m.samples.size();
      }
    }

    if (!keys.perChapter && !stop() && !error && book) {
      progress.bookStarted();
      finishing = true;
      try {
        book->finish(marks);
        files.push_back(out.string());
      } catch (const Encode::Stopped&) {
        // Cancelled while the file was being finished: nothing of it is kept.
      } catch (...) {
        error = failedWith(std::current_exception());
      }
    }
    // A cancelled or failed book leaves the previous file in place, and its temporary file
    // goes with the writer.
    book.reset();

    const bool cancelled = stop();
    const bool perChapter = keys.perChapter;
    const double seconds = double(length) / kRate;
    MainQueue::post([this, cancelled, error, fullFolder, files, perChapter, seconds, start] {
      jobEnded();
      Busy::set("export", --jobs_->activeExports > 0);
      if (!onEvent) return;
      if (!cancelled && fullFolder) onEvent(Json{{"event", "diskFull"}, {"folder", fullFolder->string()}});
      if (cancelled) {
        onEvent(Json{{"event", "export"}, {"state", "cancelled"}});
      } else if (error) {
        onEvent(Json{{"event", "export"}, {"state", "error"}, {"error", *error}});
      } else if (!files.empty()) {
        Json event{{"event", "export"}, {"state", "done"}, {"files", files}, {"ms", msSince(start)}};
        // One book reports its length; per-chapter files report the integer 0.
        event["seconds"] = perChapter ? Json(0) : Json(seconds);
        onEvent(event);
      } else {
        onEvent(Json{{"event", "export"}, {"state", "error"}, {"error", "nothing to export"}});
      }
    });
  });
}

}  // namespace ov
