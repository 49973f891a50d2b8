// Files that reach the real window from outside: a project file named on the command line
// before the page is ready, a dropped manuscript, a dropped project and a dropped file of
// another kind; then the open book saved again as a project from its view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>

#include "audio/busy.h"
#include "library/project.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "page_script.h"
#include "studio_app.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SavePanels : Panels {
  fs::path saveTo;
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    MainQueue::post([done] { done({}); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string&, const std::string&, File done) override {
    MainQueue::post([done, to = saveTo] { done(to); });
  }
};

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ProjectWindowTest, OpenedAndDroppedFilesBecomeBooksInTheWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-project-window"};
  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  Store::setTest(dir.path() / "store");
  Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");

  // A book saved as a project file, as another machine would hand it over.
  Json doc = {{"version", 1}, {"id", "b1"}, {"title", "The Lantern"}, {"author", ""}, {"sid", 0}, {"lang", "en"},
              {"chapters", {{{"id", "c1"}, {"title", "One"},
                             {"lines", {{{"id", "c1l1"}, {"text", "A small light."}, {"status", "new"}}}}}}}};
  writeText(Store::bookDir("b1") / "project.json", doc.dump());
  const fs::path project = dir.path() / "in" / "The Lantern.ovab";
  fs::create_directories(project.parent_path());
  Project::save("b1", {}, {}, project);
  fs::copy_file(project, dir.path() / "in" / "LOUD.OVAB");
  writeText(dir.path() / "in" / "Tale.md", "# Tale\n\nOnce there was a hill.\n");
  writeText(dir.path() / "in" / "song.mp3", "mp3");
  writeText(dir.path() / "in" / "notes.xyz", "notes");

  auto panels = std::make_unique<SavePanels>();
  SavePanels* answers = panels.get();
  answers->saveTo = dir.path() / "out" / "again";
  fs::create_directories(answers->saveTo.parent_path());

  StudioApp::Options options;
  options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
  options.settingsFile = dir.path() / "config" / "settings.json";
  options.onTerminate = [] {};
  auto app = std::make_unique<StudioApp>(std::move(options));
  app->setPanels(std::move(panels));
  app->start();
  // Opened from the desktop while the page loads: held, and only the first file counts.
  app->openFiles({project.string(), (dir.path() / "in" / "Tale.md").string()});
  ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, 60s);
  };
  auto text = [&](const std::string& testid) {
    return runScript(web, "return document.querySelector('[data-testid=" + testid + "]').textContent;").value_or("");
  };
  const std::string bookShown = "return !document.querySelector('[data-testid=book-view]').hidden && "
                                "document.querySelector('[data-testid=book-title]').textContent === ";
  ASSERT_TRUE(check(bookShown + "'The Lantern';")) << text("project-notice") << text("status");
  // The library still holds the book the file was saved from: the person is told this is a copy.
  const std::string copy = " as a copy: your library already had this book, and it stays as it was.";
  EXPECT_EQ(text("status"), Json("Opened the project \u2066The Lantern\u2069" + copy).dump());
  // The copy's own notice, in its view; it goes with the next book.
  EXPECT_EQ(text("book-notice"), Json("Opened the project \u2066The Lantern\u2069" + copy).dump());
  EXPECT_TRUE(check("return document.querySelector('[data-testid=project-notice]').hidden;"));

  // A dropped manuscript becomes a new book.
  app->dropped((dir.path() / "in" / "Tale.md").string());
  ASSERT_TRUE(check(bookShown + "'Tale';")) << text("project-notice");
  EXPECT_TRUE(check("return document.querySelector('[data-testid=book-notice]').hidden;")) << text("book-notice");
  // Its manuscript is kept in the book's folder, where a package looks once the file has moved.
  auto keptManuscript = [] {
    for (const auto& e : fs::directory_iterator(Store::books()))
      if (fs::exists(e.path() / "original" / "Tale.md")) return true;
    return false;
  };
  EXPECT_TRUE(MainQueue::runUntil(keptManuscript, 30s));

  // A dropped project with its extension in capitals opens as a project.
  app->dropped((dir.path() / "in" / "LOUD.OVAB").string());
  ASSERT_TRUE(check(bookShown + "'The Lantern';"));
  EXPECT_EQ(text("status"), Json("Opened the project \u2066LOUD\u2069" + copy).dump());

  // Saved again from the book view: the chosen name gets its extension.
  runScript(web, "document.querySelector('[data-testid=project-save]').click(); return 1;");
  ASSERT_TRUE(MainQueue::runUntil([&] { return fs::exists(answers->saveTo.string() + ".ovab"); }, 60s));
  ASSERT_TRUE(check("return document.querySelector('[data-testid=status]').textContent.startsWith('Project saved');"));

  // Another kind of file is for the page to decide: a sound dropped on an open book becomes
  // its music; with no book open the page says what to do with it.
  const std::string song = (dir.path() / "in" / "song.mp3").string();
  app->dropped(song);
  ASSERT_TRUE(check("return document.querySelector('[data-testid=book-job]').textContent.includes('song.mp3');"))
      << text("book-job");
  auto musicIsSong = [&] {
    for (const auto& e : fs::directory_iterator(Store::books())) {
      auto stored = Store::loadBook(e.path().filename().string());
      auto json = stored ? parseJson(*stored) : std::nullopt;
      if (json && json->value("title", "") == "The Lantern" && json->contains("beds") &&
          (*json)["beds"].value("music", "") == "file:" + song)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(MainQueue::runUntil(musicIsSong, 30s));
  runScript(web, "document.querySelector('[data-testid=book-back]').click(); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=library]').hidden;"));
  app->dropped((dir.path() / "in" / "notes.xyz").string());
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=project-notice]').hidden && "
                    "!document.querySelector('[data-testid=library]').hidden;"));
  EXPECT_NE(text("project-notice").find("notes.xyz"), std::string::npos);
  app->dropped(song);
  ASSERT_TRUE(check("return document.querySelector('[data-testid=project-notice]').textContent.includes('open a book first');"))
      << text("project-notice");

  // Four books: the first, the two opened projects and the manuscript.
  int books = 0;
  for (const auto& e : fs::directory_iterator(Store::books()))
    books += fs::exists(e.path() / "project.json") ? 1 : 0;
  EXPECT_EQ(books, 4);

  // In Arabic the library's project button reads in Arabic.
  runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  ASSERT_TRUE(check("return document.documentElement.dir === 'rtl';"));
  EXPECT_EQ(text("project-open"), Json("فتح مشروع…").dump());

  app.reset();
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
  Busy::setPlatformForTesting({});
}

}  // namespace
}  // namespace ov::shell
