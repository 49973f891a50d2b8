// The page's life in the real window: replies and events under load from many threads at once
// (exports started and cancelled, previews, imports, narration, events from workers), and the
// page coming back with its book after its web process is killed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <thread>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/playback.h"
#include "audio/studio.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "main_thread_guard.h"
#include "page_paths.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every save panel answers a new file in `folder`; the other panels are cancelled.
struct FreshFilePanels : Panels {
  fs::path folder;
  int saved = 0;
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    MainQueue::post([done] { done({}); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string&, const std::string& ext, File done) override {
    MainQueue::post([done, to = folder / ("stress-" + std::to_string(++saved) + "." + ext)] { done(to); });
  }
};

// Book "s1": two chapters of six narrated lines, takes of kTakeSeconds each.
constexpr int kTakeSeconds = 3;
constexpr int kLinesPerChapter = 6;

// The studio over a scratch library with book "s1", the tiny voice pack as the voice-pack
// engine, and a manuscript of a few chapters to import and narrate.
class LifeWindow {
 public:
  TempDir dir;
  FreshFilePanels* panels = nullptr;
  std::unique_ptr<StudioApp> app;
  WebKitWebView* web = nullptr;

  explicit LifeWindow(const std::string& purpose) : dir(purpose) {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Playback::setSinkForTesting("fakesink sync=true");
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
    writeBook();
  }
  ~LifeWindow() {
    if (app) Playback::shared().stop();
    app.reset();
    Install::setPrefix(std::nullopt);
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    Playback::setSinkForTesting("");
    Busy::setPlatformForTesting({});
  }

  bool start() {
    auto fresh = std::make_unique<FreshFilePanels>();
    panels = fresh.get();
    panels->folder = dir.path() / "out";
    fs::create_directories(panels->folder);
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [] {};
    app = std::make_unique<StudioApp>(std::move(options));
    app->setPanels(std::move(fresh));
    app->start();
    if (!MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) return false;
    web = app->webView();
    return pageUp();
  }
  // The page has started and answers.
  bool pageUp() { return check("return document.body.dataset.ready === 'true';"); }

  std::string js(const std::string& body) { return runScript(web, body + "\nreturn null;").value_or(""); }
  std::string value(const std::string& expression) { return js("return " + expression + ";"); }
  bool check(const std::string& script, std::chrono::seconds within = 60s) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, within);
  }
  void click(const std::string& testid) { js("document.querySelector('[data-testid=\"" + testid + "\"]').click();"); }
  bool openBook(const std::string& id) {
    if (!check("return !!document.querySelector('[data-testid=book-" + id + "]');")) return false;
    click("book-" + id);
    return check("return !document.querySelector('[data-testid=book-view]').hidden;");
  }

  fs::path manuscript() const {
    const fs::path file = dir.path() / "docs" / "Harbour Lights.md";
    if (fs::exists(file)) return file;
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << "# Harbour Lights\n\n";
    for (int c = 1; c <= 3; ++c) {
      out << "## Part " << c << "\n\n";
      for (int l = 1; l <= 4; ++l) out << "The boat number " << l << " came in with the tide.\n\n";
    }
    return file;
  }

 private:
  void writeBook() {
    Json chapters = Json::array();
    double hz = 200;
    for (int c = 1; c <= 2; ++c) {
      Json lines = Json::array();
      for (int l = 1; l <= kLinesPerChapter; ++l) {
        const std::string id = "c" + std::to_string(c) + "l" + std::to_string(l);
        lines.push_back({{"id", id}, {"text", "Line " + std::to_string(l) + "."}, {"status", "done"}});
        Samples s(24000 * kTakeSeconds);
        for (size_t i = 0; i < s.size(); ++i)
          s[i] = 0.3f * float(std::sin(2 * std::numbers::pi * hz * double(i) / 24000));
        AudioIO::writeWAV(s, 24000, Store::bookDir("s1") / "audio" / (id + ".wav"), 16);
        hz += 40;
      }
      chapters.push_back({{"id", "c" + std::to_string(c)}, {"title", "Part " + std::to_string(c)}, {"lines", lines}});
    }
    Store::saveBook("s1", Json{{"version", 1},
                               {"id", "s1"},
                               {"title", "Stormy harbour"},
                               {"author", "Lena"},
                               {"sid", 0},
                               {"lang", "en"},
                               {"chapters", chapters}}
                              .dump());
  }
};

std::optional<double> durationOf(const fs::path& file) {
  const std::string out =
      commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "' 2>/dev/null");
  try {
    return std::stod(out);
  } catch (...) {
    return std::nullopt;
  }
}

// Exports started and cancelled, previews, imports, sound requests, phone shares replaced
// before they are ready and narration at once,
// while worker threads push events: every request is answered, every event arrives once and
// in order, nothing reaches WebKit off the main thread, and the studio still answers after
// the seconds in which the reported crash came.
TEST(PageLifeWindowTest, RepliesAndEventsUnderLoadFromManyThreads) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  LifeWindow w("shell-page-stress");
  ASSERT_TRUE(w.start()) << "the page never started";
  const std::size_t offMainBefore = offMainThreadCalls();

  // A book being narrated in the window: the fast worker's events flow all through.
  noteSourceFile(w.manuscript().string());  // the manuscript the person chose
  w.js("await window.OVApp.importPath(" + Json(w.manuscript().string()).dump() + ");");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  w.click("narrate-book");

  // Events from worker threads, counted by the page in the order each thread sent them.
  w.js(R"(const { on } = await import('./bridge.js');
          window.__ticks = { got: 0, disorder: 0, next: {} };
          on('stressTick', (e) => {
            const t = window.__ticks;
            t.got++;
            if ((t.next[e.w] ?? 0) !== e.i) t.disorder++;
            t.next[e.w] = e.i + 1;
          });)");
  constexpr int kSenders = 3, kTicks = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&w, s] {
      for (int i = 0; i < kTicks; ++i) {
        w.app->bridge().sendObj(Json{{"event", "stressTick"}, {"w", s}, {"i", i}});
        if (i % 50 == 0) std::this_thread::sleep_for(5ms);
      }
    });

  // The page's requests, all at once: each export is cancelled a moment after it starts
  // (a cancel covers every job started before it), with previews, imports and sounds between.
  std::string barrage = R"((async () => {
    const post = (op, args = {}) => window.webkit.messageHandlers.ot.postMessage({ op, args: JSON.stringify(args) });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const { bookJob } = await import('./book.js');
    const doc = JSON.parse(await post('bookLoad', { id: 's1' }));
    const paths = JSON.parse(await post('bookPaths', { id: 's1' }));
    window.__job = { ...bookJob(doc, paths.audio), format: 'm4b', name: 'Stormy harbour', kbps: 64, perChapter: false };
    const tasks = [];
    for (let i = 0; i < 12; i++) {
      tasks.push((async () => {
        await sleep(i * 120);
        const started = await post('export', window.__job);
        await sleep((i * 37) % 300);
        const cancelled = await post('studioCancel');
        return started !== null && cancelled !== null;
      })());
      tasks.push(sleep(i * 90).then(() => post('previewChapter', { ...window.__job, token: `stress${i}` })).then((r) => r !== null));
      tasks.push(sleep(i * 70).then(() => post('importPath', { path: MANUSCRIPT })).then((r) => JSON.parse(r).ok === true));
      tasks.push(post('soundPath', { id: i % 2 ? 'rain' : 'knock' }).then((r) => r !== null));
      tasks.push(post('appInfo').then((r) => r !== null));
      // Each share replaces the one before, often before its picture is made.
      tasks.push(sleep(i * 60).then(() => post('phoneShare', { path: `${paths.audio}/c1l1.wav` })).then(() => true));
      if (i % 3 === 2) tasks.push(sleep(i * 60 + 5).then(() => post('phoneShareStop')).then((r) => r !== null));
    }
    const results = await Promise.all(tasks);
    await post('phoneShareStop');
    return results.filter((ok) => !ok).length;
  })())";
  barrage.replace(barrage.find("MANUSCRIPT"), 10, Json(w.manuscript().string()).dump());
  noteSourceFile(w.manuscript());  // the manuscript the person chose
  const std::string answered = w.value(barrage);
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, "0") << "requests left without their answer";
  ASSERT_TRUE(w.check("return window.__ticks.got === " + std::to_string(kSenders * kTicks) + ";", 60s))
      << w.value("window.__ticks.got");
  EXPECT_EQ(w.value("window.__ticks.disorder"), "0");

  // The narration ends, the jobs settle, then the studio sits idle past the moment the crash
  // was seen (about 15 s after a cancel) and must still answer.
  EXPECT_TRUE(
      w.check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
              ".every(li => li.dataset.status === 'done');",
              180s))
      << w.value("document.querySelector('[data-testid=book-lines]').innerText");
  ASSERT_TRUE(MainQueue::runUntil([] { return !Studio::shared().isBusy(); }, 120s));
  MainQueue::runFor(16s);
  EXPECT_EQ(w.value("1 + 1"), "2");

  // One more export, left to finish: a whole audiobook, and no export left half a file.
  w.js(R"(const { on } = await import('./bridge.js');
          window.__exported = null;
          on('export', (e) => { if (e.state === 'done' || e.state === 'error') window.__exported = e; });
          await window.webkit.messageHandlers.ot.postMessage({ op: 'export', args: JSON.stringify(window.__job) });)");
  ASSERT_TRUE(w.check("return window.__exported !== null;", 120s));
  EXPECT_EQ(w.value("window.__exported.state"), "\"done\"") << w.value("JSON.stringify(window.__exported)");
  ASSERT_TRUE(MainQueue::runUntil([] { return !Studio::shared().isBusy(); }, 60s));
  const double bookSeconds = 2.0 * kLinesPerChapter * kTakeSeconds;
  int whole = 0;
  for (const auto& entry : fs::directory_iterator(w.panels->folder)) {
    const std::optional<double> seconds = durationOf(entry.path());
    EXPECT_TRUE(entry.path().extension() == ".m4b" && seconds && *seconds >= bookSeconds)
        << entry.path().filename() << " is not a whole audiobook";
    whole += seconds.has_value();
  }
  EXPECT_GE(whole, 1);
  EXPECT_EQ(offMainThreadCalls(), offMainBefore) << "WebKit was reached off the main thread";
}

// The process ids below this one whose name starts with name.
std::vector<pid_t> descendantsNamed(const std::string& name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const pid_t pid = std::stoi(pidText);
    names[pid] = stat.substr(open + 1, close - open - 1);
    // After ") " come the state and the parent's id.
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    children[parent].push_back(pid);
  }
  std::vector<pid_t> found, todo = {::getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (names[c].rfind(name, 0) == 0) found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

// The web process killed: the page comes back by itself, the book that was open is open again
// as stored, and the status bar says what happened, in the page's language; with no book
// open the library comes back.
TEST(PageLifeWindowTest, AKilledWebProcessBringsThePageBackWithItsBook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  LifeWindow w("shell-page-killed");
  ASSERT_TRUE(w.start()) << "the page never started";
  struct Round {
    const char* name;
    const char* book;  // opened before the kill, "" for none
    bool arabic;
    const char* status;
  };
  const std::vector<Round> rounds = {
      {"no book open", "", false, "The page stopped unexpectedly and was loaded again."},
      {"a book open", "s1", false,
       "The page stopped unexpectedly and was loaded again; your book is open again as it was last saved."},
      {"a book open, in Arabic", "s1", true, "توقفت الصفحة فجأة فأُعيد تحميلها، وكتابك مفتوح من جديد كما حُفظ آخر مرة."},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    if (*r.book && w.value("document.querySelector('[data-testid=book-view]').hidden") == "true") {
      ASSERT_TRUE(w.openBook(r.book));
    }
    if (r.arabic && w.value("document.documentElement.dir") != "\"rtl\"") {
      w.click("lang-toggle");
      ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl';"));
    }
    const std::vector<pid_t> web = descendantsNamed("WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process found below the studio";
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !w.app->bridge().ready(); }, 30s)) << "the end was not noticed";
    ASSERT_TRUE(MainQueue::runUntil([&] { return w.app->bridge().ready(); }, 60s)) << "the page did not come back";
    ASSERT_TRUE(w.pageUp());
    EXPECT_EQ(w.value("document.querySelector('[data-testid=status]').textContent"), Json(r.status).dump());
    EXPECT_EQ(w.value("document.documentElement.dir"), r.arabic ? "\"rtl\"" : "\"ltr\"");
    if (*r.book) {
      EXPECT_EQ(w.value("document.querySelector('[data-testid=book-view]').hidden"), "false");
      EXPECT_EQ(w.value("document.getElementById('book-title').textContent"), "\"Stormy harbour\"");
      EXPECT_TRUE(w.check("return !!document.querySelector('[data-testid=line-text-c1l1]');"));
    } else {
      EXPECT_EQ(w.value("document.querySelector('[data-testid=book-view]').hidden"), "true");
      EXPECT_EQ(w.value("!!document.querySelector('[data-testid=book-s1]')"), "true");
    }
    shootWindow(w.web, std::string("page-restored-") + (r.arabic ? "ar" : "en") + (*r.book ? "-book" : "") + ".png");
    // The page works: a book request answers and a language switch is drawn.
    EXPECT_NE(w.value("(await window.webkit.messageHandlers.ot.postMessage({op: 'bookList', args: '{}'}))"), "null");
  }
  // The message follows a later language switch.
  w.click("lang-toggle");
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'ltr';"));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=status]').textContent"), Json(rounds[1].status).dump());
}

// Kills the page's web process and waits until the page is back and has started.
bool killPage(LifeWindow& w) {
  const std::vector<pid_t> web = descendantsNamed("WebKitWebProces");
  if (web.empty()) return false;
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  return MainQueue::runUntil([&] { return !w.app->bridge().ready(); }, 30s) &&
         MainQueue::runUntil([&] { return w.app->bridge().ready(); }, 60s) && w.pageUp();
}

// Narration goes on in the studio while the page is away. Killed during a run, the page comes
// back with the book's run going on (Pause, not Resume, and no line waiting without its
// request); killed again while paused, it comes back paused, and Resume narrates the rest. Every
// line is spoken once, and the book stores every take, those the page before never stored too.
TEST(PageLifeWindowTest, ARunGoesOnThroughThePagesEnd) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  LifeWindow w("shell-page-run");
  constexpr int kChapters = 2, kLines = 150;
  Json chapters = Json::array();
  for (int c = 1; c <= kChapters; ++c) {
    Json lines = Json::array();
    for (int l = 1; l <= kLines; ++l)
      lines.push_back({{"id", "c" + std::to_string(c) + "l" + std::to_string(l)},
                       {"text", "Line " + std::to_string(l) + " of part " + std::to_string(c) + "."},
                       {"status", "new"}});
    chapters.push_back({{"id", "c" + std::to_string(c)}, {"title", "Part " + std::to_string(c)}, {"lines", lines}});
  }
  Store::saveBook("n1", Json{{"version", 1},
                             {"id", "n1"},
                             {"title", "Night run"},
                             {"author", ""},
                             {"sid", 0},
                             {"lang", "en"},
                             {"chapters", chapters}}
                            .dump());
  ASSERT_TRUE(w.start()) << "the page never started";
  // Every line the worker is given, however often.
  std::map<std::string, int> spoken;
  VoiceEngine& fast = VoiceEngine::fast();
  struct Counting {
    VoiceEngine& engine;
    VoiceEngine::EventFn before = engine.onEvent;
    ~Counting() { engine.onEvent = before; }
  } counting{fast};
  fast.onEvent = [&spoken, shown = counting.before](const Json& e) {
    if (jsonString(e, "event") == "voice" && jsonString(e, "state") == "start") ++spoken[jsonString(e, "id")];
    if (shown) shown(e);
  };
  const std::string lineStates = "[...document.querySelectorAll('#book-lines li.line')].map(li => li.dataset.status)";
  auto noneWaitsAlone = [&] { return w.value(lineStates + ".filter(s => s === 'new').length") == "0"; };
  auto shown = [&](const std::string& testid) {
    return w.value("!document.querySelector('[data-testid=" + testid + "]').hidden") == "true";
  };

  ASSERT_TRUE(w.openBook("n1"));
  w.click("narrate-book");
  ASSERT_TRUE(MainQueue::runUntil([&] { return spoken.size() >= 20; }, 120s));
  ASSERT_TRUE(killPage(w)) << "the page did not come back";
  ASSERT_GT(fast.pending(), 0) << "the run ended before the page came back";
  ASSERT_TRUE(
      w.check("return !document.querySelector('[data-testid=book-view]').hidden && "
              "!!document.querySelector('[data-testid=line-c1l1]');"));
  EXPECT_TRUE(shown("narrate-pause")) << "the run going on is not shown as running";
  EXPECT_FALSE(shown("narrate-resume"));
  EXPECT_TRUE(noneWaitsAlone()) << w.value(lineStates);
  shootWindow(w.web, "page-restored-running.png");

  // Paused, and the page ends again.
  w.click("narrate-pause");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
  ASSERT_TRUE(killPage(w)) << "the page did not come back";
  ASSERT_GT(fast.pending(), 0);
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-c1l1]');"));
  EXPECT_TRUE(shown("narrate-resume")) << "the paused run is not shown as paused";
  EXPECT_FALSE(shown("narrate-pause"));
  EXPECT_TRUE(noneWaitsAlone()) << w.value(lineStates);
  w.click("narrate-resume");
  ASSERT_TRUE(MainQueue::runUntil([&] { return fast.pending() == 0 && !fast.paused; }, 600s));
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-book]').hidden;", 60s));

  std::vector<std::string> twice;
  for (const auto& [id, n] : spoken)
    if (n != 1) twice.push_back(id + " ×" + std::to_string(n));
  EXPECT_TRUE(twice.empty()) << testing::PrintToString(twice);
  EXPECT_EQ(spoken.size(), size_t(kChapters * kLines));
  std::vector<std::string> notDone;
  ASSERT_TRUE(MainQueue::runUntil(
      [&] {
        notDone.clear();
        const std::optional<Json> doc = parseJson(Store::loadBook("n1").value_or("{}"));
        if (!doc || !doc->contains("chapters")) return false;
        for (const Json& c : (*doc)["chapters"])
          for (const Json& l : c["lines"])
            if (l.value("status", "") != "done") notDone.push_back(l.value("id", "") + " " + l.value("status", ""));
        return notDone.empty();
      },
      30s))
      << testing::PrintToString(notDone);
}

// The web process killed while a take plays: the playing stops with the page (no take left
// open behind it), and the page loaded again shows its player idle.
TEST(PageLifeWindowTest, PlaybackStopsWithThePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  LifeWindow w("shell-page-playing");
  ASSERT_TRUE(w.start()) << "the page never started";
  ASSERT_TRUE(w.openBook("s1"));
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=play-c1l1]');"));
  w.click("play-c1l1");
  ASSERT_TRUE(MainQueue::runUntil([] { return Playback::shared().state()["playing"] == true; }, 30s));
  for (pid_t pid : descendantsNamed("WebKitWebProces")) ::kill(pid, SIGKILL);
  ASSERT_TRUE(MainQueue::runUntil([&] { return !w.app->bridge().ready(); }, 30s)) << "the end was not noticed";
  ASSERT_TRUE(MainQueue::runUntil([&] { return w.app->bridge().ready(); }, 60s)) << "the page did not come back";
  ASSERT_TRUE(w.pageUp());
  const Json state = Playback::shared().state();
  EXPECT_EQ(state["playing"], false) << state.dump();
  EXPECT_FALSE(state.contains("ended")) << "a player is still open: " << state.dump();
  // The book is back, with nothing playing in its player bar.
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=play-c1l1]');"));
  MainQueue::runFor(1s);
  EXPECT_EQ(Playback::shared().state()["playing"], false);
  shootWindow(w.web, "page-restored-after-playing.png");
}

}  // namespace
}  // namespace ov::shell
