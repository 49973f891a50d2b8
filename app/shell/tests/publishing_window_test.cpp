// In the real window: a narrated book is exported as a read-along EPUB and sent to a phone
// (over loopback) from the "Send to phone" panel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "audio/busy.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "publishing/phone_share.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

int curl(const std::string& link, const fs::path& to) {
  const int rc = std::system(("curl -s --max-time 30 -o '" + to.string() + "' '" + link + "'").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(PublishingWindowTest, ExportAReadAlongBookAndSendItToAPhone) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-publishing"};
  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  Store::setTest(dir.path() / "store");
  Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");
  Bundle::setPrefix(fs::path(OV_STAGE_DIR));
  ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
  ::setenv("OV_TEST", "1", 1);
  ::setenv("OV_SHARE_HOST", "127.0.0.1", 1);
  resetEnginesForTesting();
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
  answers->saveTo = dir.path() / "out" / "lantern.epub";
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
  auto text = [&](const std::string& testid) {
    return runScript(web, "return document.querySelector('[data-testid=" + testid + "]').textContent;").value_or("");
  };

  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                    ".every(li => li.dataset.status === 'done');"));

  runScript(web, "document.querySelector('[data-testid=export-format]').value = 'epub';"
                 "document.querySelector('[data-testid=export-book]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=export-result]').textContent.length > 0;"))
      << text("book-job");
  EXPECT_EQ(answers->proposed, "The Lantern.epub");
  EXPECT_EQ(text("export-result"), Json(answers->saveTo.string()).dump());

  // Both narrated lines are timed in the chapter's overlay.
  int err = 0;
  zip_t* z = zip_open(answers->saveTo.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "OEBPS/smil/ch001.smil", 0, &st), 0);
  std::string smil(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "OEBPS/smil/ch001.smil", 0);
  zip_fread(f, smil.data(), st.size);
  zip_fclose(f);
  zip_discard(z);
  EXPECT_NE(smil.find("#ln-c1l1\""), std::string::npos) << smil;
  EXPECT_NE(smil.find("#ln-c1l2\""), std::string::npos) << smil;

  // The finished book goes to the phone: the panel shows the link and its QR code.
  runScript(web, "document.querySelector('[data-testid=phone-share]').click(); return 1;");
  ASSERT_TRUE(check("const img = document.querySelector('[data-testid=phone-qr]');"
                    "return !img.hidden && img.complete && img.naturalWidth > 0;"))
      << text("phone-share-status");
  const std::string shown = text("phone-link");
  auto link = parseJson(shown);
  ASSERT_TRUE(link && link->is_string()) << shown;
  EXPECT_NE(link->get<std::string>().find("/lantern.epub"), std::string::npos);
  const fs::path got = dir.path() / "phone.epub";
  EXPECT_EQ(curl(*link, got), 0);
  EXPECT_EQ(readFile(got), readFile(answers->saveTo));

  runScript(web, "document.querySelector('[data-testid=phone-share-stop]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=phone-link]').hidden;"));
  EXPECT_EQ(curl(*link, dir.path() / "again.epub"), 7) << "refused once stopped";

  app.reset();
  PhoneShare::shared().stop();
  ::unsetenv("OV_SHARE_HOST");
  Bundle::setPrefix(std::nullopt);
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
  Busy::setPlatformForTesting({});
}

}  // namespace
}  // namespace ov::shell
