#pragma once
// The studio: a book job dictionary read into settings and chapters, and each chapter's
// takes assembled into one processed buffer at 44100 Hz with a start mark per take.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_io.h"
#include "audio/tone.h"
#include "platform/json.h"

namespace ov {

class Studio {
 public:
  // One take of a chapter.
  struct Item {
    std::string path;
    double gapMs = 400;
    float rate = 1;
    float pitch = 0;  // cents
    double gainDB = 0;
    double overlapMs = 0;  // above 0: start this long before the end of the previous voice
    bool tidy = false;
    float warmth = 0;
    float clarity = 0;
    bool keepGaps = false;
  };

  struct Chapter {
    std::string title;
    std::vector<Item> items;
  };

  // The book-wide processing.
  struct Settings {
    float speed = 1;
    Tone tone;
    double loudness = -19;  // LUFS
    double ceiling = -3;    // dBFS
    std::optional<std::string> musicPath;
    double musicDB = -24;
    double duckDB = -9;
    double fadeIn = 3;
    double fadeOut = 4;
    double headMs = 700;
    double tailMs = 2000;
    std::optional<std::string> ambPath;
    double ambDB = -26;
    double ambFadeIn = 3;
    double ambFadeOut = 4;
  };

  struct Marked {
    Samples samples;
    std::vector<double> marks;  // seconds from the start of samples, one per take
  };

  static constexpr double kRate = 44100;

  // Never fails: a missing or wrongly typed key takes its default.
  static std::pair<Settings, std::vector<Chapter>> parse(const Json& job);

  // The chapter at 44100 Hz, or two empty lists when no take could be read or `stop`
  // answered true (polled before each take and during the book's time-pitch). `bed` is the
  // decoded music bed, if any. `laidOut` hears how many of the chapter's takes are laid out.
  static Marked chapterAudioMarked(const Chapter& chapter, const Settings& settings,
                                   const std::optional<Samples>& bed,
                                   const std::function<bool()>& stop = {},
                                   const std::function<void(size_t done, size_t of)>& laidOut = {});
  static Samples chapterAudio(const Chapter& chapter, const Settings& settings,
                              const std::optional<Samples>& bed);

  // A decoded bed file, from the process-wide cache of up to five paths when present.
  static std::optional<Samples> cachedBed(const std::string& path, double rate);
  // The beds the cache holds, and their release (once no job is left that mixes them).
  static size_t cachedBedCount();
  static void releaseCachedBeds();

  // ---- Preview and export jobs (studio_jobs.cpp, studio_safe_name.cpp) ----
  // Previews run one at a time on the serial queue "studio-listen", exports on "studio", so
  // one of each can run at once. Submission, cancel and every report happen on the main
  // thread.

  static Studio& shared();

  // Where the "preview" and "export" events go; set by the shell at start-up.
  std::function<void(const Json& event)> onEvent;

  // Writes the job's chapters to `to` as one 16-bit WAV and reports "preview" with token.
  // A newer preview supersedes this one, running or queued.
  void preview(const Json& job, const std::filesystem::path& to, const std::string& token);
  // Writes the book to `out`, or with "perChapter" one file per chapter into the folder
  // `out`, and reports "export" with its progress. ("export" itself is a C++ keyword.)
  void exportBook(const Json& job, const std::filesystem::path& out);
  // Stops every export submitted so far, running or queued; previews are not affected.
  void cancel();
  bool isBusy() const;
  // An export (not a preview) is running or queued.
  bool isExporting() const;
  static constexpr double outRate = kRate;

  // A file-name-safe form of a title: separators become spaces, at most 80 user-perceived
  // characters, "Audiobook" when nothing is left.
  static std::string safeName(const std::string& title);

 private:
  Studio();
  ~Studio();
  struct Jobs;
  std::unique_ptr<Jobs> jobs_;
  // On the main thread, as a job's last report is sent.
  void jobEnded();
};

}  // namespace ov
