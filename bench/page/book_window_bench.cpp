// The benchmark's novel in the real window (WebKitGTK, under xvfb-run): imported and opened,
// narrated whole by the fast worker with its tiny voice pack while the page's event loop, a
// click on Pause and the web process's resident memory are watched; then the book opened from
// the library, scrolled, a line edited and the edit undone; before the narration, the page's
// language changed each way with the book open. Prints each figure beside its goal.
//
//   xvfb-run -a bench_book_window
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "page_paths.h"
#include "road_window.h"
#include "web_process_memory.h"

namespace fs = std::filesystem;
using namespace ov;
using namespace std::chrono_literals;

namespace {

using ov::bench::webProcessMB;

// Missing text, text that does not start with a number and a number out of range all become -1,
// which report() counts as a goal not met.
double number(const std::optional<std::string>& text) {
  try {
    return text ? std::stod(*text) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// Goes from true to false at the first missed goal and never back; it chooses the closing line of
// the output.
bool allMet = true;
void report(const char* what, double value, double goal, const char* unit) {
  // A negative value means the figure could not be measured, so it must not pass as a very small
  // one. A value equal to the goal passes.
  const bool met = value >= 0 && value <= goal;
  allMet = allMet && met;
  std::printf("%s: %.0f %s (goal under %.0f %s) %s\n", what, value, unit, goal, unit, met ? "met" : "NOT met");
  std::fflush(stdout);
}

// Clicks in the page and waits there, frame by frame, until `done` holds: the milliseconds.
std::string timedClick(const std::string& selector, const std::string& done) {
  // The selector is dumped as JSON to become a quoted JavaScript string, while `done` is pasted in
  // as an expression and evaluated again before each frame. The clock is the page's own, so the
  // cost of calling the script stays out, but the result is only as fine as one frame, about 16 ms
  // at 60 Hz. The loop has no limit of its own.
  return "const start = performance.now(); document.querySelector(" + Json(selector).dump() +
         ").click(); while (!(" + done + ")) await new Promise((r) => requestAnimationFrame(r));"
         " return performance.now() - start;";
}

}  // namespace

// The steps build on each other: the narration needs the open book, and the later steps need the
// book in the library. Returns 2 without a display, 1 when the setup, the import or the narration
// fails, and 0 once all steps have run, whether or not the goals were met.
int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 2;
  }
  shell::test::RoadWindow road("bench-book-window");
  const fs::path manuscript = road.dir.path() / "The Long Night.md";
  // The shell echoes the word only if node succeeded, so finding it in the output stands in for an
  // exit status. The quotes are needed because the file name has spaces.
  const std::string wrote = shell::commandOutput("node '" OV_SOURCE_DIR "/bench/page/novel.mjs' '" + manuscript.string() + "' && echo wrote");
  if (wrote.find("wrote") == std::string::npos || !road.start(road.dir.path() / "out" / "novel.m4b")) {
    std::fprintf(stderr, "the novel could not be written or the window did not start: %s\n", wrote.c_str());
    return 1;
  }
  WebKitWebView* web = road.web;

  const auto t0 = std::chrono::steady_clock::now();
  shell::noteSourceFile(manuscript);  // the text the person chose
  shell::runScript(web, "window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  if (!road.check("return document.querySelectorAll('#book-chapters .chapter').length === 40 && "
                  "!!document.querySelector('#book-lines li.line');")) {
    std::fprintf(stderr, "the novel did not open\n");
    return 1;
  }
  report("import and open", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
         2000, "ms");
  // The progress bar's maximum is the count of lines; its value is compared with this below to
  // find the half-way point and the end.
  const double lines = number(shell::runScript(web, "return document.querySelector('#book-progress').max;"));
  std::printf("the book has 40 chapters and %.0f lines\n", lines);
  // A change of language from Settings with the book open, each way: until the page is done
  // with it and has drawn the frame after.
  for (const char* lang : {"ar", "en"}) {
    // The handler is called directly because its promise can then be awaited, which a dispatched
    // event would not allow. A frame callback runs before its frame is painted, so the second,
    // nested one is what shows that the first frame is through.
    report(std::string("change of language to ").append(lang).c_str(), number(shell::runScript(web, R"(
      const select = document.getElementById('pref-lang');
      const start = performance.now();
      select.value = )" + Json(lang).dump() + R"(;
      await select.onchange();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - start;)")), 500, "ms");
  }

  // The timer should tick every 50 ms, and whatever a tick is late by is time the event loop was
  // held up: ticks 180 ms apart record 130. It is set up before the click so that the start of the
  // narration is covered too.
  shell::runScript(web, R"(
    window.__lag = { worst: 0, last: performance.now() };
    setInterval(() => {
      const now = performance.now();
      window.__lag.worst = Math.max(window.__lag.worst, now - window.__lag.last - 50);
      window.__lag.last = now;
    }, 50);
    document.querySelector('[data-testid=narrate-book]').click();
    return 1;)");
  const auto started = std::chrono::steady_clock::now();
  // A pauseMs of -1 means Pause has not been measured yet; if that never happens, its goal is
  // reported as not met.
  double peak = 0, pauseMs = -1;
  const std::string doneScript = "return document.querySelector('#book-progress').value;";
  for (;;) {
    // Memory is sampled once a pass, roughly every half second, so a shorter spike can be missed.
    peak = std::max(peak, webProcessMB());
    const double done = number(shell::runScript(web, doneScript));
    // Pause is tried at the first poll that finds half the lines done, and a measured time keeps
    // it from being tried again.
    if (pauseMs < 0 && done >= lines / 2) {
      pauseMs = number(shell::runScript(
          web, timedClick("[data-testid=narrate-pause]", "!document.querySelector('[data-testid=narrate-resume]').hidden")));
      // The condition never holds, so this waits the full second with the main queue running. That
      // second counts in the narration time below.
      MainQueue::runUntil([] { return false; }, 1s);
      shell::runScript(web, "document.querySelector('[data-testid=narrate-resume]').click(); return 1;");
    }
    if (done >= lines) break;
    if (std::chrono::steady_clock::now() - started > 2h) {
      std::fprintf(stderr, "narration did not finish: %.0f of %.0f lines\n", done, lines);
      return 1;
    }
    MainQueue::runUntil([] { return false; }, 500ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("narration: %.0f takes in %.0f s (%.0f a minute)\n", lines, seconds, lines / seconds * 60);
  report("worst event-loop delay while narrating", number(shell::runScript(web, "return window.__lag.worst;")), 250,
         "ms");
  report("click on Pause until it took effect", pauseMs, 250, "ms");
  report("web process memory, peak", peak, 800, "MB");

  shell::runScript(web, "document.querySelector('[data-testid=book-back]').click(); return 1;");
  // A card must exist before the next step, whose script clicks the first match and would throw on
  // none.
  road.check("return !!document.querySelector('#book-cards .card');");
  report("open from the library",
         number(shell::runScript(web, timedClick("#book-cards .card",
                                                       "!document.querySelector('[data-testid=book-view]').hidden && "
                                                       "document.querySelector('#book-lines li.line')"))),
         100, "ms");
  report("scroll to the end of a chapter", number(shell::runScript(web, R"(
    const start = performance.now();
    const main = document.querySelector('main');
    main.scrollTop = main.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - start;)")), 100, "ms");
  // Setting a value from script fires no input event, so one is dispatched by hand, bubbling as a
  // typed one would. The added suffix is what the undo step looks for.
  report("edit a line", number(shell::runScript(web, R"(
    const area = document.querySelector('#book-lines li.line textarea');
    const start = performance.now();
    area.value += ' Edited.';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;)")), 100, "ms");
  // The focus is dropped before the clock starts, so its cost is not counted. The text area is
  // looked up afresh after the frame, and if the suffix is still there the result is -1, a missed
  // goal instead of a time for an undo that did not show.
  report("undo the edit", number(shell::runScript(web, R"(
    document.activeElement?.blur?.();
    const start = performance.now();
    document.querySelector('[data-testid=book-undo]').click();
    await new Promise((r) => requestAnimationFrame(r));
    return document.querySelector('#book-lines li.line textarea').value.endsWith(' Edited.') ? -1 : performance.now() - start;)")),
         100, "ms");
  std::printf("%s\n", allMet ? "every goal met" : "some goals not met");
  return 0;
}
