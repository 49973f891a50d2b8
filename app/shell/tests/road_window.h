#pragma once
// The studio in a real window over a scratch library, with the tiny voice pack installed as
// the voice-pack engine and a save panel that answers with a chosen file.
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>

#include "audio/busy.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell::test {

namespace fs = std::filesystem;

// The save panel answers with `saveTo`, an open panel with `openWith` (once); the others are
// cancelled.
struct SavePanels : Panels {
  fs::path saveTo;
  std::string proposed;
  std::vector<fs::path> openWith;  // what an open panel answers with, once
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    std::vector<fs::path> chosen;
    chosen.swap(openWith);
    MainQueue::post([done, chosen] { done(chosen); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string& name, const std::string&, File done) override {
    proposed = name;
    MainQueue::post([done, to = saveTo] { done(to); });
  }
};

class RoadWindow {
 public:
  TempDir dir;
  SavePanels* answers = nullptr;
  std::unique_ptr<StudioApp> app;
  WebKitWebView* web = nullptr;

  explicit RoadWindow(const std::string& purpose) : dir(purpose) {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Store::setTest(dir.path() / "store");
    Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");
    Install::setPrefix(fs::path(OV_STAGE_DIR));
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    ::setenv("OV_TEST", "1", 1);
    resetEnginesForTesting();
    const fs::path pack = dir.path() / "engines" / "voice-fast";
    fs::create_directories(pack);
    for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
      fs::create_symlink(entry.path(), pack / entry.path().filename());
    std::ofstream(pack / ".ok") << "";
  }
  ~RoadWindow() {
    app.reset();
    Install::setPrefix(std::nullopt);
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    Busy::setPlatformForTesting({});
  }

  // A two-line Markdown manuscript titled "The Lantern".
  fs::path lantern() const {
    const fs::path manuscript = dir.path() / "docs" / "The Lantern.md";
    fs::create_directories(manuscript.parent_path());
    std::ofstream(manuscript) << "# The Lantern\n\nThe night was long and quiet.\n\nA small light moved on the hill.\n";
    return manuscript;
  }

  // Opens the window with the save panel answering `saveTo`; true once the page is ready.
  bool start(const fs::path& saveTo) {
    auto panels = std::make_unique<SavePanels>();
    answers = panels.get();
    answers->saveTo = saveTo;
    fs::create_directories(saveTo.parent_path());
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [] {};
    app = std::make_unique<StudioApp>(std::move(options));
    app->setPanels(std::move(panels));
    app->start();
    if (!MainQueue::runUntil([&] { return app->bridge().ready(); }, std::chrono::seconds(60))) return false;
    web = app->webView();
    return true;
  }

  // Waits until the page script answers true.
  bool check(const std::string& script) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, std::chrono::seconds(120));
  }
};

}  // namespace ov::shell::test
