// The Engines view and the text tools in the real window. A voice engine published with the
// manifest tool is downloaded from a loopback server through the page, narrates a line, and is
// removed again; the text tools say plainly that their engines are missing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "audio/busy.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "local_http_server.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EnginesWindowTest, DownloadNarrateAndRemoveThroughThePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-engines"};
  const fs::path out = dir.path() / "published";
  const fs::path t3 = dir.path() / "t3.gguf", s3 = dir.path() / "s3.gguf";
  std::ofstream(t3) << "GGUF t3 stand-in";
  std::ofstream(s3) << "GGUF s3 stand-in";
  const std::string command = "/usr/bin/python3 " + std::string(OV_SOURCE_DIR) + "/tools/engine-manifest --out '" +
                              out.string() + "' --part-bytes 65536 voice-fast='" +
                              (fs::path(OV_FAST_PACKS) / "voice-fast").string() + "' voice-t3='" + t3.string() +
                              "' voice-s3='" + s3.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The studio's resources with the published manifest in place of the shipped one.
  const fs::path staged = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio";
  const fs::path resources = dir.path() / "share";
  fs::create_directories(resources / "web");
  for (const auto& e : fs::directory_iterator(staged / "web"))
    if (e.path().filename() != "engines.json") fs::create_symlink(e.path(), resources / "web" / e.path().filename());
  fs::copy_file(out / "engines.json", resources / "web" / "engines.json");
  ov::test::LocalHttpServer server(out);

  Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  Store::setTest(dir.path() / "store");
  Store::setResources(resources);
  Install::setPrefix(fs::path(OV_STAGE_DIR));
  const fs::path engines = dir.path() / "engines";
  ::setenv("OV_ENGINES_DIR", engines.c_str(), 1);
  ::setenv("OV_ENGINES_BASE", server.base().c_str(), 1);
  resetEnginesForTesting();

  StudioApp::Options options;
  options.webRoot = resources / "web";
  options.settingsFile = dir.path() / "config" / "settings.json";
  options.onTerminate = [] {};
  auto app = std::make_unique<StudioApp>(std::move(options));
  app->start();
  ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, 120s);
  };
  auto text = [&](const std::string& testid) {
    return runScript(web, "return document.querySelector('[data-testid=" + testid + "]')?.textContent ?? null;")
        .value_or("");
  };
  const char* artifactsEnv = std::getenv("OV_TEST_ARTIFACTS");
  const fs::path artifacts = artifactsEnv && *artifactsEnv ? fs::path(artifactsEnv) : dir.path();
  std::error_code ec;
  fs::create_directories(artifacts, ec);
  auto shoot = [&](const std::string& name) {
    runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: "
                   "JSON.stringify({path: " + Json((artifacts / name).string()).dump() + "})});");
    EXPECT_TRUE(fs::exists(artifacts / name)) << name;
  };
  // Every event the studio pushes, as the page receives it.
  runScript(web, "const deliver = window.OTB.event; window.seen = [];"
                 "window.OTB.event = (e) => { window.seen.push(e); deliver(e); }; return 1;");

  runScript(web, "document.querySelector('[data-testid=tab-engines]').click(); return 1;");
  ASSERT_TRUE(check("return !!document.querySelector('[data-testid=engine-voice]');"));
  EXPECT_EQ(text("engine-state-voice"), Json("Not installed").dump());
  // The Arabic voices have no download source in this manifest.
  EXPECT_EQ(text("engine-state-arvoices"),
            Json("No download source is configured for this engine in this installation.").dump());
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=engine-eng_download-arvoices]').disabled;"),
            "true");
  shoot("engines-view.png");

  runScript(web, "document.querySelector('[data-testid=engine-eng_download-voice]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=engine-voice]')?.dataset.installed === 'true';"))
      << text("engine-state-voice");
  EXPECT_EQ(text("engine-state-voice"), Json("Installed").dump());
  // Progress comes first, each file is checked before it counts, and the group ends with "done".
  auto states = parseJson(runScript(web, "return window.seen.filter(e => e.event === 'engine')"
                                         ".map(e => e.state).filter((s, i, a) => s !== a[i - 1]);")
                              .value_or("null"));
  ASSERT_TRUE(states && states->is_array()) << (states ? states->dump() : "");
  EXPECT_EQ(states->front(), "progress") << states->dump();
  EXPECT_EQ(states->back(), "done") << states->dump();
  for (size_t i = 0; i < states->size(); ++i) {
    if ((*states)[i] == "fileDone") {
      EXPECT_EQ((*states)[i - 1], "verifying") << states->dump();
    }
  }

  // Narration works now, without a restart.
  const fs::path manuscript = dir.path() / "docs" / "Lamp.md";
  fs::create_directories(manuscript.parent_path());
  std::ofstream(manuscript) << "# Lamp\n\nThe lamp was lit at dusk.\n";
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                    ".every(li => li.dataset.status === 'done' || li.dataset.status === 'error');"));
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=book-lines] li').dataset.status;"),
            Json("done").dump());

  // The text tools say which engine is missing, in both languages.
  runScript(web, "document.querySelector('[data-testid=text-tools]').open = true;"
                 "document.querySelector('[data-testid=tt-translate]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=tt-result]').dataset.kind === 'engine';"));
  EXPECT_EQ(text("tt-result"), Json("Translation is not installed. Download it in Engines.").dump());
  runScript(web, "document.querySelector('[data-testid=tt-proof]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=tt-result]').textContent.startsWith('Proof');"))
      << text("tt-result");
  shoot("text-tools.png");
  runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  ASSERT_TRUE(check("return document.documentElement.dir === 'rtl';"));
  runScript(web, "document.querySelector('[data-testid=text-tools]').open = true;"
                 "document.querySelector('[data-testid=tt-diacritics]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=tt-result]').dataset.kind === 'error';"));
  EXPECT_EQ(text("tt-result"), Json("التشكيل للأسطر العربية.").dump());
  shoot("text-tools-ar.png");

  // Removal from the Engines view: the folder goes, and narration answers "engine" at once.
  runScript(web, "document.querySelector('[data-testid=tab-engines]').click(); return 1;");
  ASSERT_TRUE(check("return !!document.querySelector('[data-testid=engine-eng_remove-voice]');"));
  shoot("engines-view-ar.png");
  runScript(web, "document.querySelector('[data-testid=engine-eng_remove-voice]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=engine-voice]')?.dataset.installed === 'false';"));
  EXPECT_FALSE(fs::exists(engines / "voice-fast"));
  EXPECT_EQ(runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'synth', args: "
                           "JSON.stringify({jobs: [{engine: 'fast', id: 'x', text: 'Gone.'}]})});"),
            Json(R"({"ok":false,"reason":"engine"})").dump());

  app.reset();
  ::unsetenv("OV_ENGINES_BASE");
  ::unsetenv("OV_ENGINES_DIR");
  resetEnginesForTesting();
  Install::setPrefix(std::nullopt);
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
  Busy::setPlatformForTesting({});
}

}  // namespace
}  // namespace ov::shell
