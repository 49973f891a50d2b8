#pragma once
// Read-along EPUB 3 books: one XHTML page, one SMIL media overlay and one AAC clip per
// chapter, with navigation, package document, style and an optional cover, packed into a
// zip whose first entry is the stored "mimetype". The chapter audio comes from the same
// pipeline as an audiobook export.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace ov {

class EpubMaker {
 public:
  static EpubMaker& shared();

  // Where the "export" events go; set by the shell at start-up.
  std::function<void(const Json& event)> onEvent;
  // True from an accepted make() until its result has been reported. Main thread only.
  bool busy = false;

  // Main thread. Builds the book of `job` into `out` on a background thread; a second call
  // while one runs reports "busy" and changes nothing.
  void make(const Json& job, const std::filesystem::path& out);
  // Main thread. The book being made, if any, stops at its next take or chapter and ends with
  // an "export" event of state "cancelled"; whatever file was at its place stays as it was.
  void cancel();

  // Text for element content and attribute values: markup characters escaped, characters
  // that XML does not allow (and broken UTF-8) dropped.
  static std::string x(const std::string& text);
  // The element id of a line id: "ln-" and the id's letters, marks, digits, "_" and "-".
  static std::string xid(const std::string& lineId);
  // A SMIL clock value "H:MM:SS.mmm"; negative times give zero.
  static std::string clock(double seconds);
  // The book's language tag when it is a well-formed tag, else "en".
  static std::string language(const Json& job);
  // "rtl" for the right-to-left languages written as a bare primary tag, else "ltr".
  static std::string direction(const std::string& lang);

  // One timed line of a chapter's overlay.
  struct Clip {
    std::string element;  // the element id on the page
    double begin = 0;
    double end = 0;
  };
  // The overlay clips of one chapter: ids[j] is the line id that take j speaks (none when
  // absent), marks[j] its start in seconds, `seconds` the chapter's length. `element`
  // names the page element of a line id, none when the page has no such line. Every clip
  // lasts at least 0.2 s where the audio allows it and never runs past the audio.
  static std::vector<Clip> clips(const std::vector<std::optional<std::string>>& ids,
                                 const std::vector<double>& marks, double seconds, double tailMs,
                                 const std::function<std::optional<std::string>(const std::string&)>& element);

  // Thrown by build() when `stop` answered true.
  struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
  };

  // Does the whole build on the calling thread; `progress` gets each chapter's report.
  // `stop` is polled before each chapter and take. Throws on failure (Cancelled once stopped),
  // leaving any earlier file at `out` as it was.
  static void build(const Json& job, const std::filesystem::path& out, const std::function<void(const Json&)>& progress,
                    const std::function<bool()>& stop = {});

 private:
  EpubMaker() = default;
  // The stop flag of the book being made; a new one for each make().
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace ov
