#pragma once
// The studio in a real window over a scratch library holding one narrated book of two
// chapters (takes of one second each), with panels that answer as a test sets them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/playback.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell::test {

namespace fs = std::filesystem;

// Open panels answer `pick`, the folder panel `folder`, the save panel `saveTo` (none cancels).
struct AnsweringPanels : Panels {
  std::vector<fs::path> pick;
  std::optional<fs::path> folder;
  std::optional<fs::path> saveTo;
  std::string proposed;
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    MainQueue::post([done, files = pick] { done(files); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done, to = folder] { done(to); });
  }
  void saveFile(const std::string&, const std::string& name, const std::string&, File done) override {
    proposed = name;
    MainQueue::post([done, to = saveTo] { done(to); });
  }
};

// Book "b1": chapter "One" with c1l1 "First line. Second part." and c1l2 "Third.", chapter
// "Two" with c2l1 "Fourth."; all narrated, with takes of kTakeSeconds each.
inline constexpr int kTakeSeconds = 6;
inline constexpr const char* kBook = R"({"version":1,"id":"b1","title":"Rainy night","author":"Ann","sid":0,"lang":"en",
  "chapters":[{"id":"c1","title":"One","lines":[{"id":"c1l1","text":"First line. Second part.","status":"done"},
                                                {"id":"c1l2","text":"Third.","status":"done"}]},
              {"id":"c2","title":"Two","lines":[{"id":"c2l1","text":"Fourth.","status":"done"}]}]})";

class BookWindow {
 public:
  TempDir dir;
  AnsweringPanels* panels = nullptr;
  std::unique_ptr<StudioApp> app;
  WebKitWebView* web = nullptr;

  explicit BookWindow(const std::string& purpose) : dir(purpose) {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Playback::setSinkForTesting("fakesink sync=true");
    Store::setTest(dir.path() / "store");
    Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    ::setenv("OV_TEST", "1", 1);
    resetEnginesForTesting();
    double hz = 220;
    for (const char* line : {"c1l1", "c1l2", "c2l1"}) {
      Samples s(24000 * kTakeSeconds);
      for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(2 * std::numbers::pi * hz * double(i) / 24000));
      AudioIO::writeWAV(s, 24000, Store::bookDir("b1") / "audio" / (std::string(line) + ".wav"), 16);
      hz += 110;
    }
    Store::saveBook("b1", kBook);
  }
  ~BookWindow() {
    if (app) Playback::shared().stop();
    app.reset();
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    Playback::setSinkForTesting("");
    Busy::setPlatformForTesting({});
  }

  // Opens the window; true once the page is ready.
  bool start() {
    auto answering = std::make_unique<AnsweringPanels>();
    panels = answering.get();
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [] {};
    app = std::make_unique<StudioApp>(std::move(options));
    app->setPanels(std::move(answering));
    app->start();
    if (!MainQueue::runUntil([&] { return app->bridge().ready(); }, std::chrono::seconds(60))) return false;
    web = app->webView();
    return true;
  }

  // Starts the window and opens book b1 in it.
  bool openBook() {
    if (!start()) return false;
    if (!check("return !!document.querySelector('[data-testid=book-b1]');")) return false;
    js("document.querySelector('[data-testid=book-b1]').click();");
    return check("return !document.querySelector('[data-testid=book-view]').hidden && "
                 "!!document.querySelector('[data-testid=line-text-c1l1]');");
  }

  // Runs a script body (a `return` gives a value) and answers its JSON, "" when none.
  std::string js(const std::string& body) { return runScript(web, body + "\nreturn null;").value_or(""); }
  std::string value(const std::string& expression) { return js("return " + expression + ";"); }
  std::string text(const std::string& testid) {
    return value("document.querySelector('[data-testid=\"" + testid + "\"]').textContent");
  }

  // Waits until the script answers true.
  bool check(const std::string& script, std::chrono::seconds within = std::chrono::seconds(60)) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, within);
  }

  // A control's new value, as a person's change of it.
  void change(const std::string& testid, const std::string& v) {
    js("const el = document.querySelector('[data-testid=\"" + testid + "\"]'); el.value = " + Json(v).dump() +
       "; el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));");
  }
  void click(const std::string& testid) { js("document.querySelector('[data-testid=\"" + testid + "\"]').click();"); }
  // A key pressed while nothing that takes text has the focus.
  void key(const std::string& name, bool ctrl = false, bool shift = false) {
    js("document.activeElement?.blur(); document.body.dispatchEvent(new KeyboardEvent('keydown', {key: " +
       Json(name).dump() + ", ctrlKey: " + (ctrl ? "true" : "false") + ", shiftKey: " + (shift ? "true" : "false") +
       ", bubbles: true, cancelable: true}));");
  }

  // From now on the page's requests to the studio are kept in window.__asked; "reveal" is
  // answered by the page itself, so no file manager opens. With `narrateNothing`, so is "synth":
  // the lines the page asks for wait, and the test sends the voice events of those requests.
  void recordRequests(bool narrateNothing = false) {
    js(std::string(R"(const h = window.webkit.messageHandlers.ot;
          const post = h.postMessage.bind(h);
          const answered = new Set(['reveal')") +
       (narrateNothing ? ", 'synth'" : "") + R"(]);
          window.__asked = [];
          h.postMessage = (m) => {
            window.__asked.push(m);
            return answered.has(m.op) ? Promise.resolve('{"ok":true}') : post(m);
          };)");
  }
  // The arguments of the page's requests of one op so far, as a JSON list.
  Json asked(const std::string& op) {
    auto list = parseJson(value("window.__asked.filter(m => m.op === " + Json(op).dump() + ").map(m => JSON.parse(m.args))"));
    return list ? *list : Json::array();
  }

  // The stored book document.
  Json stored(const std::string& id = "b1") {
    auto doc = parseJson(Store::loadBook(id).value_or("{}"));
    return doc ? *doc : Json::object();
  }
  // Waits until the stored book answers true.
  bool storedWhen(const std::function<bool(const Json&)>& test) {
    return MainQueue::runUntil([&] { return test(stored()); }, std::chrono::seconds(20));
  }

  // A picture of the window in the test artifacts folder, when there is one.
  void shot(const std::string& name) { shootWindow(web, name); }

  // Switches the page's language with its button and waits for the new direction.
  bool toggleLanguage(bool toArabic) {
    click("lang-toggle");
    return check(std::string("return document.documentElement.dir === '") + (toArabic ? "rtl" : "ltr") + "';");
  }
};

// "id:text:status" of each line of a stored chapter.
inline std::vector<std::string> linesOf(const Json& doc, size_t chapter) {
  std::vector<std::string> out;
  if (!doc.contains("chapters") || doc["chapters"].size() <= chapter) return out;
  for (const Json& l : doc["chapters"][chapter]["lines"])
    out.push_back(l.value("id", "") + ":" + l.value("text", "") + ":" + l.value("status", ""));
  return out;
}

#ifdef OV_FAST_PACKS
// The tiny voice pack the build makes, placed in the engines folder under `home` as a person
// installs one, with the workers as staged.
inline void placeTinyVoicePack(const fs::path& home) {
  const fs::path pack = home / "engines" / "voice-fast";
  fs::create_directories(pack);
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
    fs::create_symlink(entry.path(), pack / entry.path().filename());
  std::ofstream(pack / ".ok") << "";
  Install::setPrefix(fs::path(OV_STAGE_DIR));
}
#endif

// A plain picture file for a cover.
inline fs::path writePicture(const fs::path& path) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
  gdk_pixbuf_fill(p, 0x3366ccff);
  fs::create_directories(path.parent_path());
  gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return path;
}

}  // namespace ov::shell::test
