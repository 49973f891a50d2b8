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
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The studio on the staged page with a manifest published by the manifest tool from the given
// ID=PATH engine files, served from a loopback server, installing into a scratch engines folder.
class EnginesWindowTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, fs::path>>& published) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    const fs::path out = dir.path() / "published";
    std::string command = "/usr/bin/python3 " + std::string(OV_SOURCE_DIR) + "/tools/engine-manifest --out '" +
                          out.string() + "' --part-bytes 65536";
    for (const auto& [id, path] : published) command += " " + id + "='" + path.string() + "'";
    command += " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The studio's resources with the published manifest in place of the shipped one.
    const fs::path staged = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio";
    const fs::path resources = dir.path() / "share";
    fs::create_directories(resources / "web");
    for (const auto& e : fs::directory_iterator(staged / "web"))
      if (e.path().filename() != "engines.json") fs::create_symlink(e.path(), resources / "web" / e.path().filename());
    fs::copy_file(out / "engines.json", resources / "web" / "engines.json");
    server = std::make_unique<ov::test::LocalHttpServer>(out);

    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Store::setTest(dir.path() / "store");
    Store::setResources(resources);
    Install::setPrefix(fs::path(OV_STAGE_DIR));
    ::setenv("OV_ENGINES_DIR", engines.c_str(), 1);
    ::setenv("OV_ENGINES_BASE", server->base().c_str(), 1);
    resetEnginesForTesting();

    StudioApp::Options options;
    options.webRoot = resources / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [] {};
    app = std::make_unique<StudioApp>(std::move(options));
    app->start();
    ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
    web = app->webView();
    const char* artifactsEnv = std::getenv("OV_TEST_ARTIFACTS");
    artifacts = artifactsEnv && *artifactsEnv ? fs::path(artifactsEnv) : dir.path();
    std::error_code ec;
    fs::create_directories(artifacts, ec);
    // Every event the studio pushes, as the page receives it.
    runScript(web, "const deliver = window.OTB.event; window.seen = [];"
                   "window.OTB.event = (e) => { window.seen.push(e); deliver(e); }; return 1;");
  }

  void TearDown() override {
    app.reset();
    ::unsetenv("OV_TEXT_BIN");
    ::unsetenv("OV_ENGINES_BASE");
    ::unsetenv("OV_ENGINES_DIR");
    resetEnginesForTesting();
    Install::setPrefix(std::nullopt);
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    Busy::setPlatformForTesting({});
  }

  bool check(const std::string& script) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, 120s);
  }
  std::string text(const std::string& testid) {
    return runScript(web, "return document.querySelector('[data-testid=" + testid + "]')?.textContent ?? null;")
        .value_or("");
  }
  void click(const std::string& testid) {
    runScript(web, "document.querySelector('[data-testid=" + testid + "]').click(); return 1;");
  }
  void shoot(const std::string& name) {
    runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: "
                   "JSON.stringify({path: " + Json((artifacts / name).string()).dump() + "})});");
    EXPECT_TRUE(fs::exists(artifacts / name)) << name;
  }
  // Imports a Markdown manuscript and narrates its chapter until every line has an outcome.
  void importAndNarrate(const std::string& markdown) {
    const fs::path manuscript = dir.path() / "docs" / "Lamp.md";
    fs::create_directories(manuscript.parent_path());
    std::ofstream(manuscript) << markdown;
    noteSourceFile(manuscript.string());  // the manuscript the person chose
    runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
    ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
    click("narrate-chapter");
    ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                      ".every(li => li.dataset.status === 'done' || li.dataset.status === 'error');"));
  }

  // The voice group: the tiny pack, and stand-ins for the cloned-voice model files.
  std::vector<std::pair<std::string, fs::path>> voiceGroup() {
    const fs::path t3 = dir.path() / "t3.gguf", s3 = dir.path() / "s3.gguf";
    std::ofstream(t3) << "GGUF t3 stand-in";
    std::ofstream(s3) << "GGUF s3 stand-in";
    return {{"voice-fast", fs::path(OV_FAST_PACKS) / "voice-fast"}, {"voice-t3", t3}, {"voice-s3", s3}};
  }

  TempDir dir{"shell-engines"};
  const fs::path engines = dir.path() / "engines";
  std::unique_ptr<ov::test::LocalHttpServer> server;
  std::unique_ptr<StudioApp> app;
  WebKitWebView* web = nullptr;
  fs::path artifacts;
};

TEST_F(EnginesWindowTest, DownloadNarrateAndRemoveThroughThePage) {
  start(voiceGroup());
  ASSERT_TRUE(app);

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
  // Progress comes first, each file is checked before it counts, and the group ends with "done":
  // the download's own states, whatever else the engines tell meanwhile (the engines folder
  // watch says "folder" when the download's files land, at a time of its own).
  auto states = parseJson(runScript(web,
                                    "return window.seen.filter(e => e.event === 'engine' && e.group === 'voice')"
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
  importAndNarrate("# Lamp\n\nThe lamp was lit at dusk.\n");
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=book-lines] li').dataset.status;"),
            Json("done").dump());

  // The text tools say which engine is missing, in both languages.
  runScript(web, "document.querySelector('[data-testid=text-tools]').open = true;"
                 "document.querySelector('[data-testid=tt-translate]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=tt-result]').dataset.kind === 'engine';"));
  EXPECT_EQ(text("tt-result"), Json("Translation is not installed. Engines shows how to add it.").dump());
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
}

// An engine placed in the engines folder by hand while the Engines view is open shows there as
// installed, without another look at the view, as a download does.
TEST_F(EnginesWindowTest, AnEnginePlacedByHandShowsInTheOpenView) {
  const fs::path t3 = dir.path() / "t3.gguf";
  std::ofstream(t3) << "GGUF t3 stand-in";
  start({{"voice-t3", t3}});
  ASSERT_TRUE(app);
  click("tab-engines");
  const std::string placed = "return document.querySelector('[data-testid=engine-file-voice-fast]')?.dataset.installed";
  ASSERT_TRUE(check(placed + " === 'false';"));
  // Copied in as a file manager copies a folder: the folder first, then its files.
  const fs::path pack = engines / "voice-fast";
  fs::create_directories(pack);
  MainQueue::runFor(300ms);
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
    fs::copy(entry.path(), pack / entry.path().filename(), fs::copy_options::recursive);
  EXPECT_TRUE(MainQueue::runUntil([&] { return runScript(web, placed + " === 'true';") == "true"; }, 20s))
      << runScript(web, placed + ";").value_or("");
  shoot("engines-placed-by-hand.png");
}

// Each text tool, its engine downloaded through the Engines view, shows in the page what the
// text worker answered: the words heard in a take, a translated chapter, a rewrite,
// and the Arabic line with its diacritics.
TEST_F(EnginesWindowTest, TextToolsShowWhatTheirEnginesAnswer) {
  const fs::path models(OV_TEXT_TESTDATA);
  auto published = voiceGroup();
  published.insert(published.end(), {{"listen", models / "tiny-whisper.bin"},
                                     {"translate", models / "tiny-llama.gguf"},
                                     {"write", models / "tiny-llama-2.gguf"},
                                     {"tashkeel", models / "catt-normal"}});
  start(published);
  ASSERT_TRUE(app);
  // One thread for the text worker: its thread pool spins while waiting, which on a machine
  // busy with other tests turns a second of tiny-model work into minutes.
  const fs::path wrapper = dir.path() / "ovtext-one-thread";
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << (fs::path(OV_STAGE_DIR) / "libexec" / "orvane-studio" / "ovtext").string()
                         << "' \"$@\" --threads 1\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  ::setenv("OV_TEXT_BIN", wrapper.c_str(), 1);
  click("tab-engines");
  for (const char* group : {"voice", "listen", "translate", "write", "tashkeel"}) {
    const std::string g(group);
    ASSERT_TRUE(check("return !!document.querySelector('[data-testid=engine-eng_download-" + g + "]');")) << g;
    click("engine-eng_download-" + g);
    ASSERT_TRUE(check("return document.querySelector('[data-testid=engine-" + g + "]')?.dataset.installed === 'true';"))
        << g << ": " << text("engine-state-" + g);
  }
  const std::string arabic = "كان المصباح مضاء";
  importAndNarrate("# Lamp\n\nThe lamp was lit at dusk.\n\nIt burned all night.\n\n" + arabic + "\n");
  ASSERT_EQ(runScript(web, "return document.querySelector('[data-testid=book-lines] li').dataset.status;"),
            Json("done").dump());

  runScript(web, "document.querySelector('[data-testid=text-tools]').open = true; return 1;");
  auto chooseLine = [&](int index) {
    runScript(web, "const s = document.querySelector('[data-testid=tt-line]');"
                   "s.value = s.options[" + std::to_string(index) + "].value; return 1;");
  };
  // Runs a tool and waits for its outcome; gives the worker's "done" event for the job.
  auto runTool = [&](const std::string& testid) -> Json {
    runScript(web, "window.seen = []; return 1;");
    click(testid);
    // The tiny models write until their token limit: a few seconds a line on an idle machine.
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
          return runScript(web, "const k = document.querySelector('[data-testid=tt-result]').dataset.kind;"
                                "return k === 'done' || k === 'error' || k === 'engine';") == "true";
        },
        600s))
        << testid << ": " << text("tt-result");
    EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=tt-result]').dataset.kind;"),
              Json("done").dump())
        << testid << ": " << text("tt-result");
    auto done = parseJson(runScript(web, "return window.seen.find(e => e.event === 'text' && e.kind === 'done')"
                                         " ?? null;")
                              .value_or("null"));
    return done ? *done : Json();
  };
  auto events = [&](const std::string& kind) {
    auto list = parseJson(runScript(web, "return window.seen.filter(e => e.event === 'text' && e.kind === '" + kind +
                                             "');")
                              .value_or("[]"));
    return list ? *list : Json::array();
  };

  // Proof-listen: every word heard is listed with its timing.
  chooseLine(0);
  Json heard = runTool("tt-proof");
  ASSERT_TRUE(heard.is_object() && heard.value("ok", false)) << heard.dump();
  ASSERT_TRUE(heard.contains("words") && heard["words"].is_array()) << heard.dump();
  EXPECT_EQ(runScript(web, "return document.querySelectorAll('[data-testid=tt-result] .tt-words li').length;"),
            std::to_string(heard["words"].size()));
  EXPECT_NE(text("tt-result").find(heard.value("text", std::string())), std::string::npos) << text("tt-result");
  shoot("text-tools-proof.png");

  // Translation of the chapter: one translated line per line, shown in the chapter's order.
  Json translated = runTool("tt-translate-chapter");
  ASSERT_TRUE(translated.is_object() && translated.value("ok", false)) << translated.dump();
  Json lines = events("line");
  ASSERT_EQ(lines.size(), 3u) << lines.dump();
  std::vector<std::string> byIndex(3);
  for (const Json& l : lines) byIndex.at(l.value("index", 0)) = l.value("text", std::string());
  EXPECT_EQ(text("tt-result"), Json(byIndex[0] + "\n" + byIndex[1] + "\n" + byIndex[2]).dump());

  // A rewrite shows the writing engine's answer as it came.
  Json rewrite = runTool("tt-rewrite");
  ASSERT_TRUE(rewrite.is_object() && rewrite.value("ok", false)) << rewrite.dump();
  EXPECT_EQ(text("tt-result"), Json(rewrite.value("text", std::string())).dump());

  // Diacritics on the Arabic line: the letters stay as they were, marks are added between them.
  chooseLine(2);
  Json marked = runTool("tt-diacritics");
  ASSERT_TRUE(marked.is_object() && marked.contains("lines") && marked["lines"].size() == 1) << marked.dump();
  const std::string shown = parseJson(text("tt-result")).value_or(Json("")).get<std::string>();
  EXPECT_EQ(shown, marked["lines"][0].get<std::string>());
  const std::string bare = runScript(web, "return " + Json(shown).dump() + ".replace(/[\\u064B-\\u0652]/g, '');")
                               .value_or("");
  EXPECT_EQ(bare, Json(arabic).dump());
  shoot("text-tools-diacritics.png");

  // Asked to, the page writes the marked line into the book, which needs narrating again.
  runScript(web, "document.querySelector('[data-testid=tt-apply]').click(); return 1;");
  const std::string lineIds = runScript(web, "return [...document.querySelectorAll('[data-testid=book-lines] li')].map(li => li.dataset.testid).join();")
                      .value_or("");
  ASSERT_TRUE(check("const area = document.querySelectorAll('[data-testid=book-lines] li textarea')[2];"
                    "return area.value === " + Json(shown).dump() + ";"))
      << lineIds;
  EXPECT_EQ(runScript(web, "return document.querySelectorAll('[data-testid=book-lines] li')[2].dataset.status;"), "\"new\"");
}

}  // namespace
}  // namespace ov::shell
