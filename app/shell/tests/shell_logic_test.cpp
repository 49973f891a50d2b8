// Command-line modes, window fitting, the close and quit handshake, preview clean-up and the
// page's right-click menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "close_quit.h"
#include "context_menu.h"
#include "launch_mode.h"
#include "page_recovery.h"
#include "platform/files.h"
#include "shot_mode.h"
#include "stale_previews.h"
#include "window_fit.h"

namespace ov::shell {
namespace {

TEST(LaunchModeTest, SwitchOrderAndMissingArguments) {
  using M = LaunchMode;
  struct Case {
    std::vector<std::string> argv;
    M mode;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{"app"}, M::Normal, {}},
      {{"app", "--shot", "a.png", "--selftest"}, M::SelfTest, {}},
      {{"app", "--backdrops", "out", "--import-dump", "x.pdf"}, M::ImportDump, {"x.pdf"}},
      {{"app", "--import-dump"}, M::Normal, {}},
      {{"app", "--import-dump", "--backdrops", "out"}, M::ImportDump, {"--backdrops"}},
      {{"app", "--backdrops", "out", "dusk", "extra"}, M::Backdrops, {"out", "dusk"}},
      {{"app", "--backdrops"}, M::Normal, {}},
      {{"app", "--shot", "shot.png", "ar"}, M::Shot, {"shot.png", "ar"}},
      {{"app", "--shot", "s.png", "ar", "dark", "x"}, M::Shot, {"s.png", "ar", "dark"}},
      {{"app", "--shot"}, M::Normal, {}},
      {{"app", "--SHOT", "a.png"}, M::Normal, {}},
      {{"--selftest"}, M::SelfTest, {}},  // the program path is compared too
      {{"app", "--help"}, M::Help, {}},
      {{"app", "--help", "--selftest"}, M::SelfTest, {}},
  };
  for (const Case& c : cases) {
    Launch l = chooseLaunch(c.argv);
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(l.mode, c.mode) << joined;
    EXPECT_EQ(l.args, c.args) << joined;
  }
}

TEST(WindowFitTest, FirstLaunchAndSavedFrames) {
  struct Case {
    Rect visible;
    std::optional<Rect> current;
    Rect want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1440, 900}, std::nullopt, {60, 36, 1320, 828}},
      {{0, 0, 1024, 700}, std::nullopt, {40.96, 28, 942.08, 644}},
      {{100, 50, 1440, 900}, std::nullopt, {160, 86, 1320, 828}},
      {{0, 0, 1440, 900}, Rect{10, 20, 2000, 1200}, {0, 0, 1440, 900}},   // shrunk to the area
      {{0, 0, 1440, 900}, Rect{1000, 700, 800, 600}, {640, 300, 800, 600}},  // moved inside
      {{0, 0, 1440, 900}, Rect{-50, -10, 800, 600}, {0, 0, 800, 600}},
      {{0, 0, 1440, 900}, Rect{100, 100, 800, 600}, {100, 100, 800, 600}},
  };
  for (const Case& c : cases) {
    Rect got = fitToScreen(c.visible, c.current);
    EXPECT_NEAR(got.x, c.want.x, 1e-9);
    EXPECT_NEAR(got.y, c.want.y, 1e-9);
    EXPECT_NEAR(got.w, c.want.w, 1e-9);
    EXPECT_NEAR(got.h, c.want.h, 1e-9);
  }
}

// A handshake with a hand-driven page and timer.
struct Handshake {
  std::vector<std::function<void()>> quitScripts;  // completions the page has not given yet
  std::vector<std::pair<double, std::function<void()>>> timers;
  int terminations = 0;
  bool exporting = false;
  std::vector<std::function<void(bool)>> questions;  // export questions not yet answered
  std::shared_ptr<CloseQuit> cq =
      CloseQuit::create({[this](std::function<void()> done) { quitScripts.push_back(std::move(done)); },
                         [this](double s, std::function<void()> fn) { timers.emplace_back(s, std::move(fn)); },
                         [this] { ++terminations; }, [this] { return exporting; },
                         [this](std::function<void(bool)> answer) { questions.push_back(std::move(answer)); }});
};

// While an export runs, a quit or close asks first, once however often it is pressed; the
// answer "keep exporting" changes nothing, "quit" goes on with the quit.
TEST(CloseQuitTest, QuitDuringAnExportAsksFirst) {
  Handshake h;
  int proceeded = 0;
  auto proceed = [&] { ++proceeded; };
  EXPECT_TRUE(h.cq->exportAllowsQuit(proceed)) << "nothing to ask without an export";
  EXPECT_TRUE(h.questions.empty());

  h.exporting = true;
  EXPECT_FALSE(h.cq->exportAllowsQuit(proceed));
  EXPECT_FALSE(h.cq->exportAllowsQuit(proceed));
  ASSERT_EQ(h.questions.size(), 1u);
  h.questions[0](false);
  EXPECT_EQ(proceeded, 0);
  EXPECT_EQ(h.terminations, 0);

  EXPECT_FALSE(h.cq->exportAllowsQuit(proceed));
  ASSERT_EQ(h.questions.size(), 2u);
  h.questions[1](true);
  EXPECT_EQ(proceeded, 1);
  EXPECT_TRUE(h.cq->exportAllowsQuit(proceed)) << "the quit chosen is not asked again";
  EXPECT_EQ(h.questions.size(), 2u);

  // An answer that comes after the handshake is gone does nothing.
  Handshake late;
  late.exporting = true;
  late.cq->exportAllowsQuit(proceed);
  auto answer = late.questions[0];
  late.cq.reset();
  answer(true);
  EXPECT_EQ(proceeded, 1);
}

// With no ready page there is nobody to ask; a ready page is asked with or without an open
// book, as the takes of closed books may still wait for their store.
TEST(CloseQuitTest, QuitAtOnceOnlyWithoutAReadyPage) {
  Handshake h;
  h.cq->setBookOpen(true);
  EXPECT_TRUE(h.cq->shouldTerminate(false, true));  // page not ready
  EXPECT_TRUE(h.cq->shouldTerminate(true, false));  // no web view
  EXPECT_TRUE(h.quitScripts.empty());
  h.cq->setBookOpen(false);
  EXPECT_FALSE(h.cq->shouldTerminate(true, true));  // no book: its stores are waited for
  EXPECT_EQ(h.quitScripts.size(), 1u);
  EXPECT_EQ(h.terminations, 0);
}

TEST(CloseQuitTest, PageAnswerAndTimerRaceForOneTermination) {
  for (int i = 0; i < 4; ++i) {
    const bool pageFirst = i % 2 == 0;
    Handshake h;
    h.cq->setBookOpen(i < 2);  // with a book open, and with none
    EXPECT_FALSE(h.cq->shouldTerminate(true, true));
    ASSERT_EQ(h.quitScripts.size(), 1u);
    ASSERT_EQ(h.timers.size(), 1u);
    EXPECT_EQ(h.timers[0].first, 3.0);
    EXPECT_EQ(h.terminations, 0);
    if (pageFirst) {
      h.quitScripts[0]();
      h.timers[0].second();
    } else {
      h.timers[0].second();  // a page that never settles
      h.quitScripts[0]();
    }
    EXPECT_EQ(h.terminations, 1);
    EXPECT_TRUE(h.cq->quitReplied());
  }
}

TEST(CloseQuitTest, CallbacksAfterTheHandshakeIsGoneDoNothing) {
  Handshake h;
  h.cq->setBookOpen(true);
  h.cq->shouldTerminate(true, true);
  auto timer = h.timers[0].second;
  h.cq.reset();
  timer();
  EXPECT_EQ(h.terminations, 0);
}

// The page's process ending: the page comes back with the open book, once; a page that keeps
// ending before it starts reopens no book and is given up after a few tries.
TEST(PageRecoveryTest, ReloadsReopensOnceAndGivesUpOnAPageThatCannotStart) {
  struct Step {
    char what;         // 'e': the process ended (book open: arg); 'r': the page said "ready"
    std::string arg;
    Json expect;       // 'e': whether to load again; 'r': what "ready" is told (null: nothing)
  };
  using S = std::vector<Step>;
  const auto told = [](const char* reason, const char* book) { return Json{{"reason", reason}, {"book", book}}; };
  const std::vector<std::pair<const char*, S>> cases = {
      {"a normal start is told nothing", {{'r', "", nullptr}, {'r', "", nullptr}}},
      {"crash with a book, then ready",
       {{'r', "", nullptr}, {'e', "b1", true}, {'r', "", told("crashed", "b1")}, {'r', "", nullptr}}},
      {"crash with no book", {{'e', "", true}, {'r', "", told("crashed", "")}}},
      {"ended again before ready: no book the second time",
       {{'e', "b1", true}, {'e', "b1", true}, {'r', "", told("crashed", "")}}},
      {"given up after the limit, counted again after a ready",
       {{'e', "b1", true}, {'e', "", true}, {'e', "", true}, {'e', "", false}, {'r', "", told("crashed", "")},
        {'e', "b2", true}, {'r', "", told("crashed", "b2")}}},
  };
  for (const auto& [name, steps] : cases) {
    PageRecovery recovery;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      if (step.what == 'e') {
        EXPECT_EQ(Json(recovery.ended("crashed", step.arg)), step.expect) << name << ", step " << i;
      } else {
        EXPECT_EQ(recovery.ready().value_or(Json()), step.expect) << name << ", step " << i;
      }
    }
  }
  PageRecovery memory;
  memory.ended("memory", "b1");
  EXPECT_EQ(memory.ready(), told("memory", "b1"));
}

TEST(StalePreviewsTest, OnlyOldListenWavFilesGo) {
  TempDir dir("shell-previews");
  auto touch = [&](const char* name, std::filesystem::file_time_type when) {
    atomicWrite(dir.path() / name, "x");
    std::filesystem::last_write_time(dir.path() / name, when);
  };
  auto launch = std::filesystem::file_time_type::clock::now();
  auto before = launch - std::chrono::hours(1);
  touch("listen-x.wav", before);
  touch("listen-x.WAV", before);
  touch("listen-x.m4a", before);
  touch("listen-new.wav", launch + std::chrono::seconds(5));
  touch("other.wav", before);
  std::filesystem::create_directory(dir.path() / "listen-dir.wav");
  EXPECT_EQ(removeStalePreviews(dir.path(), launch), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "listen-x.wav"));
  for (const char* kept : {"listen-x.WAV", "listen-x.m4a", "listen-new.wav", "other.wav"})
    EXPECT_TRUE(std::filesystem::exists(dir.path() / kept)) << kept;
  EXPECT_EQ(removeStalePreviews(dir.path() / "missing", launch), 0);
}

// The right-click menus WebKit offers, trimmed: editing items in a text field, the inspector's
// item where it is switched on, never navigation; no separator at an end or next to another.
TEST(ContextMenuTest, KeepsEditingInFieldsAndNeverNavigation) {
  constexpr int kSep = -1;
  struct Case {
    const char* what;
    std::vector<int> offered;
    bool inField, inspector;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {"the page's empty space",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       false,
       false,
       {}},
      {"selected text outside a field", {WEBKIT_CONTEXT_MENU_ACTION_COPY}, false, false, {}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       true,
       false,
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE}},
      {"a misspelt word in a field",
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, kSep, WEBKIT_CONTEXT_MENU_ACTION_PASTE},
       true,
       false,
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"the page with the inspector on",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       false,
       true,
       {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
  };
  for (const Case& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (int a : c.offered)
      webkit_context_menu_append(
          menu, a == kSep ? webkit_context_menu_item_new_separator()
                          : webkit_context_menu_item_new_from_stock_action(static_cast<WebKitContextMenuAction>(a)));
    const bool empty = trimContextMenu(menu, c.inField, c.inspector);
    std::vector<int> kept;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      kept.push_back(
          webkit_context_menu_item_is_separator(item) ? kSep : int(webkit_context_menu_item_get_stock_action(item)));
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(empty, c.kept.empty()) << c.what;
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace ov::shell

namespace ov::shell {

TEST(ShotModeTest, SizeTextGivesWidthThenHeight) {
  struct Case {
    const char* text;
    double width, height;
  } cases[] = {
      {nullptr, 1320, 840},       {"", 1320, 840},         {"800", 800, 840},     {"1280x720", 1280, 720},
      {"abc", 1320, 840},         {"x", 1320, 840},        {"640xabcx480", 640, 480}, {"1.5x2.5x9", 1.5, 2.5},
      {"wide x 600", 1320, 840},  {"x700", 700, 840},      {"nanx300", 300, 840},
  };
  for (const auto& c : cases) {
    ShotSize s = parseShotSize(c.text);
    EXPECT_EQ(s.width, c.width) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(s.height, c.height) << (c.text ? c.text : "(unset)");
  }
}

TEST(ShotModeTest, WaitIsADecimalOrThree) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{nullptr, 3.0}, {"", 3.0}, {"0.5", 0.5}, {"2", 2.0}, {"soon", 3.0}, {"1s", 3.0}, {" 1", 3.0}};
  for (const auto& c : cases) EXPECT_EQ(parseShotWait(c.text), c.seconds) << (c.text ? c.text : "(unset)");
}

}  // namespace ov::shell
