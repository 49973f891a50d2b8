// The main road in the real window: a Markdown manuscript becomes a book, two lines are
// narrated by the fast worker with its tiny voice pack, and the book is exported as M4B and
// the chapter as a video.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "audio/busy.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "page_script.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The save panel answers with a file in the test's folder; the others are cancelled.
struct SavePanels : Panels {
  fs::path saveTo;
  std::string proposed;
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    MainQueue::post([done] { done({}); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string& name, const std::string&, File done) override {
    proposed = name;
    MainQueue::post([done, to = saveTo] { done(to); });
  }
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(RoadWindowTest, ImportNarrateAndExportAnAudiobook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-road"};
  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  Store::setTest(dir.path() / "store");
  Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");
  Bundle::setPrefix(fs::path(OV_STAGE_DIR));
  ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
  ::setenv("OV_TEST", "1", 1);
  resetEnginesForTesting();
  // The tiny pack, installed as the voice-pack engine with its stamp.
  const fs::path pack = dir.path() / "engines" / "voice-fast";
  fs::create_directories(pack);
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
    fs::create_symlink(entry.path(), pack / entry.path().filename());
  std::ofstream(pack / ".ok") << "";

  const fs::path manuscript = dir.path() / "docs" / "The Lantern.md";
  fs::create_directories(manuscript.parent_path());
  std::ofstream(manuscript) << "# The Lantern\n\nThe night was long and quiet.\n\nA small light moved on the hill.\n";

  auto panels = std::make_unique<SavePanels>();
  SavePanels* answers = panels.get();
  answers->saveTo = dir.path() / "out" / "lantern.m4b";
  fs::create_directories(answers->saveTo.parent_path());

  StudioApp::Options options;
  options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
  options.settingsFile = dir.path() / "config" / "settings.json";
  options.onTerminate = [] {};
  auto app = std::make_unique<StudioApp>(std::move(options));
  app->setPanels(std::move(panels));
  app->start();
  ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, 120s);
  };

  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  EXPECT_EQ(runScript(web, "return document.querySelectorAll('[data-testid=book-lines] li').length;"), "2");

  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                    ".every(li => li.dataset.status === 'done');"))
      << runScript(web, "return document.querySelector('[data-testid=book-lines]').innerText;").value_or("");

  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  fs::path shot = (artifacts && *artifacts ? fs::path(artifacts) : dir.path()) / "road-book-view.png";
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
  EXPECT_NE((*info)["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos) << probe;
  EXPECT_GT(std::stod((*info)["format"]["duration"].get<std::string>()), 1.0) << probe;
  EXPECT_EQ((*info)["streams"][0]["codec_name"], "aac") << probe;

  // A video of the narrated chapter, square at 720p, from the video panel.
  answers->saveTo = dir.path() / "out" / "lantern.mp4";
  runScript(web, "const panel = document.querySelector('[data-testid=video-panel]'); panel.open = true;"
                 "document.querySelector('[data-testid=video-size]').value = '1:1';"
                 "document.querySelector('[data-testid=video-quality]').value = '720'; return 1;");
  ASSERT_TRUE(check("return document.querySelectorAll('[data-testid=video-thumbs] img').length > 5 && "
                    "!document.querySelector('[data-testid=video-still]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=video-export]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=video-result]').textContent.length > 0;"))
      << runScript(web, "return document.querySelector('[data-testid=video-status]').textContent;").value_or("");
  EXPECT_EQ(answers->proposed, "The Lantern - The Lantern.mp4");
  const std::string video = run("ffprobe -v error -show_entries stream=codec_name,profile,width,height,channels "
                                "-of json '" + answers->saveTo.string() + "'");
  auto streams = parseJson(video);
  ASSERT_TRUE(streams) << video;
  ASSERT_EQ((*streams)["streams"].size(), 2u) << video;
  EXPECT_EQ((*streams)["streams"][0]["codec_name"], "h264") << video;
  EXPECT_EQ((*streams)["streams"][0]["profile"], "High") << video;
  EXPECT_EQ((*streams)["streams"][0]["width"], 720) << video;
  EXPECT_EQ((*streams)["streams"][0]["height"], 720) << video;
  EXPECT_EQ((*streams)["streams"][1]["codec_name"], "aac") << video;
  EXPECT_EQ((*streams)["streams"][1]["channels"], 1) << video;

  // The same book in Arabic: the page turns right to left and the line states follow.
  runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  ASSERT_TRUE(check("return document.documentElement.dir === 'rtl' && "
                    "document.querySelector('[data-testid=line-status-c1l1]').textContent === 'تم';"));
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=narrate-chapter]').textContent;"),
            Json("اسرد الفصل").dump());
  if (artifacts && *artifacts) {
    runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                       Json((fs::path(artifacts) / "road-book-view-ar.png").string()).dump() + "})});");
  }
  app.reset();
  Bundle::setPrefix(std::nullopt);
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
  Busy::setPlatformForTesting({});
}

}  // namespace
}  // namespace ov::shell
