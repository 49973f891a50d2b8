// The studio's resident memory, and its web process's, through a long session in the real
// window (WebKitGTK under xvfb-run): a long book imported and narrated whole by the fast worker
// with its tiny voice pack, exported as an M4B and as a read-along EPUB, closed, deleted, and
// the window left alone for a while. Prints both processes' size at each step beside their
// size after start; after the close, the delete and the wait both are to be within 1.3× of it.
//
//   xvfb-run -a bench_studio_memory
// OV_BENCH_LINES: the book's lines (2000); OV_BENCH_WAIT: the seconds left alone at the end (60).
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "page_paths.h"
#include "platform/memory.h"
#include "road_window.h"

namespace fs = std::filesystem;
using namespace ov;
using namespace std::chrono_literals;

namespace {

constexpr double kGoal = 1.3;

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

// Fields of a process's /proc status, in MB: its whole resident size, and the parts of it that
// are its own (anonymous) memory and mapped files.
struct Resident {
  double total = 0, anon = 0, file = 0;
  Resident& operator+=(const Resident& o) {
    total += o.total, anon += o.anon, file += o.file;
    return *this;
  }
};

Resident residentOf(const fs::path& status, long* parent = nullptr, std::string* name = nullptr) {
  Resident r;
  std::ifstream in(status);
  const auto mb = [](const std::string& line, size_t from) { return std::atof(line.c_str() + from) / 1024.0; };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      r.total = mb(line, 6);
    else if (line.rfind("RssAnon:", 0) == 0)
      r.anon = mb(line, 8);
    else if (line.rfind("RssFile:", 0) == 0)
      r.file = mb(line, 8);
    else if (parent && line.rfind("PPid:", 0) == 0)
      *parent = std::atol(line.c_str() + 5);
    else if (name && line.rfind("Name:", 0) == 0)
      *name = line.substr(5);
  }
  return r;
}

// This process's WebKit web processes (the page's renderers), summed.
Resident webProcesses() {
  Resident sum;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    long parent = 0;
    std::string name;
    const Resident r = residentOf(entry.path() / "status", &parent, &name);
    if (parent == ::getpid() && name.find("WebKitWebProces") != std::string::npos) sum += r;
  }
  return sum;
}

// A Markdown book of `lines` sentences, 250 to a chapter, in paragraphs of three to six; the
// same on every run.
void writeBook(const fs::path& file, long lines) {
  static const char* words[] = {"the",    "lantern", "keeper", "climbed", "stairs", "of",     "old",     "tower",
                                "with",   "heavy",   "heart",  "wind",    "said",   "sea",    "below",   "was",
                                "black",  "and",     "light",  "above",   "turned", "slowly", "harbour", "woke",
                                "before", "sun",     "boats",  "called",  "across", "water",  "voices",  "cold"};
  constexpr size_t kWords = sizeof words / sizeof *words;
  unsigned seed = 7;
  const auto rand = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::ostringstream out;
  out << "---\ntitle: The Long Watch\nauthor: Bench Writer\n---\n";
  for (long written = 0, chapter = 1; written < lines; ++chapter) {
    out << "\n# Chapter " << chapter << "\n";
    for (long inChapter = 0; inChapter < 250 && written < lines;) {
      out << "\n";
      for (unsigned s = 0, n = 3 + rand(4); s < n && inChapter < 250 && written < lines; ++s, ++inChapter, ++written) {
        const unsigned length = 6 + rand(12);
        for (unsigned w = 0; w < length; ++w) {
          std::string word = words[rand(kWords)];
          if (w == 0) word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
          out << (w ? " " : s ? " " : "") << word;
        }
        out << ".?!."[rand(4)];
      }
      out << "\n";
    }
  }
  std::ofstream(file) << out.str();
}

struct Reading {
  Resident studio, web;
};

Reading baseline;
bool goalsMet = true;

// Lets the window run a moment (what the step left queued, the memory handed back after it)
// and prints both processes' resident size; `judged` steps are held to the goal.
void measure(const char* step, bool judged, std::chrono::milliseconds settle = 3s) {
  MainQueue::runUntil([] { return false; }, settle);
  const Reading now{residentOf("/proc/self/status"), webProcesses()};
  if (baseline.studio.total == 0) baseline = now;
  const double studioRatio = now.studio.total / baseline.studio.total, webRatio = now.web.total / baseline.web.total;
  std::string verdict;
  if (judged) {
    const bool met = studioRatio <= kGoal && webRatio <= kGoal;
    goalsMet = goalsMet && met;
    verdict = met ? "met" : "NOT met";
  }
  std::printf("%-18s %7.0f %5.2f× %6.0f %6.0f %8.0f %5.2f× %6.0f %6.0f  %s\n", step, now.studio.total, studioRatio,
              now.studio.anon, now.studio.file, now.web.total, webRatio, now.web.anon, now.web.file, verdict.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // As the studio's own main() does, before any thread.
  useFewArenas();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 2;
  }
  const long lines = envNumber("OV_BENCH_LINES", 2000);
  const long waitSeconds = envNumber("OV_BENCH_WAIT", 60);

  shell::test::RoadWindow road("bench-studio-memory");
  const fs::path out = road.dir.path() / "out";
  const fs::path manuscript = road.dir.path() / "docs" / "The Long Watch.md";
  fs::create_directories(manuscript.parent_path());
  writeBook(manuscript, lines);
  if (!road.start(out / "book.m4b")) {
    std::fprintf(stderr, "the window did not start\n");
    return 1;
  }
  WebKitWebView* web = road.web;
  const auto js = [web](const std::string& body) { return shell::runScript(web, body + "\nreturn null;", 120s); };
  const auto waitFor = [&road](const std::string& script, const char* what) {
    if (road.check(script)) return true;
    std::fprintf(stderr, "%s did not happen\n", what);
    return false;
  };

  // Resident sizes in MB: the whole, its ratio to the start, and of it the process's own memory
  // (anon) and mapped files (file: libraries, fonts; the system takes these back as it needs).
  std::printf("%-18s %7s %6s %6s %6s %8s %6s %6s %6s\n", "step", "studio", "", "anon", "file", "web", "", "anon",
              "file");
  measure("start", false, 5s);

  shell::noteSourceFile(manuscript);  // the text the person chose
  js("window.OVApp.importPath(" + Json(manuscript.string()).dump() + ");");
  if (!waitFor("return !!document.querySelector('#book-lines li.line') && "
               "document.querySelector('#book-progress').max > 1;",
               "the book's opening"))
    return 1;
  // The import makes a line of each sentence; the book's own count is what the run narrates.
  const long bookLines = std::atol(js("return document.querySelector('#book-progress').max;").value_or("0").c_str());
  const auto started = std::chrono::steady_clock::now();
  js("document.querySelector('[data-testid=narrate-book]').click();");
  for (;;) {
    const std::optional<std::string> done = js("return document.querySelector('#book-progress').value;");
    if (done && std::atol(done->c_str()) >= bookLines) break;
    if (std::chrono::steady_clock::now() - started > 2h) {
      std::fprintf(stderr, "narration did not finish: %s of %ld lines\n", done.value_or("?").c_str(), bookLines);
      return 1;
    }
    MainQueue::runUntil([] { return false; }, 1s);
  }
  const double narrated = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  measure("after narration", false);

  const auto exportAs = [&](const char* format, const fs::path& to) {
    road.answers->saveTo = to;
    js(std::string("const format = document.querySelector('[data-testid=export-format]');"
                   "format.value = '") +
       format +
       "'; format.dispatchEvent(new Event('change', {bubbles: true}));"
       "document.querySelector('[data-testid=export-book]').click();");
    // A long book's read-along EPUB takes minutes: waited for longer than a step in the page.
    const std::string done = "return document.querySelector('[data-testid=export-result]').textContent.includes(" +
                             Json(to.filename().string()).dump() + ");";
    if (!MainQueue::runUntil([&] { return shell::runScript(web, done) == "true"; }, 30min)) {
      std::fprintf(stderr, "the %s export did not end\n", format);
      return false;
    }
    return fs::is_regular_file(to);
  };
  if (!exportAs("m4b", out / "book.m4b")) return 1;
  measure("after M4B export", false);
  if (!exportAs("epub", out / "book.epub")) return 1;
  measure("after EPUB export", false);

  js("document.querySelector('[data-testid=book-back]').click();");
  if (!waitFor("return !document.querySelector('[data-testid=library]').hidden && "
               "!!document.querySelector('[data-testid^=book-delete-]');",
               "the library"))
    return 1;
  measure("after close", true);

  js("document.querySelector('[data-testid^=book-delete-]').click();");
  if (!waitFor("return !!document.querySelector('[data-testid=delete-confirm]:not([hidden])');", "the question"))
    return 1;
  js("document.querySelector('[data-testid=delete-confirm-yes]').click();");
  if (!waitFor("return !document.querySelector('[data-testid^=book-delete-]');", "the delete")) return 1;
  measure("after delete", true);

  measure("after waiting", true, std::chrono::seconds(waitSeconds));
  // Not a step a person takes: what of the web process is the page's document (its script's
  // objects, its elements) and what the process keeps whatever page it holds.
  webkit_web_view_reload(web);
  if (!waitFor("return document.readyState === 'complete' && !!window.OVApp && "
               "!document.querySelector('[data-testid=library]').hidden;",
               "the page's reload"))
    return 1;
  measure("page reloaded", false, 10s);
  std::printf(
      "%ld lines narrated in %.0f s; goal: within %.1f× of the start after the close, the delete and the wait: %s\n",
      bookLines, narrated, kGoal, goalsMet ? "met" : "NOT met");
  return 0;
}
