// How long the window's thread keeps the page waiting while a long book is stored and then
// loaded through the bridge (by default 300,000 lines, about 29 MB). A ticker thread hands the
// main loop a cheap op ("bookPaths") every 5 ms and times each from the moment it was handed
// over to its reply; the longest of those waits is printed for the store and for the load.
// Goal: under 100 ms each.
//
// usage: bench_bridge_wait [lines]   (default 300000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "library/store.h"
#include "null_host.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_ops.h"

namespace {

using Clock = std::chrono::steady_clock;

// A book document as the page stores it: chapters of 2000 lines, each with its id, text and
// state, about 99 bytes a line.
std::string bookText(std::size_t lines) {
  std::string out = R"({"version":1,"id":"long","title":"The Long Book","author":"A. Writer","lang":"en","chapters":[)";
  const std::size_t perChapter = 2000;
  for (std::size_t c = 0; c * perChapter < lines; ++c) {
    if (c) out += ',';
    out += R"({"id":"c)" + std::to_string(c + 1) + R"(","title":"Chapter )" + std::to_string(c + 1) +
           R"(","lang":"en","lines":[)";
    for (std::size_t l = c * perChapter; l < std::min(lines, (c + 1) * perChapter); ++l) {
      if (l != c * perChapter) out += ',';
      out += R"({"id":"l)" + std::to_string(l) +
             R"(","text":"It was a long night in the rain, and nobody slept at all.","status":"new"})";
    }
    out += "]}";
  }
  out += R"(],"updated":1700000000000,"language":"en","stats":{"lines":)" + std::to_string(lines) +
         R"(,"done":0,"chapters":)" + std::to_string((lines + perChapter - 1) / perChapter) + "}}";
  return out;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ov;
  using namespace ov::shell;
  MainQueue::markMainThread();
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  TempDir dir("bridge-wait-bench");
  Store::setTest(dir.path() / "store");
  SettingsFile file{dir.path() / "settings.json"};
  Prefs prefs{file};
  Bridge bridge{false};
  test::NullHost host;
  auto closeQuit = CloseQuit::create({[](auto done) { done(); }, [](double, auto) {}, [] {}});
  ShellContext ctx{bridge, prefs, closeQuit, host, std::nullopt};
  registerLibraryOps(ctx);

  const std::string doc = bookText(lines);
  std::printf("a book of %zu lines, %.1f MB\n", lines, double(doc.size()) / 1e6);

  std::mutex mutex;
  std::vector<double> waits;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      const Clock::time_point asked = Clock::now();
      MainQueue::post([&, asked] {
        bridge.dispatch(Json{{"op", "bookPaths"}, {"args", R"({"id":"long"})"}},
                        [&, asked](std::optional<std::string>) {
                          std::lock_guard lock(mutex);
                          waits.push_back(msSince(asked));
                        });
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  double worst = 0;
  auto step = [&](const char* what, const Json& body) {
    MainQueue::runFor(std::chrono::milliseconds(100));  // the ticker's pace, undisturbed
    {
      std::lock_guard lock(mutex);
      waits.clear();
    }
    const Clock::time_point t0 = Clock::now();
    bool answered = false;
    std::size_t replyBytes = 0;
    bridge.dispatch(body, [&](std::optional<std::string> text) {
      answered = true;
      replyBytes = text ? text->size() : 0;
    });
    MainQueue::runUntil([&] { return answered; }, std::chrono::seconds(300));
    const double took = msSince(t0) / 1000;
    MainQueue::runFor(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    const double longest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    worst = std::max(worst, longest);
    std::printf("%-6s %6.2f s (reply %zu bytes); longest wait of a cheap op %7.1f ms over %zu asked\n", what, took,
                replyBytes, longest, waits.size());
  };
  const Json store = {{"op", "bookSave"}, {"args", Json{{"id", "long"}, {"json", doc}}.dump()}};
  step("store", store);
  step("load", Json{{"op", "bookLoad"}, {"args", R"({"id":"long"})"}});

  stop = true;
  ticker.join();
  MainQueue::runFor(std::chrono::milliseconds(50));
  std::printf("longest wait %.1f ms (goal: under 100 ms): %s\n", worst, worst < 100 ? "met" : "NOT met");
  Store::setTest(std::nullopt);
  return 0;
}
