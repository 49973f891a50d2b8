// Sound settings in the real window: a person narrates a chapter with the tiny voice pack,
// listens to it, then lengthens a line's pause and raises the book's loudness and tone, and
// the chapter heard next is longer and louder by as much as set; a line spoken at half speed
// comes back longer. Screenshots of the settings in English and Arabic go to the artifacts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "audio/playback.h"
#include "road_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& command) { return commandOutput(command); }

double seconds(const fs::path& file) {
  const std::string out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
  return out.empty() ? -1 : std::stod(out);
}

// The integrated loudness ffmpeg's EBU R128 meter gives the whole file, in LUFS.
double loudness(const fs::path& file) {
  const std::string out = run("ffmpeg -nostats -hide_banner -i '" + file.string() + "' -af ebur128 -f null - 2>&1");
  std::smatch m;
  double last = -99;
  for (auto it = out.cbegin(); std::regex_search(it, out.cend(), m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)")); it = m.suffix().first)
    last = std::stod(m[1].str());
  return last;
}

TEST(TuningWindowTest, ALinesPauseAndTheBooksLoudnessAndToneReachTheChapterHeard) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  Playback::setSinkForTesting("fakesink sync=false");
  test::RoadWindow road("shell-tuning");
  const fs::path manuscript = road.lantern();
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "lantern.m4b")) << "the page never sent ready";
  WebKitWebView* web = road.web;
  auto check = [&](const std::string& script) { return road.check(script); };
  auto set = [&](const std::string& testid, const std::string& value) {
    runScript(web, "const e = document.querySelector('[data-testid=\"" + testid + "\"]'); e.value = " + Json(value).dump() +
                       "; e.dispatchEvent(new Event('change')); return 1;");
  };
  auto openLine = [&](const std::string& id) {
    runScript(web, "const d = document.querySelector('[data-testid=line-tuning-" + id + "]');"
                   "if (!d.open) d.querySelector('summary').click(); return 1;");
  };
  const fs::path preview = Store::support() / "listen-c1.wav";
  auto listen = [&] {
    runScript(web, "document.querySelector('[data-testid=book-job]').textContent = '';"
                   "document.querySelector('[data-testid=preview-chapter]').click(); return 1;");
    EXPECT_TRUE(check("return document.querySelector('[data-testid=book-job]').textContent === 'Playing the chapter.';"))
        << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");
  };
  auto narrated = [&] {
    return check("return [...document.querySelectorAll('[data-testid=book-lines] > li')].every(li => li.dataset.status === 'done');");
  };

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(narrated()) << runScript(web, "return document.querySelector('[data-testid=book-lines]').innerText;").value_or("");

  listen();
  const double plainSeconds = seconds(preview), plainLoudness = loudness(preview);
  ASSERT_GT(plainSeconds, 1.0);
  EXPECT_NEAR(plainLoudness, -19, 1.0);

  // The first line's pause from 400 to 3000 ms, the book at -12 LUFS with a warm tone in a room.
  runScript(web, "document.querySelector('[data-testid=tuning-panel]').open = true; return 1;");
  set("tune-book-loudness", "-12");
  set("tune-book-warmth", "0.8");
  set("tune-book-room", "0.4");
  openLine("c1l1");
  set("tune-line-c1l1-gapMs", "3000");
  listen();
  // 2.6 s more pause, and the room's 0.6 s of reverberation after the chapter.
  EXPECT_NEAR(seconds(preview) - plainSeconds, 2.6 + 0.6, 0.05);
  const double louder = loudness(preview);
  EXPECT_NEAR(louder, -12, 1.5);
  EXPECT_GT(louder - plainLoudness, 5);

  // The settings stay with the book.
  const auto bookId = parseJson(runScript(web, "return (await import('./views/book.js')).currentBook().id;").value_or(""));
  ASSERT_TRUE(bookId && bookId->is_string());
  EXPECT_TRUE(MainQueue::runUntil(
      [&] {
        const auto doc = Store::loadBook(bookId->get<std::string>());
        return doc && doc->find("\"gapMs\":3000") != std::string::npos && doc->find("\"loudness\":-12") != std::string::npos;
      },
      30s));

  // The first line spoken again at half speed comes back longer.
  const std::string audio = runScript(web, "return (await import('./views/book.js')).videoSource().audio;").value_or("\"\"");
  const fs::path firstTake = fs::path(parseJson(audio)->get<std::string>()) / "c1l1.wav";
  const double normalTake = seconds(firstTake);
  ASSERT_GT(normalTake, 0.1);
  openLine("c1l1");
  set("speech-c1l1-speed", "0.5");
  runScript(web, "document.querySelector('[data-testid=narrate-c1l1]').click(); return 1;");
  ASSERT_TRUE(narrated());
  EXPECT_GT(seconds(firstTake), normalTake * 1.5);

  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  if (artifacts && *artifacts) {
    std::error_code ec;
    fs::create_directories(artifacts, ec);
    for (const char* lang : {"en", "ar"}) {
      if (std::string(lang) == "ar") {
        runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
        ASSERT_TRUE(check("return document.documentElement.dir === 'rtl' && "
                          "document.querySelector('label[for=tune-book-loudness]').textContent === 'علوّ الصوت';"));
      }
      openLine("c1l1");
      for (const auto& [view, testid] : {std::pair{"sound-settings", "tuning-panel"}, std::pair{"line-sound", "line-c1l1"}}) {
        runScript(web, std::string("document.querySelector('[data-testid=") + testid + "]').scrollIntoView(); return 1;");
        const fs::path shot = fs::path(artifacts) / (std::string(view) + "-" + lang + ".png");
        runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                           Json(shot.string()).dump() + "})});");
        EXPECT_TRUE(fs::exists(shot));
      }
    }
  }
}

}  // namespace
}  // namespace ov::shell
