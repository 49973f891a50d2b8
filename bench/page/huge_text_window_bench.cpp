// Texts of 40–50 MB imported in the real window (WebKitGTK, under xvfb-run), the same three as
// huge_text_bench.mjs runs in headless Chromium: 50 MB that is one word, 50 MB of sentences
// without a line break, 40 MB on one line of English and vowelled Arabic. For each: the time
// from the import until the book is open or the refusal shown, the worst pause of the page's
// event loop meanwhile, and the web process's peak resident memory beside the text's size.
//
//   xvfb-run -a bench_huge_text_window [part of a text's name: that text alone]
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "page_paths.h"
#include "road_window.h"
#include "web_process_memory.h"

namespace fs = std::filesystem;
using namespace ov;
using namespace std::chrono_literals;

namespace {

using ov::bench::webProcessMB;

// `size` bytes of `unit` over and over (cut at a whole character).
void writeRepeated(const fs::path& file, const std::string& unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 2;
  }
  shell::test::RoadWindow road("bench-huge-text-window");
  const fs::path docs = road.dir.path() / "docs";
  fs::create_directories(docs);
  constexpr size_t kMB = 1024 * 1024;
  const struct {
    const char* name;
    const char* file;
    std::string unit;
    size_t size;
  } texts[] = {
      {"50 MB that is one word", "word.txt", "x", 50 * kMB},
      {"50 MB of sentences without a line break", "sentences.txt",
       "The clerk read the clause aloud, and the members agreed to it after a short debate; then he read the next one. ",
       50 * kMB},
      {"40 MB on one line, English and vowelled Arabic", "mixed.txt",
       "The lantern keeper climbed the stairs of the old tower with a heavy heart. وَالشَّمْسِ وَضُحَاهَا "
       "وَالْقَمَرِ إِذَا تَلَاهَا ﴿١﴾ ",
       40 * kMB},
  };
  if (!road.start(road.dir.path() / "out" / "x.m4b")) {
    std::fprintf(stderr, "the window did not start\n");
    return 1;
  }
  WebKitWebView* web = road.web;
  for (const auto& t : texts) {
    if (std::string(t.name).find(only) == std::string::npos) continue;
    const fs::path file = docs / t.file;
    writeRepeated(file, t.unit, t.size);
    shell::runScript(web, R"(
      document.querySelector('[data-testid=tab-library]').click();
      document.getElementById('library-notice').hidden = true;
      window.__gap = { worst: 0, last: performance.now() };
      clearInterval(window.__gapTimer);
      window.__gapTimer = setInterval(() => {
        const now = performance.now();
        window.__gap.worst = Math.max(window.__gap.worst, now - window.__gap.last - 10);
        window.__gap.last = now;
      }, 10);
      return 1;)");
    const double base = webProcessMB();
    double peak = base;
    const auto t0 = std::chrono::steady_clock::now();
    shell::noteSourceFile(file);  // the text the person chose
    shell::runScript(web, "window.__over = false; window.OVApp.importPath(" + Json(file.string()).dump() +
                              ").finally(() => { window.__over = true; }); return 1;");
    bool over = false;
    while (!over && std::chrono::steady_clock::now() - t0 < 15min) {
      MainQueue::runUntil([] { return false; }, 100ms);
      peak = std::max(peak, webProcessMB());
      over = shell::runScript(web, "return window.__over;", 120s) == "true";
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::string what = shell::runScript(web, R"(
      const open = !document.querySelector('[data-testid=book-view]').hidden;
      return open ? `opened with ${document.querySelector('#book-progress').max} lines`
                  : `refused: ${document.getElementById('library-notice').textContent}`;)").value_or("?");
    const std::string worst = shell::runScript(web, "return Math.round(window.__gap.worst);").value_or("?");
    std::printf("%s: %s\n  import to book or refusal: %.1f s (the studio's reading included)\n"
                "  worst pause of the page's event loop: %s ms\n"
                "  web process memory: %.0f MB before, %.0f MB at the peak (%.0f MB more)\n",
                t.name, what.c_str(), ms / 1000, worst.c_str(), base, peak, peak - base);
    std::fflush(stdout);
    fs::remove(file);
  }
  return 0;
}
