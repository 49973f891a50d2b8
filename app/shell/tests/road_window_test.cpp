// The main road in the real window: a Markdown manuscript becomes a book, two lines are
// narrated by the fast worker with its tiny voice pack, and the book is exported as M4B and
// the chapter as a video.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "road_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one book through pause and resume, two exports and a language switch, reading the page's
// state with scripts and the finished media with ffprobe. The order matters: both exports need the
// narrated takes, the single save panel is given a new target between them, and the stored book is
// read once narration is over. Page results come back as JSON text, which is why expected strings
// are dumped before they are compared. The window's main loop runs inside each wait, so the page
// and its background work move on while the test polls.
std::string run(const std::string& command) { return commandOutput(command); }

TEST(RoadWindowTest, ImportNarrateAndExportAnAudiobook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-road");
  const fs::path manuscript = road.lantern();
  // The panel's first answer is fixed here, and start() also creates the "out" folder that both
  // exports are saved in.
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "lantern.m4b")) << "the page never sent ready";
  test::SavePanels* answers = road.answers;
  WebKitWebView* web = road.web;
  auto check = [&](const std::string& script) { return road.check(script); };
  const TempDir& dir = road.dir;

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  // The heading becomes the chapter and not a line, so the two paragraphs give 2, compared as JSON
  // text.
  EXPECT_EQ(runScript(web, "return document.querySelectorAll('[data-testid=book-lines] li').length;"), "2");

  // The whole book, paused at once: the line in the worker finishes, the other waits until
  // Resume.
  runScript(web, "document.querySelector('[data-testid=narrate-book]').click();"
                 "document.querySelector('[data-testid=narrate-pause]').click(); return 1;");
  // Gives the states in line order as one string, such as "done,queued".
  const std::string statuses = "return [...document.querySelectorAll('[data-testid=book-lines] li')].map(li => li.dataset.status).join();";
  // The Resume button alone is not enough: the line already in the worker may still be running,
  // and its change to done would upset the comparison below.
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=narrate-resume]').hidden && "
                    "![...document.querySelectorAll('[data-testid=book-lines] li')].some(li => li.dataset.status === 'narrating');"))
      << runScript(web, statuses).value_or("");
  const std::string whilePaused = runScript(web, statuses).value_or("");
  // The condition never holds, so this runs the main loop for the full 1.5 seconds and gives a
  // queued line every chance to start. A plain sleep would block the loop and prove nothing.
  MainQueue::runUntil([] { return false; }, 1500ms);
  EXPECT_EQ(runScript(web, statuses).value_or(""), whilePaused);
  // Had both lines finished before the pause took hold, the unchanged states would say nothing
  // about pausing.
  EXPECT_NE(whilePaused.find("queued"), std::string::npos) << whilePaused;
  runScript(web, "document.querySelector('[data-testid=narrate-resume]').click(); return 1;");
  ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                    ".every(li => li.dataset.status === 'done');"))
      << runScript(web, "return document.querySelector('[data-testid=book-lines]').innerText;").value_or("");

  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  // The picture goes to the artifacts folder when one is set and not empty, otherwise to the
  // scratch directory, so the check that it exists runs either way.
  fs::path shot = (artifacts && *artifacts ? fs::path(artifacts) : dir.path()) / "road-book-view.png";
  // With an error code the call does not throw; a folder that could not be made shows up as the
  // missing picture below.
  std::error_code ec;
  fs::create_directories(shot.parent_path(), ec);
  runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                     Json(shot.string()).dump() + "})});");
  EXPECT_TRUE(fs::exists(shot));

  runScript(web, "document.querySelector('[data-testid=export-format]').value = 'm4b';"
                 "document.querySelector('[data-testid=export-book]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=export-result]').textContent.length > 0;"))
      << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");
  EXPECT_EQ(answers->proposed, "The Lantern.m4b");
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=export-result]').textContent;"),
            Json(answers->saveTo.string()).dump());

  const std::string probe = run("ffprobe -v error -show_entries format=format_name,duration:stream=codec_name "
                                "-of json '" + answers->saveTo.string() + "'");
  auto info = parseJson(probe);
  ASSERT_TRUE(info) << probe;
  // ffprobe names the container as a comma-separated list of related formats, so mp4 is searched
  // for rather than compared.
  EXPECT_NE((*info)["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos) << probe;
  // ffprobe writes the duration as a JSON string, hence the conversion.
  EXPECT_GT(std::stod((*info)["format"]["duration"].get<std::string>()), 1.0) << probe;
  EXPECT_EQ((*info)["streams"][0]["codec_name"], "aac") << probe;

  // A video of the narrated chapter, square at 720p, from the video panel.
  answers->saveTo = dir.path() / "out" / "lantern.mp4";
  runScript(web, "const panel = document.querySelector('[data-testid=video-panel]'); panel.open = true;"
                 "document.querySelector('[data-testid=video-size]').value = '1:1';"
                 "document.querySelector('[data-testid=video-quality]').value = '720'; return 1;");
  // The export waits until the panel has more than five thumbnails and a visible still.
  ASSERT_TRUE(check("return document.querySelectorAll('[data-testid=video-thumbs] img').length > 5 && "
                    "!document.querySelector('[data-testid=video-still]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=video-export]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=video-result]').textContent.length > 0;"))
      << runScript(web, "return document.querySelector('[data-testid=video-status]').textContent;").value_or("");
  // The proposed name is book title, dash, chapter title; the manuscript's only heading supplies
  // both.
  EXPECT_EQ(answers->proposed, "The Lantern - The Lantern.mp4");
  const std::string video = run("ffprobe -v error -show_entries stream=codec_name,profile,width,height,channels "
                                "-of json '" + answers->saveTo.string() + "'");
  auto streams = parseJson(video);
  ASSERT_TRUE(streams) << video;
  // Stops here unless there are exactly two streams, because the checks below index both: video
  // first, then audio.
  ASSERT_EQ((*streams)["streams"].size(), 2u) << video;
  EXPECT_EQ((*streams)["streams"][0]["codec_name"], "h264") << video;
  EXPECT_EQ((*streams)["streams"][0]["profile"], "High") << video;
  // A 1:1 shape at quality 720 gives 720 by 720.
  EXPECT_EQ((*streams)["streams"][0]["width"], 720) << video;
  EXPECT_EQ((*streams)["streams"][0]["height"], 720) << video;
  EXPECT_EQ((*streams)["streams"][1]["codec_name"], "aac") << video;
  EXPECT_EQ((*streams)["streams"][1]["channels"], 1) << video;

  // The page keeps each take's length as the worker reported it: the video's captions are
  // timed by it.
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  // A book that could not be loaded becomes empty text, which does not parse and fails the
  // assertion.
  auto stored = parseJson(Store::loadBook(bookId).value_or(""));
  ASSERT_TRUE(stored);
  for (const Json& line : (*stored)["chapters"][0]["lines"]) {
    const fs::path take = Store::bookDir(bookId, false) / "audio" / (line["id"].get<std::string>() + ".wav");
    // duration_ts counts in the stream's time base, which for WAV is one sample. Divided by the
    // rate it gives the exact length: 36000 samples at 24000 Hz are 1.5 seconds. ffprobe's own
    // duration is rounded to microseconds, too coarse for the 1e-9 tolerance below.
    const std::string length = run("ffprobe -v error -show_entries stream=duration_ts,sample_rate -of json '" +
                                   take.string() + "'");
    auto facts = parseJson(length);
    ASSERT_TRUE(facts) << length;
    const Json& stream = (*facts)["streams"][0];
    // duration_ts is a JSON number but sample_rate is a string, so they are read differently.
    const double seconds = stream["duration_ts"].get<double>() / std::stod(stream["sample_rate"].get<std::string>());
    // Must stop the test when the key is absent: reading a missing key from a const Json object is
    // undefined.
    ASSERT_TRUE(line.contains("seconds")) << line.dump();
    EXPECT_NEAR(line["seconds"].get<double>(), seconds, 1e-9) << line.dump();
  }

  // The same book in Arabic: the page turns right to left and the line states follow.
  runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  // Waits for the direction and a line's label together, so the button text below is read after
  // the switch has reached the lines.
  ASSERT_TRUE(check("return document.documentElement.dir === 'rtl' && "
                    "document.querySelector('[data-testid=line-status-c1l1]').textContent === 'تم';"));
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=narrate-chapter]').textContent;"),
            Json("اسرد الفصل").dump());
  // Unlike the first picture, this one is taken only when an artifacts folder is set, and no check
  // depends on it.
  if (artifacts && *artifacts) {
    runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                       Json((fs::path(artifacts) / "road-book-view-ar.png").string()).dump() + "})});");
  }
}

}  // namespace
}  // namespace ov::shell
