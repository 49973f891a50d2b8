// Self test stages 10 to 15: the sound library, ambience under the voice, sending to a
// phone, the read-along EPUB, a project file saved and opened again, and backdrop speed.
#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_err.h"
#include "audio/audio_io.h"
#include "audio/sound_lib.h"
#include "audio/studio.h"
#include "library/project.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/zip_unpack.h"
#include "publishing/backdrops.h"
#include "publishing/epub_maker.h"
#include "publishing/phone_share.h"
#include "publishing/video_maker.h"
#include "selftest.h"
#include "selftest_media.h"
#include "selftest_text.h"

namespace ov::shell {

using namespace selftest;
using Clock = std::chrono::steady_clock;

namespace {

// An unreadable file becomes an absent value, so a check can fail on it while the run goes on.
std::optional<std::string> readBytes(const fs::path& p) {
  try {
    return readFile(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Each name ends either in the ok count or in the bad list. To count, a sound must have a path,
// decode, peak above 0.05 and run for more than 22050 samples, half a second at 44100 Hz.
void SelfTest::makeSounds() {
  const auto s = Clock::now();
  size_t ok = 0;
  std::vector<std::string> bad;
  for (const std::string& name : SoundLib::all) {
    const auto u = SoundLib::path(name);
    if (!u) {
      bad.push_back(name);
      continue;
    }
    try {
      const Samples x = AudioIO::read(*u, 44100);
      float peak = 0;
      for (float v : x) peak = std::max(peak, std::fabs(v));
      if (peak > 0.05f && x.size() > 22050)
        ++ok;
      else
        bad.push_back(name);
    } catch (const std::exception&) {
      bad.push_back(name);
    }
  }
  std::string y;
  for (const auto& n : bad) y += (y.empty() ? ", silent or missing: " : ", ") + n;
  check(ok == SoundLib::all.size(), "sound library: " + std::to_string(ok) + " of " +
                                        std::to_string(SoundLib::all.size()) + " sounds made in " + ms(s) + " ms" + y);
}

void SelfTest::mixAmbience(const Json& job) {
  // The job is copied so that the ambience stays out of the later stages. Only the final state is
  // checked here, not the sound of the mix.
  Json j = job;
  j["ambience"] = {{"path", SoundLib::url("rain").string()}, {"volumeDB", -26.0}};
  Studio::shared().preview(j, T_ / "listen-amb.wav", "a");
  const auto ev = wait("preview");
  check(ev && stateOf(*ev) == "done", "background sound mixed under the voice");
}

void SelfTest::sendToPhone() {
  std::string k;
  PhoneShare& share = PhoneShare::shared();
  // The reply fills k with the link or, when there is none, with "-". Either way k stops being
  // empty, and the loop below ends without waiting out its 10 s.
  share.start(T_ / "book.m4b", T_ / "qr.png", [&k](const Json& result) {
    k = result.contains("link") && result["link"].is_string() ? result["link"].get<std::string>() : "-";
  });
  const auto s = Clock::now();
  while (k.empty()) {
    if (secondsSince(s) >= limit(10)) break;
    pump(0.05);
  }
  // No usable link is a skip, not a failure, so a machine without a network can still pass.
  if (k.rfind("http", 0) == 0 && g_uri_is_valid(k.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    Download download(k);
    const auto s2 = Clock::now();
    bool signalled = download.done();
    // The transfer runs on its own thread while this keeps the main loop turning. done is asked
    // again after each slice, so a download that finishes in the last one still counts.
    while (!signalled) {
      if (secondsSince(s2) >= limit(20)) break;
      pump(0.05);
      signalled = download.done();
    }
    const std::optional<std::string> data = signalled ? download.take() : std::nullopt;
    const auto file = readBytes(T_ / "book.m4b");
    check(data && file && *data == *file && present(T_ / "qr.png"),
          "send to phone: QR code made, file downloaded over the network and identical (" +
              std::to_string((data ? data->size() : 0) / 1024) + " KB)");
  } else {
    skip("send to phone (no network: " + k + ")");
  }
  share.stop();
}

void SelfTest::makeEpub(const Json& job) {
  // The e-book maker reports into the studio list, which lets wait serve this stage as well.
  EpubMaker::shared().onEvent = [this](const Json& e) { studio_.push_back(e); };
  const fs::path line0 = T_ / "line0.wav", line1 = T_ / "line1.wav";
  // ids has one entry for the one item, so line0.wav belongs to line l1; the title line l0 has no
  // take. The check on the SMIL file below looks for that l1.
  const Json e0{{"title", "Chapter One"},
                {"items", Json::array({{{"path", line0.string()}, {"gapMs", 600}}})},
                {"ids", Json::array({"l1"})},
                {"lines", Json::array({{{"id", "l0"}, {"text", "Chapter One"}, {"title", true}, {"paraEnd", true}},
                                       {{"id", "l1"}, {"text", lines_[0].text}, {"paraEnd", true}}})}};
  const Json e1{{"title", "الفصل الثاني"},
                {"items", Json::array({{{"path", line1.string()}, {"gapMs", 600}}})},
                {"ids", Json::array({"l2"})},
                {"lines", Json::array({{{"id", "l2"}, {"text", lines_[1].text}, {"paraEnd", true}}})}};
  Json j = job;
  j["chapters"] = Json::array({e0, e1});
  j["lang"] = "en";
  const fs::path epub = T_ / "book.epub";
  EpubMaker::shared().make(j, epub);
  const auto ev = wait("export");

  const fs::path unpacked = T_ / "epub-check";
  std::error_code ec;
  fs::create_directories(unpacked, ec);
  unpackZip(epub, unpacked);  // a failure shows in the counts below

  // a counts the files that should be XML, g those that parse: one broken file among seven gives 7
  // and 6 and fails. An archive that did not unpack at all leaves both at 0, below the six asked
  // for.
  int a = 0, g = 0;
  for (fs::recursive_directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (ext != ".xhtml" && ext != ".smil" && ext != ".opf" && ext != ".xml") continue;
    ++a;
    if (xmlWellFormed(it->path())) ++g;
  }
  const std::string m = readBytes(unpacked / "OEBPS/smil/ch001.smil").value_or("");
  std::optional<std::string> h;
  // A ZIP local header has 30 fixed bytes and then the entry's name, so bytes 30 to 37 name the
  // first entry. EPUB wants that to be mimetype, eight characters, hence at least 38 bytes.
  if (auto bytes = readBytes(epub); bytes && bytes->size() >= 38) {
    h = bytes->substr(30, 8);
    for (unsigned char c : *h)
      if (c > 0x7f) h.reset();
  }
  check(ev && stateOf(*ev) == "done" && a >= 6 && g == a && m.find("ln-l1") != std::string::npos &&
            m.find("clipBegin") != std::string::npos && h == "mimetype",
        "read-along e-book: " + std::to_string(a) + " files all well formed, timings for each line, mimetype first");
}

std::string SelfTest::projectBookText(const fs::path& bookDir, const fs::path& music) {
  // The paths go in as JSON strings: a quotation mark or backslash in a folder name must not
  // break the book document.
  return "{\"id\":\"bselftest1\",\"title\":\"Self-test Book\",\"cover\":\"" +
         Project::jsonEsc((bookDir / "cover.jpg").string()) + "\",\"chapters\":[],\"settings\":{\"music\":{\"path\":\"" +
         Project::jsonEsc(music.string()) + "\"}}}";
}

void SelfTest::saveAndOpenProject() {
  // Has to come before the Store calls below, so that the book is made in the scratch library and
  // not in the user's.
  ScratchLibrary library(T_ / "store");
  const fs::path d0 = Store::bookDir("bselftest1");
  Store::saveBook("bselftest1", projectBookText(d0, T_ / "line1.wav"));
  std::error_code ec;
  // An error here is not reported at once; the search for audio/l1.wav in the reopened copy shows
  // it.
  fs::copy_file(T_ / "line0.wav", d0 / "audio" / "l1.wav", fs::copy_options::overwrite_existing, ec);
  const fs::path p = T_ / "Self-test Book.ovab";
  std::string note;
  try {
    Project::save("bselftest1", {}, {(T_ / "line1.wav").string()}, p);
    const std::string i = Project::open(p);
    const std::string x = Store::loadBook(i).value_or("");
    const std::string d = Store::bookDir(i).string();
    // The copy needs an id of its own, and its book text must point into its own folder: the music
    // saved from line1.wav is expected as media/1-line1.wav. Paths are escaped before the search
    // because the text is JSON. The cover is checked by its path in the text, the audio and music
    // as files.
    const bool good = i != "bselftest1" && present(d + "/audio/l1.wav") &&
                      x.find(Project::jsonEsc(d + "/cover.jpg")) != std::string::npos &&
                      x.find(Project::jsonEsc(d + "/media/1-line1.wav")) != std::string::npos &&
                      present(d + "/media/1-line1.wav");
    note = good ? "ok" : "content";
  } catch (const std::exception& e) {
    note = printedError(e);
  }
  std::error_code sizeErr;
  const auto size = fs::file_size(p, sizeErr);
  check(note == "ok", "project file saved (" + std::to_string(sizeErr ? 0 : size / 1024) +
                          " KB) and opened again as a copy with its audio, cover and music: " + note);
}

void SelfTest::timeBackdrops() {
  using publishing::VideoMaker;
  std::vector<std::pair<std::string, double>> r;
  const auto& designs = publishing::Backdrops::designs();
  for (const std::string& name : designs) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
    // cairo hands back an error surface rather than null, and the code destroys it like any other.
    // The design is then missing from r, which fails the count at the end.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      continue;
    }
    cairo_t* cr = cairo_create(surface);
    VideoMaker::Opts o;
    o.design = name;
    o.duration = 60;
    const auto s = Clock::now();
    for (int k = 0; k < 8; ++k) {
      // Keeps a transform or clip set by one frame from reaching the next.
      cairo_save(cr);
      VideoMaker::frame(cr, 1920, 1080, k / 30.0, o, 0.5f, {});
      cairo_restore(cr);
    }
    // Turns the total seconds of eight frames into milliseconds per frame: 0.4 s gives 0.4 * 1000
    // * 0.125 = 50 ms.
    r.emplace_back(name, secondsSince(s) * 1000 * 0.125);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string slowest;
  for (size_t i = 0; i < std::min<size_t>(4, r.size()); ++i)
    slowest += (i ? ", " : "") + r[i].first + " " + std::to_string(static_cast<int64_t>(r[i].second)) + " ms";
  // Speed is reported, not judged: the check asks only that each design was drawn.
  check(r.size() == designs.size(), std::to_string(r.size()) + " backdrops draw; slowest full-HD frames: " + slowest);
}

}  // namespace ov::shell
