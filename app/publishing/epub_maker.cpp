// The read-along book build: staging folder, documents, chapter audio, then the archive.
#include "epub_maker.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "audio/audio_err.h"
#include "audio/busy.h"
#include "audio/encode.h"
#include "audio/studio.h"
#include "cover_jpeg.h"
#include "epub_zip.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/memory.h"
#include "platform/queues.h"

namespace ov {

namespace {

namespace fs = std::filesystem;

const char* const kXhtmlNs = "http://www.w3.org/1999/xhtml";
const char* const kOpsNs = "http://www.idpf.org/2007/ops";
const char* const kSmilNs = "http://www.w3.org/ns/SMIL";
const char* const kOpfNs = "http://www.idpf.org/2007/opf";
const char* const kDcNs = "http://purl.org/dc/elements/1.1/";
// The page's chapter section, the target of the overlay's text reference.
const char* const kSectionId = "chapter";

// The active class must match the media:active-class value in the package document, which tells
// the reading system what to put on the element being spoken.
const char* const kStyle =
    "body { font-family: serif; line-height: 1.6; margin: 0 5%; }\n"
    "h1 { font-size: 1.5em; margin: 1.2em 0 .8em; line-height: 1.3; }\n"
    "p { margin: 0 0 .9em; text-indent: 0; }\n"
    ".-epub-media-overlay-active { background-color: #FCE3C8; color: #1A1A1A; border-radius: 3px; }";

struct Line {
  std::string id;
  std::string text;
  bool title = false;
  bool paraEnd = false;
};

// One entry that is not an object discards the whole list, not just that entry; the page then
// holds only a heading.
std::vector<Line> readLines(const Json& chapter) {
  auto it = chapter.find("lines");
  if (it == chapter.end() || !it->is_array()) return {};
  std::vector<Line> lines;
  for (const Json& rec : *it) {
    if (!rec.is_object()) return {};
    lines.push_back({jsonString(rec, "id"), jsonString(rec, "text"), jsonBool(rec, "title", false),
                     jsonBool(rec, "paraEnd", false)});
  }
  return lines;
}

// Entries that are not strings stay as empty slots, because position j must keep matching take j
// and its mark in clips().
std::vector<std::optional<std::string>> readIds(const Json& chapter) {
  std::vector<std::optional<std::string>> ids;
  auto it = chapter.find("ids");
  if (it == chapter.end() || !it->is_array()) return ids;
  for (const Json& v : *it) ids.push_back(v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt);
  return ids;
}

// Element ids of one page: unique, a repeated id gets "-2", "-3", ...; the n-th take that
// speaks a line id points at its n-th line (the last one when there are more takes).
class PageIds {
 public:
  std::string add(const std::string& lineId) {
    const std::string base = EpubMaker::xid(lineId);
    std::string id = base;
    // Generated names are tested too, so the lines "a", "a-2", "a" become ln-a, ln-a-2 and ln-a-3.
    for (int n = 2; used_.count(id); ++n) id = base + "-" + std::to_string(n);
    used_.insert(id);
    // Filed under the raw line id, because takes name their line that way and two raw ids may
    // reduce to the same element id base.
    byLine_[lineId].push_back(id);
    return id;
  }
  std::optional<std::string> forTake(const std::string& lineId) {
    auto it = byLine_.find(lineId);
    if (it == byLine_.end()) return std::nullopt;
    const size_t n = taken_[lineId]++;
    return it->second[std::min(n, it->second.size() - 1)];
  }

 private:
  std::set<std::string> used_;
  std::map<std::string, std::vector<std::string>> byLine_;
  std::map<std::string, size_t> taken_;
};

// Builds the page's markup in line order and registers each line in ids, which forTake() depends
// on later. Title lines become headings of their own; other lines collect as spans until one has
// paraEnd set, a title comes or the lines run out.
std::string body(const std::vector<Line>& lines, PageIds& ids, const std::string& displayTitle) {
  std::string out;
  std::vector<std::string> para;
  // With nothing collected this writes nothing, so consecutive titles leave no empty paragraph
  // between them.
  auto flush = [&] {
    if (para.empty()) return;
    out += "<p>";
    for (size_t i = 0; i < para.size(); ++i) out += (i ? " " : "") + para[i];
    out += "</p>\n";
    para.clear();
  };
  for (const Line& line : lines) {
    if (line.title) {
      flush();
      out += "<h1 id=\"" + ids.add(line.id) + "\">" + EpubMaker::x(line.text) + "</h1>\n";
    } else {
      para.push_back("<span id=\"" + ids.add(line.id) + "\">" + EpubMaker::x(line.text) + "</span>");
      if (line.paraEnd) flush();
    }
  }
  flush();
  // The search can only hit real headings, as x() has turned each "<" in the line text into an
  // entity. The added heading has no id, so no take can point at it.
  if (out.find("<h1") == std::string::npos) out = "<h1>" + EpubMaker::x(displayTitle) + "</h1>\n" + out;
  return out;
}

std::string htmlHead(const std::string& lang, const std::string& dir) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"") + kXhtmlNs +
         "\" xmlns:epub=\"" + kOpsNs + "\" xml:lang=\"" + lang + "\" lang=\"" + lang + "\" dir=\"" + dir + "\">\n";
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string nowUtc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string text(const Json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

EpubMaker& EpubMaker::shared() {
  static EpubMaker maker;
  return maker;
}

// Everything is staged in a temporary folder and packed into out as the last step. For each
// chapter, the lines become the page, the takes become audio with start marks, and clips() joins
// the two, while manifest, spine and navigation entries collect. The package document comes after
// the loop because it needs those lists, the summed duration and the chapters' languages.
void EpubMaker::build(const Json& job, const fs::path& out, const std::function<void(const Json&)>& progress,
                      const std::function<bool()>& stop) {
  const auto stopped = [&stop] { return stop && stop(); };
  const auto [settings, chapters] = Studio::parse(job);
  if (chapters.empty()) throw std::runtime_error("nothing to export");
  const Json empty = Json::object();
  // Lines, take ids and languages come from the raw job and are matched to the parsed chapters by
  // index, which relies on Studio::parse keeping their order and number. The fallback has size 0,
  // so the bounds test in the loop then gives each chapter an empty record.
  const Json& raw = job.contains("chapters") && job["chapters"].is_array() ? job["chapters"] : empty;
  const Json meta = job.contains("meta") && job["meta"].is_object() ? job["meta"] : Json::object();
  std::string title = text(meta, "title", "");
  if (title.empty()) title = "Audiobook";
  const std::string author = text(meta, "author", "");
  const std::string narrator = text(meta, "narrator", "");
  const std::string cover = text(meta, "cover", "");
  const std::string lang = language(job);
  const std::string dir = direction(lang);

  TempDir staging("epub");
  const fs::path oebps = staging.path() / "OEBPS";
  for (const char* sub : {"META-INF", "OEBPS/text", "OEBPS/smil", "OEBPS/audio"})
    fs::create_directories(staging.path() / sub);

  // The EPUB container format allows nothing but these bytes, not even a trailing newline.
  atomicWrite(staging.path() / "mimetype", "application/epub+zip");
  atomicWrite(staging.path() / "META-INF" / "container.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container version=\"1.0\" "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
              "full-path=\"OEBPS/package.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
  atomicWrite(oebps / "style.css", kStyle);

  bool hasCover = false;
  if (!cover.empty()) {
    if (std::optional<std::string> jpeg = coverJpeg(cover)) {
      try {
        atomicWrite(oebps / "cover.jpg", *jpeg);
        // Set only after the write succeeded, so the package never names a cover that was not
        // staged.
        hasCover = true;
      } catch (const std::exception&) {
        // The book goes out without its cover.
      }
    }
  }

  std::optional<Samples> bed;
  if (settings.musicPath) {
    try {
      bed = AudioIO::read(*settings.musicPath, Studio::outRate);
    } catch (const std::exception&) {
      // The book goes out without its music bed.
    }
  }

  std::vector<std::string> manifest, spine, nav, durations;
  std::vector<std::string> otherLangs;  // chapter languages besides the book's, for the package
  double total = 0;
  const size_t n = chapters.size();
  for (size_t i = 0; i < n; ++i) {
    if (stopped()) throw Cancelled();
    // Reported before the chapter's work: the first of four chapters shows 0 and the last 0.7125.
    // The final 5 percent are left for the package and the archive.
    progress(Json{{"event", "export"},
                  {"state", "progress"},
                  {"progress", double(i) / double(std::max<size_t>(n, 1)) * 0.95},
                  {"chapter", i}});
    const Studio::Chapter& chapter = chapters[i];
    const Json& rawChapter = i < raw.size() && raw[i].is_object() ? raw[i] : empty;
    char nnnBuf[24];
    std::snprintf(nnnBuf, sizeof nnnBuf, "%03zu", i + 1);
    const std::string nnn = nnnBuf;
    const std::string display = chapter.title.empty() ? std::to_string(i + 1) : chapter.title;
    const std::vector<Line> lines = readLines(rawChapter);
    // A chapter in another language than the book's reads in its own language and direction.
    const std::string chapterLang = rawChapter.contains("lang") ? language(rawChapter) : lang;
    const std::string chapterDir = direction(chapterLang);
    if (chapterLang != lang && std::find(otherLangs.begin(), otherLangs.end(), chapterLang) == otherLangs.end())
      otherLangs.push_back(chapterLang);

    PageIds ids;
    // Must run before clips(), which asks ids for elements that exist only once body() has added
    // them.
    const std::string pageBody = body(lines, ids, display);

    std::vector<std::string> pars;
    const std::string audioName = "ch" + nnn + ".m4a";
    if (!chapter.items.empty()) {
      Studio::Marked m = Studio::chapterAudioMarked(chapter, settings, bed, stopped);
      // Asked again so that a stop during the audio step does not let its samples go on to
      // encoding.
      if (stopped()) throw Cancelled();
      if (!m.samples.empty()) {
        // At a rate of 24000, for example, 36000 samples last 1.5 s. This length caps the clips
        // and is also the overlay's declared duration.
        const double d = double(m.samples.size()) / Studio::outRate;
        const std::vector<Clip> timed = clips(readIds(rawChapter), m.marks, d, settings.tailMs,
                                              [&ids](const std::string& id) { return ids.forTake(id); });
        // Audio that no line is timed against would be unreachable from the page: left out.
        if (!timed.empty()) {
          Encode::aac(m.samples, Studio::outRate, oebps / "audio" / audioName, 64, {}, Encode::Meta());
          // Ids restart at p1 for each chapter, which is enough because each overlay is a document
          // of its own.
          for (size_t k = 0; k < timed.size(); ++k)
            pars.push_back("<par id=\"p" + std::to_string(k + 1) + "\"><text src=\"../text/ch" + nnn + ".xhtml#" +
                           timed[k].element + "\"/><audio src=\"../audio/" + audioName + "\" clipBegin=\"" +
                           clock(timed[k].begin) + "\" clipEnd=\"" + clock(timed[k].end) + "\"/></par>");
          // The refines target is the id of the overlay's manifest item below, so the two must
          // stay spelled alike.
          durations.push_back("<meta property=\"media:duration\" refines=\"#smil" + nnn + "\">" + clock(d) + "</meta>");
          total += d;
        }
      }
    }

    atomicWrite(oebps / "text" / ("ch" + nnn + ".xhtml"),
                htmlHead(chapterLang, chapterDir) + "<head><meta charset=\"utf-8\"/><title>" + x(display) +
                    "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"../style.css\"/></head>\n"
                    "<body><section epub:type=\"chapter\" id=\"" + kSectionId + "\">\n" + pageBody +
                    "</section></body></html>");

    // pars is filled only after the audio file was encoded, so the overlay, the audio item and the
    // media-overlay attribute appear together or not at all.
    if (!pars.empty()) {
      atomicWrite(oebps / "smil" / ("ch" + nnn + ".smil"),
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<smil xmlns=\"") + kSmilNs +
                      "\" xmlns:epub=\"" + kOpsNs + "\" version=\"3.0\">\n<body><seq id=\"seq" + nnn +
                      "\" epub:textref=\"../text/ch" + nnn + ".xhtml#" + kSectionId +
                      "\" epub:type=\"chapter\">\n" + join(pars, "\n") + "\n</seq></body></smil>");
      manifest.push_back("<item id=\"ch" + nnn + "\" href=\"text/ch" + nnn +
                         ".xhtml\" media-type=\"application/xhtml+xml\" media-overlay=\"smil" + nnn + "\"/>");
      manifest.push_back("<item id=\"smil" + nnn + "\" href=\"smil/ch" + nnn +
                         ".smil\" media-type=\"application/smil+xml\"/>");
      manifest.push_back("<item id=\"aud" + nnn + "\" href=\"audio/" + audioName + "\" media-type=\"audio/mp4\"/>");
    } else {
      manifest.push_back("<item id=\"ch" + nnn + "\" href=\"text/ch" + nnn +
                         ".xhtml\" media-type=\"application/xhtml+xml\"/>");
    }
    spine.push_back("<itemref idref=\"ch" + nnn + "\"/>");
    const std::string navLang = chapterLang == lang ? std::string()
                                                    : " xml:lang=\"" + chapterLang + "\" lang=\"" + chapterLang + "\" dir=\"" + chapterDir + "\"";
    nav.push_back("<li" + navLang + "><a href=\"text/ch" + nnn + ".xhtml\">" + x(display) + "</a></li>");
  }

  atomicWrite(oebps / "nav.xhtml", htmlHead(lang, dir) + "<head><meta charset=\"utf-8\"/><title>" + x(title) +
                                       "</title></head>\n<body><nav epub:type=\"toc\" id=\"toc\"><h1>" + x(title) +
                                       "</h1><ol>\n" + join(nav, "\n") + "\n</ol></nav></body></html>");

  // Each build makes a new identifier, so exporting one job twice gives two distinct books. The
  // language goes in unescaped, which works because language() lets through only ASCII letters,
  // digits and hyphens.
  std::string opf = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"") + kOpfNs +
                    "\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"" + lang + "\" dir=\"" + dir +
                    "\">\n<metadata xmlns:dc=\"" + kDcNs + "\">\n<dc:identifier id=\"bookid\">urn:uuid:" +
                    lower(newUuid()) + "</dc:identifier>\n<dc:title>" + x(title) + "</dc:title>\n";
  if (!author.empty()) opf += "<dc:creator>" + x(author) + "</dc:creator>";
  opf += "\n<dc:language>" + lang + "</dc:language>";
  for (const std::string& other : otherLangs) opf += "\n<dc:language>" + other + "</dc:language>";
  opf += "\n<meta property=\"dcterms:modified\">" + nowUtc() + "</meta>\n";
  if (!narrator.empty()) opf += "<meta property=\"media:narrator\">" + x(narrator) + "</meta>";
  opf += "\n<meta property=\"media:active-class\">-epub-media-overlay-active</meta>\n<meta "
         "property=\"media:duration\">" +
         clock(total) + "</meta>\n" + join(durations, "\n") + "\n";
  // The cover is declared twice: this meta is the EPUB 2 form for older readers, the item's
  // properties value the EPUB 3 form. Both rest on the id cover-image.
  if (hasCover) opf += "<meta name=\"cover\" content=\"cover-image\"/>";
  opf += "\n</metadata>\n<manifest>\n<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
         "properties=\"nav\"/>\n<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
  if (hasCover)
    opf += "<item id=\"cover-image\" href=\"cover.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>";
  opf += "\n" + join(manifest, "\n") + "\n</manifest>\n<spine page-progression-direction=\"" + dir + "\">\n" +
         join(spine, "\n") + "\n</spine>\n</package>";
  atomicWrite(oebps / "package.opf", opf);

  // The last look at the stop request: packEpub takes no such callback and runs to its end once
  // started.
  if (stopped()) throw Cancelled();
  packEpub(staging.path(), out);
}

void EpubMaker::make(const Json& job, const fs::path& out) {
  if (busy) {
    if (onEvent) onEvent(Json{{"event", "export"}, {"state", "busy"}});
    return;
  }
  // Set here rather than in the task, so a second call arriving before the task starts is turned
  // away.
  busy = true;
  Busy::set("epub", true);
  // The task keeps its own reference, and a fresh flag for each build means an old cancel cannot
  // reach the next one.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  stop_ = stop;
  // job and out are copied because the caller's objects may be gone before the task runs.
  // Capturing this relies on the single instance from shared(), which lives as long as the
  // program.
  GlobalPool::async([this, job, out, stop] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto report = [this](Json event) {
      MainQueue::post([this, event = std::move(event)] {
        if (onEvent) onEvent(event);
      });
    };
    std::optional<std::string> error;
    bool cancelled = false;
    // Failures are turned into values here so that they still reach the final post; without it
    // busy would stay true and later books would be refused.
    try {
      build(job, out, report, [&stop] { return stop->load(); });
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      error = printedError(e);
    } catch (...) {
      error = "unknown error";
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The book's decoded takes and its pages are freed by now: the pages go back to the system,
    // as after an audiobook's export, rather than staying with the studio until a book closes.
    returnFreedMemory();
    MainQueue::post([this, error, cancelled, out, ms] {
      // State is cleared before the event goes out, so a handler may start the next book at once.
      // Clearing it afterwards would wipe the busy mark and stop flag of that new build.
      busy = false;
      stop_.reset();
      Busy::set("epub", false);
      if (!onEvent) return;
      if (cancelled)
        onEvent(Json{{"event", "export"}, {"state", "cancelled"}});
      else if (error)
        onEvent(Json{{"event", "export"}, {"state", "error"}, {"error", *error}});
      else
        onEvent(Json{{"event", "export"}, {"state", "done"}, {"files", Json::array({out.string()})}, {"ms", ms}, {"seconds", 0}});
    });
  });
}

void EpubMaker::cancel() {
  // Only raises the flag; the event and the cleanup come from the task once it notices. Between
  // builds stop_ is empty and nothing happens.
  if (stop_) stop_->store(true);
}

}  // namespace ov
