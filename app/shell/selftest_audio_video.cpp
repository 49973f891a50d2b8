// Self test stages 6 to 9: the chapter preview with its loudness, the audiobook exports,
// one MP3 per chapter and the videos.
#include <algorithm>
#include <cmath>

#include "audio/audio_io.h"
#include "audio/dsp.h"
#include "audio/encode.h"
#include "audio/studio.h"
#include "publishing/video_maker.h"
#include "selftest.h"
#include "selftest_media.h"
#include "selftest_text.h"

namespace ov::shell {

using namespace selftest;
using Clock = std::chrono::steady_clock;

namespace {

Json item(const fs::path& take) { return Json{{"path", take.string()}, {"gapMs", 600}}; }

// A file that is missing or cannot be measured counts as 0 bytes, so a size check fails instead of
// an exception ending the run.
int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

double doubleAt(const std::optional<Json>& ev, const char* key) {
  if (!ev || !ev->contains(key) || !(*ev)[key].is_number()) return 0;
  return (*ev)[key].get<double>();
}

bool isDone(const std::optional<Json>& ev) { return ev && stateOf(*ev) == "done"; }

std::string errorSuffix(const std::optional<Json>& ev) {
  return ev && ev->contains("error") ? " " + plain((*ev)["error"]) : "";
}

// Seconds of a take read at 24000 Hz; 2.0 when it cannot be read.
double takeSeconds(const fs::path& take) {
  // 48000 samples give 2.0 s. The fallback is also 2.0, so makeVideos still gets a positive length
  // to spread its words over.
  try {
    return static_cast<double>(AudioIO::read(take, 24000).size()) / 24000.0;
  } catch (const std::exception&) {
    return 2.0;
  }
}

}  // namespace

// Gives two chapters of one take each, line0.wav and line1.wav from the scratch folder. Later
// stages copy this job and add or replace keys: exportBooks sets the format, mixAmbience adds the
// ambience, makeEpub swaps the chapters. The Arabic title is what exportBooks compares after
// reading the m4b back.
Json SelfTest::bookJob() const {
  const char* titles[] = {"Chapter One", "الفصل الثاني"};
  Json chapters = Json::array();
  for (int i = 0; i < 2; ++i)
    chapters.push_back({{"title", titles[i]}, {"items", Json::array({item(T_ / ("line" + std::to_string(i) + ".wav"))})}});
  return Json{{"chapters", chapters},
              {"speed", 1.1},
              {"tone", {{"warmth", 0.3}, {"clarity", 0.2}, {"room", 0.2}}},
              {"meta", {{"title", "Self-test Book"}, {"author", "Tessaly"}, {"narrator", "Nerida"}}}};
}

void SelfTest::previewChapter(const Json& job) {
  // Set before the job starts, so that wait finds its events in this list. The handler stays in
  // place for exportBooks, exportChapters and mixAmbience, which start studio jobs without setting
  // one.
  Studio::shared().onEvent = [this](const Json& e) { studio_.push_back(e); };
  Studio::shared().preview(job, T_ / "listen.wav", "t");
  const auto ev = wait("preview");
  check(isDone(ev), format("listening preview %.1f s in ", doubleAt(ev, "seconds")) +
                        (ev ? plainAt(*ev, "ms", "0") : "0") + " ms");
  Samples x;
  try {
    x = AudioIO::read(T_ / "listen.wav", 44100);
  } catch (const std::exception&) {
    return;
  }
  const double l = DSP::loudness(x, 44100);
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  // 0.71 is about -2.97 dBFS, just above the stated -3, and the loudness must lie between -20.5
  // and -17.5 LUFS. The floor of 0.000001 keeps log10 away from 0: a silent preview prints -120.0
  // dBFS.
  check(p <= 0.71f && std::fabs(l + 19) < 1.5,
        format("loudness %.1f LUFS (target -19), peak %.1f dBFS (max -3)", l,
               20 * std::log10(std::max(static_cast<double>(p), 0.000001))));
}

void SelfTest::exportBooks(const Json& job) {
  for (const char* f : {"m4b", "mp3", "wav", "flac", "m4a"}) {
    const fs::path out = T_ / (std::string("book.") + f);
    Json j = job;
    j["format"] = f;
    Studio::shared().exportBook(j, out);
    // wait empties the studio list when it finds the final event, so the next format cannot be
    // answered by this one's.
    const auto ev = wait("export");
    const int64_t size = fileSize(out);
    double secs = 0;
    try {
      secs = static_cast<double>(AudioIO::read(out, 44100).size()) / 44100.0;
    } catch (const std::exception&) {
    }
    check(isDone(ev) && size > 1000 && secs > 1.0,
          "export " + std::string(f) + ": " + std::to_string(size / 1024) + " KB, reads back " +
              format("%.1f", secs) + " s" + errorSuffix(ev));
    if (std::string(f) != "m4b") continue;
    // A failed read leaves the list empty; the check tests the size first, so ch[1] is read only
    // when there are exactly two chapters.
    Encode::Chapters ch;
    try {
      ch = Encode::readChapters(out);
    } catch (const std::exception&) {
    }
    std::string list;
    for (const auto& [title, start] : ch) list += (list.empty() ? "" : ", ") + title + " @ " + format("%.1f", start) + "s";
    check(ch.size() == 2 && ch[1].first == "الفصل الثاني", "m4b chapters: " + list);
  }
}

// With perChapter set the target is a folder, not a file, and the names come from the final event
// rather than from a listing of the folder.
void SelfTest::exportChapters(const Json& job) {
  const fs::path folder = T_ / "chapters";
  std::error_code ec;
  fs::create_directories(folder, ec);
  Json j = job;
  j["format"] = "mp3";
  j["perChapter"] = true;
  Studio::shared().exportBook(j, folder);
  const auto ev = wait("export");
  // Absent names differ from an empty list: one entry that is not text drops the whole list, so
  // the check fails rather than counting a part of it.
  std::optional<std::vector<std::string>> names;
  if (ev && ev->contains("files") && (*ev)["files"].is_array()) {
    names.emplace();
    for (const Json& f : (*ev)["files"]) {
      if (!f.is_string()) {
        names.reset();
        break;
      }
      names->push_back(fs::path(f.get<std::string>()).filename().string());
    }
  }
  std::string list = "[";
  for (size_t i = 0; names && i < names->size(); ++i) {
    std::string quoted;
    for (char c : (*names)[i]) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    list += (i ? ", \"" : "\"") + quoted + "\"";
  }
  list += "]";
  check(names && names->size() == 2, "one MP3 per chapter: " + list);
}

void SelfTest::makeVideos() {
  using publishing::VideoMaker;
  // Video events go to a list of their own, so this stage polls that list itself: wait looks only
  // at the studio list.
  VideoMaker::shared().onEvent = [this](const Json& e) { video_.push_back(e); };
  Json items = Json::array();
  Json captions = Json::array();
  for (int i = 0; i < 2; ++i) {
    const fs::path take = T_ / ("line" + std::to_string(i) + ".wav");
    items.push_back(item(take));
    const double d = takeSeconds(take);
    const auto words = VideoMaker::wordsOf(lines_[i].text);
    const double n = static_cast<double>(words.size());
    Json timings = Json::array();
    // Words share the take evenly, with 0.1 s left free at each end. For d = 2.0 and nine words
    // each gets 0.2 s: the first runs from 0.1 to 0.3, the last from 1.7 to 1.9, which is also
    // where the caption ends.
    for (size_t k = 0; k < words.size(); ++k)
      timings.push_back(Json::array({words[k], static_cast<double>(k) * (d - 0.2) / n + 0.1,
                                     static_cast<double>(k + 1) * (d - 0.2) / n + 0.1}));
    captions.push_back({{"item", i}, {"rate", 1.0}, {"b", 0.1}, {"e", d - 0.1}, {"text", lines_[i].text},
                        {"words", timings}});
  }
  const Json chapter{{"title", "Chapter One"}, {"items", items}};

  struct Case {
    const char *size, *design, *quality, *capStyle;
  };
  for (const Case& c : {Case{"16:9", "aurora", "720", "karaoke"}, Case{"9:16", "pulse", "720", "big"},
                        Case{"1:1", "desert", "1080", "line"}}) {
    const fs::path out = T_ / ("video-" + std::string(c.design) + ".mp4");
    const Json job{{"chapters", Json::array({chapter})},
                   {"speed", 1.0},
                   {"loudness", -16.0},
                   {"headMs", 400.0},
                   {"tailMs", 1200.0},
                   {"size", c.size},
                   {"quality", c.quality},
                   {"design", c.design},
                   {"theme", "tangerine"},
                   {"captions", true},
                   {"capStyle", c.capStyle},
                   {"showTitle", true},
                   {"title", "Self-test Book"},
                   {"subtitle", "Chapter One"},
                   {"captionLines", captions}};
    const auto t = Clock::now();
    VideoMaker::shared().make(job, out);
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit(600));
    std::optional<Json> found;
    // Ends at the first final state or at the limit. Other states stay in the list and are passed
    // over again after the next slice.
    while (Clock::now() < deadline && !found) {
      pump(0.05);
      for (const Json& e : video_) {
        const std::string st = stateOf(e);
        if (st == "done" || st == "error" || st == "cancelled" || st == "busy") {
          found = e;
          break;
        }
      }
    }
    // found is a copy, so it outlives this. If the list were kept, the next case would end at once
    // on this case's final event.
    video_.clear();
    const VideoFacts v = probeVideo(out);
    // The event alone does not pass: the file must hold a picture, exactly one sound track and
    // more than 2 s.
    check(isDone(found) && v.hasVideo && v.audioTracks == 1 && v.duration > 2.0,
          std::string("video ") + c.size + " " + c.design + " " + c.quality + "p: " + std::to_string(v.width) + "x" +
              std::to_string(v.height) + ", " + format("%.1f", v.duration) + " s, picture + sound, made in " + ms(t) +
              " ms" + errorSuffix(found));
  }
}

}  // namespace ov::shell
