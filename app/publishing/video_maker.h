#pragma once
// What a video frame looks like and how one is drawn: the look options, frame sizes,
// pictures, the title card, captions and the progress line over a backdrop; plus the
// preview still and the design thumbnails drawn the same way.
#include <cairo.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "picture.h"
#include "picture_load.h"
#include "text_layout.h"
#include "theme.h"
#include "platform/json.h"

namespace ov::publishing {

struct VideoMaker {
  // A caption with its words, times in video seconds.
  struct Word {
    std::string word;
    double start = 0, end = 0;
  };
  struct Cap {
    double start = 0, end = 0;
    std::string text;
    std::vector<Word> words;
  };

  // One frame of a background clip as decoded, with the turn of the stream's display matrix
  // that the drawing applies.
  struct ClipFrame {
    Picture picture;
    FrameTurn turn;
  };

  // The look of a video.
  struct Opts {
    std::string design = "aurora";
    std::string theme = "tangerine";
    std::string title;
    std::string subtitle;
    bool showTitle = true;
    bool captions = true;
    std::string capStyle = "karaoke";  // "karaoke", "big" or "line"; anything else is karaoke
    std::string capPos = "bottom";     // "center", or anything else for the bottom
    bool progressLine = true;
    Picture image;  // background picture, cover-fit with a slow zoom
    Picture cover;  // the book's cover, handed to the design
    std::function<std::optional<ClipFrame>(double)> videoFrame;
    double duration = 1.0;
  };

  // The look a job dictionary asks for, for a video of the named size ("9:16", "1:1", …).
  static Opts opts(const Json& job, std::string_view size);
  // Frame size in pixels for the size name.
  static std::pair<int, int> dims(std::string_view size, bool hd);
  static bool isMovie(const std::filesystem::path& path);
  // The picture of a file; for a movie its frame at 0.5 s. Nothing when unreadable.
  static Picture cg(const std::filesystem::path& path);

  // Draws one frame at time t into cr (Cairo's device space of a w × h surface). Safe to
  // call from several threads at once with different contexts.
  static void frame(cairo_t* cr, double w, double h, double t, const Opts& o, float level,
                    const std::vector<Cap>& caps);

  // The words of a text split at spaces, empty pieces dropped.
  static std::vector<std::string> wordsOf(std::string_view text);

  // The caption's text at time t in the style: "big" shows the 3-word chunk of the current
  // word, other styles every word (karaoke colours unless the style is "line").
  static AttrText captionText(const Cap& cap, std::string_view capStyle, double t, double fs, Rgba text,
                              Rgba highlight);

  // The preview still of a job as a JPEG; true when it was written.
  bool still(const Json& job, const std::filesystem::path& to) const;
  // A design thumbnail as a JPEG; true when it was written.
  bool thumb(std::string_view design, std::string_view theme, const Picture& cover, int w, int h,
             const std::filesystem::path& to) const;

  // ---- The MP4 export (video_export.cpp) ----
  // One export at a time; make, cancel and every event happen on the main thread. Events
  // are {"event": "video", "state": "busy" | "progress" | "done" | "cancelled" | "error"}.
  static VideoMaker& shared();
  std::function<void(const Json& event)> onEvent;
  // Exports the first chapter of the job to `out`, written beside it and renamed into place
  // only when complete, so a failed or cancelled export leaves any earlier file as it was.
  void make(const Json& job, const std::filesystem::path& out);
  void cancel();
  bool isBusy() const { return busy_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  bool busy_ = false;
};

}  // namespace ov::publishing
