// The real window under a virtual display: the page loads from ov://app, talks over the
// bridge, receives events, and a screenshot of it is written.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "audio/audio_io.h"
#include "audio/studio.h"
#include "library/app_globals.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "neighbours.h"
#include "page_script.h"
#include "studio_app.h"
#include "ui_lang.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Distinct colours in a sample of the picture: a blank or single-colour window has one or two.
std::size_t coloursIn(const fs::path& png, int* width, int* height) {
  // Cairo hands back a surface even when the load fails, with the error in its status, so the
  // failed one is destroyed too. The caller's width and height are then left as they were.
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return 0;
  }
  *width = cairo_image_surface_get_width(s);
  *height = cairo_image_surface_get_height(s);
  // Rows are addressed by the stride, since cairo may pad a row beyond width * 4 bytes. A pixel is
  // read as one 32-bit value, so two colours count as different if any channel differs.
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::set<uint32_t> colours;
  // Every third pixel of every third row is enough: a 900 by 600 picture costs 300 * 200 = 60000
  // lookups instead of 540000.
  for (int y = 0; y < *height; y += 3)
    for (int x = 0; x < *width; x += 3) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
  cairo_surface_destroy(s);
  return colours.size();
}

// A fresh studio for each test, with its store, engines and settings under a temporary folder. The
// tests drive it by running scripts in its page and turning the main queue until the expected
// state shows.
class StudioWindowTest : public ::testing::Test {
 protected:
  // Declared before the app, so the folder outlives it on every path of destruction.
  TempDir dir{"shell-window"};
  // Set by the onTerminate callback below, so a quit shows up as a flag and the test process
  // carries on.
  bool ended = false;
  std::unique_ptr<StudioApp> app;

  void SetUp() override {
    // gtk_init_check returns false without a display, where gtk_init would end the process. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    // The store root and the environment are set before the app is built, so whatever it looks up
    // while starting already points into the temporary folder.
    neighbours::setStoreRoot(dir.path() / "store");
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    ::setenv("OV_TEST", "1", 1);  // the test ops: "testShot"
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [this] { ended = true; };
    app = std::make_unique<StudioApp>(std::move(options));
    app->start();
    // A test body starts after the page has reported ready over the bridge, so scripts and events
    // have a listening page from the first line.
    ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
  }
  // The app goes while the flag its callback writes to is still alive. This also runs after a
  // failed SetUp, where resetting an empty pointer does nothing.
  void TearDown() override { app.reset(); }
};

TEST_F(StudioWindowTest, PageLoadsTalksAndIsDrawn) {
  EXPECT_STREQ(webkit_web_view_get_uri(app->webView()), "ov://app/index.html");

  // The bridge takes an op name and its arguments as JSON text, not as an object, hence the quoted
  // '{}'.
  auto info = runScript(app->webView(),
                        "return await window.webkit.messageHandlers.ot.postMessage({op: 'appInfo', args: '{}'});");
  ASSERT_TRUE(info);
  // Two layers are undone: runScript gives the script's result as JSON, and that result is a
  // string which itself holds the reply's JSON. The outer parse yields the string, the inner one
  // the object.
  Json reply = Json::parse(Json::parse(*info).get<std::string>());
  EXPECT_EQ(reply["platform"], "linux");
  EXPECT_EQ(reply["version"], ov::kAppVersion);

  // No op and a number for args: the promise still resolves, with a reason in the reply, so the
  // page need not catch an exception.
  auto unknown = runScript(app->webView(), "return await window.webkit.messageHandlers.ot.postMessage({args: 1});");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Json::parse(Json::parse(*unknown).get<std::string>())["reason"], "badRequest") << *unknown;

  // An event after "ready", with a line separator inside, reaches the page's log.
  app->bridge().sendObj(Json{{"event", "importing"}, {"name", "a\u2028b.txt"}});
  // Sending an event doesn't wait for the page to draw it, so the log is polled. The count arrives
  // as JSON text, hence the comparison with "0"; a script that gives no result counts as not yet.
  MainQueue::runUntil(
      [&] {
        auto n = runScript(app->webView(),
                           "return document.querySelectorAll('[data-testid=event-log-entry]').length;");
        return n && *n != "0";
      },
      10s);
  auto logged = runScript(app->webView(),
                          "return document.querySelector('[data-testid=event-log-entry] span').textContent;");
  ASSERT_TRUE(logged);
  // The escape in the evaluated script gives the page the character itself.
  EXPECT_NE(logged->find("a\u2028b"), std::string::npos) << *logged;

  // The library view is what the user sees first.
  auto empty = runScript(app->webView(), "return !document.querySelector('[data-testid=library]').hidden;");
  // The optional is compared directly with the text, so a script that failed differs from "true"
  // and fails here as well.
  EXPECT_EQ(empty, "true");

  // An empty variable is treated like an unset one, and the picture then goes to the test's own
  // folder.
  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  fs::path shot = (artifacts && *artifacts ? fs::path(artifacts) : dir.path()) / "shell-window.png";
  std::error_code ec;
  fs::create_directories(shot.parent_path(), ec);
  // A picture left by an earlier run would otherwise pass the checks below even if no new one was
  // written. Nothing to remove is not an error.
  fs::remove(shot, ec);
  // Dumping the path as JSON makes it a quoted and escaped script literal, so spaces, quotes or
  // backslashes in it can't break the script.
  auto done = runScript(app->webView(), "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', "
                                        "args: JSON.stringify({path: " + Json(shot.string()).dump() + "})});");
  // Compared as text with both JSON layers in place: the result is the string {"ok":true} with its
  // inner quotes escaped.
  EXPECT_EQ(done, "\"{\\\"ok\\\":true}\"");
  int w = 0, h = 0;
  EXPECT_GT(coloursIn(shot, &w, &h), 20u) << shot;
  EXPECT_GT(w, 400);
  EXPECT_GT(h, 400);
}

// The page's Latin and Arabic faces are the font files the studio ships, served by the
// "ov" scheme.
TEST_F(StudioWindowTest, PageFacesLoadFromTheStudioFonts) {
  // Browsers load a face when text first needs it, so load() is called on each to force it. One
  // failed load rejects the whole script. Quotes are stripped from the family names and the list
  // is sorted, so the text compared doesn't depend on order.
  auto faces = runScript(app->webView(),
                         "const faces = [...document.fonts].filter(f => f.family.includes('OV '));"
                         "await Promise.all(faces.map(f => f.load()));"
                         "return faces.map(f => f.family.replace(/[\"']/g, '') + ' ' + f.status).sort();");
  ASSERT_TRUE(faces);
  EXPECT_EQ(*faces, "[\"OV Arabic loaded\",\"OV Arabic loaded\",\"OV Sans loaded\",\"OV Sans loaded\"]");
}

TEST_F(StudioWindowTest, ArabicTurnsThePageAndTheWindowRightToLeft) {
  // The click starts in the page, as a user's would, and the studio's own language is then waited
  // for, which shows the choice crossed the bridge.
  runScript(app->webView(), "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  ASSERT_TRUE(MainQueue::runUntil([&] { return uiLang() == "ar"; }, 10s));
  MainQueue::runUntil(
      [&] { return runScript(app->webView(), "return document.documentElement.dir;") == "\"rtl\""; }, 10s);
  // Read once more after the wait, so a timeout is reported with the direction the page really
  // had.
  EXPECT_EQ(runScript(app->webView(), "return document.documentElement.dir;"), "\"rtl\"");
  EXPECT_STRNE(gtk_window_get_title(app->window()), "Orvane Audiobook Studio");
  auto stored = runScript(app->webView(),
                          "return await window.webkit.messageHandlers.ot.postMessage({op: 'prefsGet'});");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(Json::parse(*stored).get<std::string>())["lang"], "ar");

  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  fs::path shot = (artifacts && *artifacts ? fs::path(artifacts) : dir.path()) / "shell-window-ar.png";
  std::error_code ec;
  fs::create_directories(shot.parent_path(), ec);
  bool shotDone = false;
  // The snapshot finishes later through its callback, so the file is not read until the flag is
  // set.
  app->snapshot(shot.string(), [&] { shotDone = true; });
  ASSERT_TRUE(MainQueue::runUntil([&] { return shotDone; }, 30s));
  int w = 0, h = 0;
  EXPECT_GT(coloursIn(shot, &w, &h), 20u) << shot;
  // The language is shared by the whole process and would carry over into the tests that run after
  // this one.
  setUiLang("en");
}

TEST_F(StudioWindowTest, LibraryFilesReachThePageWithRanges) {
  fs::path take = dir.path() / "store" / "Books" / "b1" / "audio" / "l1.wav";
  fs::create_directories(take.parent_path());
  // Each byte is its own offset as a digit, so a range reply shows exactly which bytes were
  // served.
  atomicWrite(take, "0123456789");
  // The path is absolute and brings its own leading slash, which makes "file" the host and the
  // rest the path.
  const std::string url = "ov://file" + take.string();
  auto whole = runScript(app->webView(), "const r = await fetch(" + Json(url).dump() +
                                             "); return [r.status, r.headers.get('Content-Type'), await r.text()];");
  // The content is not a real WAV, so the type must come from the file's name.
  EXPECT_EQ(whole, R"([200,"audio/wav","0123456789"])");
  auto part = runScript(app->webView(), "const r = await fetch(" + Json(url).dump() +
                                            ", {headers: {Range: 'bytes=2-5'}}); return [r.status, await r.text()];");
  // A byte range includes both ends: 2-5 is four bytes, "2345", and the status turns from 200 to
  // 206.
  EXPECT_EQ(part, R"([206,"2345"])");
  // A path outside the store must make fetch itself reject. An error status would still resolve
  // the promise and return 'served'.
  auto refused = runScript(app->webView(),
                           "try { await fetch('ov://file/etc/hosts'); return 'served'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(refused, R"("refused")");

  // A file beyond what is read at once is streamed to the page whole.
  const fs::path big = take.parent_path() / "big.wav";
  // 20 MiB and 3 bytes, 20971523 in all, so the length is no multiple of a round block size and a
  // lost remainder would show.
  const std::uintmax_t size = (std::uintmax_t(20) << 20) + 3;
  atomicWrite(big, "HEAD");
  // Growing the file fills it with zeros, so its two ends are the only parts that need writing.
  fs::resize_file(big, size);
  {
    // Opened for reading as well as writing, because writing alone would empty the file first. The
    // block closes the stream, and so flushes it, before the page fetches.
    std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
    // Four bytes from offset 20971519 end exactly at the last byte, so the size stays as it was.
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "TAIL";
  }
  auto streamed = runScript(app->webView(),
                            "const r = await fetch(" + Json("ov://file" + big.string()).dump() +
                                "); const b = new Uint8Array(await r.arrayBuffer()); const d = new TextDecoder();"
                                " return [r.status, b.length, d.decode(b.slice(0, 4)), d.decode(b.slice(-4))];");
  EXPECT_EQ(streamed, "[200," + std::to_string(size) + R"(,"HEAD","TAIL"])");
}

// A book's cover loads as an image; a 40 GB sparse cover and a FIFO beside it fail or come in
// part without ending or freezing the studio, and the next cover still loads.
TEST_F(StudioWindowTest, CoversLoadAndHostileOnesNeitherCrashNorFreeze) {
  const fs::path book = dir.path() / "store" / "Books" / "b1";
  fs::create_directories(book);
  // Four pixels wide, the number the page later reports as naturalWidth, which proves the picture
  // was decoded and not merely delivered.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 3);
  ASSERT_EQ(cairo_surface_write_to_png(s, (book / "cover.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  atomicWrite(book / "cover.jpg", "");
  // Truncating to a greater length makes a sparse file that takes almost no disk. The shift is
  // done in off_t because 40 << 30 overflows a 32-bit int.
  ASSERT_EQ(::truncate((book / "cover.jpg").c_str(), off_t{40} << 30), 0);
  // Opening a FIFO for reading normally blocks until someone writes. Nobody does here, so a plain
  // open would hang.
  ASSERT_EQ(::mkfifo((book / "pipe.jpg").c_str(), 0600), 0);
  // Success and failure both settle the promise, so a broken image gives an answer instead of
  // leaving the script waiting.
  auto image = [&](const fs::path& p) {
    return runScript(app->webView(), "return await new Promise(done => { const i = new Image(); "
                                     "i.onload = () => done('loaded ' + i.naturalWidth); i.onerror = () => done('failed'); "
                                     "i.src = " + Json("ov://file" + p.string()).dump() + "; });");
  };
  EXPECT_EQ(image(book / "cover.png"), R"("loaded 4")");
  EXPECT_EQ(image(book / "cover.jpg"), R"("failed")");
  EXPECT_EQ(image(book / "pipe.jpg"), R"("failed")");
  auto huge = runScript(app->webView(), "const r = await fetch(" + Json("ov://file" + (book / "cover.jpg").string()).dump() +
                                            "); return [r.status, (await r.arrayBuffer()).byteLength];");
  // Asked for without a range, the huge file is answered as partial content holding its first 16
  // MiB, 16 * 1048576 = 16777216 bytes.
  EXPECT_EQ(huge, "[206,16777216]");
  EXPECT_EQ(image(book / "cover.png"), R"("loaded 4")");
}

TEST_F(StudioWindowTest, MenuShortcutsReachThePageAndThemesApply) {
  // The menu's own events, whatever else the studio tells the page meanwhile.
  runScript(app->webView(),
            "const o = OTB.event; window.seen = []; "
            "OTB.event = (e) => { if (e.event === 'menu') window.seen.push(e.action); o(e); }; return 1;");
  struct Key {
    guint key;
    GdkModifierType mods;
  };
  // Ctrl+S and Ctrl+Alt+S differ by one modifier and must give different actions, saveProject and
  // packageProject. The cast is needed because combining two flags of a C enum gives an int in
  // C++.
  for (Key k : {Key{GDK_KEY_n, GDK_CONTROL_MASK}, Key{GDK_KEY_s, GDK_CONTROL_MASK},
                Key{GDK_KEY_s, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)}, Key{GDK_KEY_e, GDK_CONTROL_MASK},
                Key{GDK_KEY_p, GDK_CONTROL_MASK}, Key{GDK_KEY_o, GDK_CONTROL_MASK}})
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(app->window()), k.key, k.mods)) << k.key;
  // The actions reach the page after the key call has returned, so the queue gets time to deliver
  // them before the list is read.
  MainQueue::runFor(300ms);
  EXPECT_EQ(runScript(app->webView(), "return window.seen;"),
            R"(["new","saveProject","packageProject","export","play","openProject"])");

  // Asks GTK's own settings object, so the checks see the theme the widgets use and not just the
  // stored preference.
  auto dark = [] {
    gboolean on = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &on, nullptr);
    return on == TRUE;
  };
  // Taken before any theme is set, as the value that an unknown name must bring back.
  const bool system = dark();
  // The name is placed between single quotes in the script, so it must not contain one. Awaiting
  // the reply lets the next line check the result without polling.
  auto setTheme = [&](const char* theme) {
    runScript(app->webView(), std::string("return await window.webkit.messageHandlers.ot.postMessage({op: "
                                          "'prefsSet', args: JSON.stringify({theme: '") + theme + "'})});");
  };
  setTheme("dark");
  EXPECT_TRUE(dark());
  setTheme("light");
  EXPECT_FALSE(dark());
  setTheme("Dark");  // not a known name: the system's choice
  EXPECT_EQ(dark(), system);
}

// Not on the fixture, because the saved frame has to be in the settings file before the app
// starts, and two apps are needed, one for each case.
TEST(StudioWindowFrame, SavedFrameIsRestoredAndFirstLaunchFitsTheScreen) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir("shell-frame");
  neighbours::setStoreRoot(dir.path() / "store");
  for (bool saved : {false, true}) {
    fs::path settings = dir.path() / (saved ? "saved.json" : "first.json");
    if (saved) SettingsFile(settings).setValue("window.main", Json{{"x", 40}, {"y", 30}, {"w", 900}, {"h", 4000}});
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = settings;
    options.onTerminate = [] {};
    StudioApp app(std::move(options));
    app.start();
    MainQueue::runFor(300ms);
    GdkRectangle area;
    // The work area leaves out panels and docks, so it can be smaller than the monitor.
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    int w = 0, h = 0;
    gtk_window_get_size(app.window(), &w, &h);
    if (saved) {
      EXPECT_EQ(w, 900);
      EXPECT_EQ(h, area.height);  // taller than the screen: shrunk to it
    } else {
      // The size is 92% of the work area up to a cap, with the fraction cut off: a width of 1280
      // gives 1177, while 1920 would give 1766 and is held to 1320.
      EXPECT_EQ(w, static_cast<int>(std::min(0.92 * area.width, 1320.0)));
      EXPECT_EQ(h, static_cast<int>(std::min(0.92 * area.height, 860.0)));
    }
  }
}

TEST_F(StudioWindowTest, NavigationStaysOnThePage) {
  runScript(app->webView(), "location.href = 'ov://file/etc/hosts'; return 1;");
  // Setting location.href only starts a navigation and the script returns at once. The wait gives
  // a wrong one time to happen before the address is checked.
  MainQueue::runFor(500ms);
  runScript(app->webView(), "location.href = 'https://example.org/'; return 1;");
  MainQueue::runFor(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(app->webView()), "ov://app/index.html");
  // The address alone could survive a page that was torn down, so the page's own script is checked
  // to be still there.
  EXPECT_EQ(runScript(app->webView(), "return typeof window.OVApp.closeBook;"), "\"function\"");
}

TEST_F(StudioWindowTest, QuitWaitsForThePageToCloseItsBook) {
  // Stands in for the page's close: after 300 ms it reports the book closed and only then
  // resolves, so the studio hears of the closing before the answer.
  runScript(app->webView(),
            "window.OVApp.closeBook = () => new Promise((ok) => setTimeout(async () => {"
            "  await window.webkit.messageHandlers.ot.postMessage({op: 'bookOpen', args: '{\"open\":false}'});"
            "  ok(); }, 300)); return 1;");
  runScript(app->webView(),
            "return await window.webkit.messageHandlers.ot.postMessage({op: 'bookOpen', args: '{\"open\":true}'});");
  ASSERT_TRUE(app->closeQuit().bookOpen());
  auto start = std::chrono::steady_clock::now();
  app->requestQuit();
  EXPECT_FALSE(ended);  // the page is asked first
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended; }, 10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2900ms);  // the page's answer ended it, not the 3 s limit
  EXPECT_FALSE(app->closeQuit().bookOpen());
  // The window's place is kept for the next start.
  auto frame = SettingsFile(dir.path() / "config" / "settings.json").value("window.main");
  ASSERT_TRUE(frame);
  EXPECT_GT((*frame)["w"].get<double>(), 400);
}

// With no book open the page is asked too: the takes of a closed book may still wait for
// their store.
TEST_F(StudioWindowTest, QuitWithNoBookOpenWaitsForThePageStores) {
  runScript(app->webView(),
            "window.OVApp.closeBook = () => new Promise((ok) => setTimeout(() => { window.storesLanded = true; ok(); "
            "}, 300)); return 1;");
  ASSERT_FALSE(app->closeQuit().bookOpen());
  auto start = std::chrono::steady_clock::now();
  app->requestQuit();
  EXPECT_FALSE(ended);  // the page is asked first
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended; }, 10s));
  auto took = std::chrono::steady_clock::now() - start;
  // Slightly under the page's 300 ms, to leave room for timer rounding.
  EXPECT_GE(took, 250ms);   // the page's stores were waited for
  EXPECT_LT(took, 2900ms);  // and its answer ended it, not the 3 s limit
}

TEST_F(StudioWindowTest, QuitEndsAfterThreeSecondsWhenThePageNeverAnswers) {
  // The resolver is kept reachable: WebKit ends a call whose promise can never settle once
  // the collector finds it unreachable, which is not the page hanging.
  runScript(app->webView(),
            "window.OVApp.closeBook = () => new Promise((resolve) => { window.neverCalled = resolve; }); return 1;");
  runScript(app->webView(),
            "return await window.webkit.messageHandlers.ot.postMessage({op: 'bookOpen', args: '{\"open\":true}'});");
  auto start = std::chrono::steady_clock::now();
  app->requestQuit();
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended; }, 10s));
  // The lower bound sits just under the 3 s limit for the same reason, and the 10 s wait above is
  // long enough for the limit itself to end the quit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

// The message dialogs open now (the question asked before quitting during an export).
std::vector<GtkWidget*> openQuestions() {
  std::vector<GtkWidget*> out;
  // The list belongs to the caller but the widgets in it don't, so just the list is freed.
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) out.push_back(GTK_WIDGET(w->data));
  g_list_free(all);
  return out;
}

bool holdsTemporary(const fs::path& folder) {
  // rfind from position 0 is a starts-with test: ".Book.mp3.tmp-1" matches, the finished
  // "Book.mp3" does not. The folder must exist, or the iterator throws.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".Book.mp3.tmp-", 0) == 0) return true;
  return false;
}

// Quit while an export writes asks first; keeping on changes nothing, quitting stops the
// export and leaves no hidden temporary in the user's folder (nor a half book).
TEST_F(StudioWindowTest, QuitDuringAnExportAsksAndLeavesNothingBehind) {
  const fs::path take = dir.path() / "take.wav", out = dir.path() / "out";
  fs::create_directories(out);
  // 30 seconds at 24000 samples a second. Sixty chapters of it make half an hour of audio, enough
  // to keep the export busy while the questions are asked and answered.
  Samples tone(24000 * 30);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  AudioIO::writeWAV(tone, 24000, take, 16);
  Json job{{"format", "mp3"}, {"chapters", Json::array()}};
  for (int c = 0; c < 60; ++c) job["chapters"].push_back({{"title", "C"}, {"items", {{{"path", take.string()}}}}});
  Studio::shared().exportBook(job, out / "Book.mp3");
  // The export runs beside the test, and its hidden temporary shows that writing has begun.
  // Quitting earlier would leave nothing to clean up.
  ASSERT_TRUE(MainQueue::runUntil([&] { return holdsTemporary(out); }, 60s)) << "the export never began its file";

  app->requestQuit();
  ASSERT_TRUE(MainQueue::runUntil([&] { return openQuestions().size() == 1; }, 5s)) << "no question asked";
  app->requestQuit();  // pressed again while asked: still one question
  MainQueue::runFor(100ms);
  ASSERT_EQ(openQuestions().size(), 1u);
  // Sends the same response as a press of the dialog's button, so no pointer or focus is needed.
  gtk_dialog_response(GTK_DIALOG(openQuestions()[0]), GTK_RESPONSE_CANCEL);
  MainQueue::runFor(200ms);
  EXPECT_FALSE(ended) << "keeping on exporting does not quit";
  EXPECT_TRUE(Studio::shared().isExporting());

  app->requestQuit();
  ASSERT_TRUE(MainQueue::runUntil([&] { return openQuestions().size() == 1; }, 5s));
  gtk_dialog_response(GTK_DIALOG(openQuestions()[0]), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended; }, 10s));
  EXPECT_FALSE(holdsTemporary(out)) << "removed at the quit, before the process ends";
  // The shared Studio outlives this test's app, so its export is waited for. The folder is then
  // checked again, in case the stopping export put a file back after the quit.
  ASSERT_TRUE(MainQueue::runUntil([] { return !Studio::shared().isExporting(); }, 60s));
  EXPECT_FALSE(holdsTemporary(out));
  EXPECT_FALSE(fs::exists(out / "Book.mp3"));
}

}  // namespace
}  // namespace ov::shell
