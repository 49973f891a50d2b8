// A narration run and what the window says of it, in the real window with the tiny voice pack:
// a line deleted and brought back with Ctrl+Z while the book narrates is narrated by that run,
// the window's foot says nothing of the book open before, and the question about lines not
// narrated leaves the export bar of a long chapter where it was.
#include <gtest/gtest.h>

#include <fstream>

#include "book_window.h"
#include "engines/worker_launch.h"
#include "window_input.h"

namespace ov::shell {
namespace {

using namespace std::chrono_literals;

// A book of `chapters` chapters of `lines` lines, none narrated; every seventh line a paragraph.
std::string newBook(const std::string& id, int chapters, int lines) {
  Json list = Json::array();
  for (int c = 1; c <= chapters; ++c) {
    Json rows = Json::array();
    for (int l = 1; l <= lines; ++l) {
      std::string text = "Line " + std::to_string(l) + " of part " + std::to_string(c) + ".";
      if (l % 7 == 3)
        text += " The harbour woke before the sun, and the fishermen called to each other across the water.";
      rows.push_back({{"id", "c" + std::to_string(c) + "l" + std::to_string(l)}, {"text", text}, {"status", "new"}});
    }
    list.push_back({{"id", "c" + std::to_string(c)}, {"title", "Part " + std::to_string(c)}, {"lines", rows}});
  }
  return Json{{"version", 1}, {"id", id},     {"title", "Book " + id}, {"author", ""},
              {"sid", 0},     {"lang", "en"}, {"chapters", list}}
      .dump();
}

class RunStateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    // The tiny voice pack, placed in the engines folder.
    const fs::path pack = w.dir.path() / "engines" / "voice-fast";
    fs::create_directories(pack);
    for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-fast"))
      fs::create_symlink(entry.path(), pack / entry.path().filename());
    std::ofstream(pack / ".ok") << "";
    // The workers as staged.
    Install::setPrefix(fs::path(OV_STAGE_DIR));
  }
  void TearDown() override { Install::setPrefix(std::nullopt); }
  void open(const std::string& id) {
    w.js(
        "if (!document.querySelector('[data-testid=book-view]').hidden) "
        "document.querySelector('[data-testid=book-back]').click();");
    ASSERT_TRUE(
        w.check("return !document.querySelector('[data-testid=library]').hidden && "
                "!!document.querySelector('[data-testid=book-" +
                id + "]');"));
    w.click("book-" + id);
    ASSERT_TRUE(
        w.check("return !document.querySelector('[data-testid=book-view]').hidden && "
                "document.getElementById('book-title').textContent === 'Book " +
                id + "';"));
  }
  std::string statusOf(const std::string& line) {
    return w.value("document.querySelector('[data-testid=line-" + line + "]')?.dataset.status ?? null");
  }

  test::BookWindow w{"shell-run-state"};
};

TEST_F(RunStateWindowTest, ALineBroughtBackByUndoIsNarratedByTheRunGoingOn) {
  Store::saveBook("r1", newBook("r1", 2, 4));
  Store::saveBook("r2", newBook("r2", 1, 2));
  ASSERT_TRUE(w.start());
  open("r1");
  // The run paused at once: its first line finishes, the others wait.
  w.click("narrate-book");
  w.click("narrate-pause");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
  ASSERT_EQ(statusOf("c1l4"), "\"queued\"");
  // The chapter's last line deleted with its button, and brought back with Ctrl+Z.
  w.click("delete-c1l4");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=line-c1l4]');"));
  gtk_widget_grab_focus(GTK_WIDGET(w.web));
  w.js("document.activeElement?.blur();");
  pressKey(w.app->window(), GDK_KEY_z, GDK_CONTROL_MASK);
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-c1l4]');"));
  EXPECT_EQ(statusOf("c1l4"), "\"queued\"") << "the line brought back waits for the run";
  MainQueue::runFor(1s);
  w.shot("run-line-brought-back.png");
  w.click("narrate-resume");
  ASSERT_TRUE(w.check(
      "return [...document.querySelectorAll('#book-lines li.line')].every((li) => li.dataset.status === 'done') && "
      "[...document.querySelectorAll('.chapter-done')].every((b) => b.textContent === '✓');",
      120s))
      << w.value("document.getElementById('book-chapters').innerText") << " "
      << w.value("[...document.querySelectorAll('#book-lines li.line')].map((li) => li.dataset.status + ' ' + "
                 "li.querySelector('.line-why').textContent).join('; ')")
      << " " << w.text("book-job");
  EXPECT_EQ(w.text("book-job"), "\"\"");
  // The foot follows the run a frame behind its last take.
  EXPECT_TRUE(w.check("return document.querySelector('[data-testid=status]').textContent === 'Ready';", 10s))
      << w.text("status");
  MainQueue::runFor(1s);
  w.shot("run-ended-all-narrated.png");

  // A run that fails in one book is not told in the next one opened.
  w.js(
      "document.querySelector('[data-testid=line-text-c1l1]').value = '';"
      "document.querySelector('[data-testid=line-text-c1l1]').dispatchEvent(new Event('input', {bubbles: true}));");
  w.click("narrate-book");
  ASSERT_TRUE(w.check("return /could not be narrated/.test(document.getElementById('status').textContent);", 60s))
      << w.text("status") << " " << w.text("book-job");
  open("r2");
  EXPECT_EQ(w.text("status"), "\"Ready\"");
  EXPECT_EQ(w.text("book-job"), "\"\"");
  MainQueue::runFor(1s);
  w.shot("run-another-book.png");
}

TEST_F(RunStateWindowTest, TheQuestionAboutLinesNotNarratedLeavesTheExportBarInPlace) {
  Store::saveBook("r3", newBook("r3", 1, 400));
  ASSERT_TRUE(w.start());
  open("r3");
  gtk_widget_grab_focus(GTK_WIDGET(w.web));
  w.js("document.querySelector('[data-testid=line-c1l1]').focus();");
  pressKey(w.app->window(), GDK_KEY_End);
  ASSERT_TRUE(w.check("return document.querySelectorAll('#book-lines li.line').length === 400;"));
  w.js("document.querySelector('[data-testid=export-book]').scrollIntoView({block: 'center'});");
  MainQueue::runFor(500ms);
  const std::string where =
      "Math.round(document.querySelector('[data-testid=export-book]').getBoundingClientRect().top)";
  const std::string before = w.value(where);
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE("time " + std::to_string(time));
    w.click("export-book");
    ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=unnarrated][open]');"));
    MainQueue::runFor(400ms);
    EXPECT_NEAR(std::stod(w.value(where)), std::stod(before), 2);
    if (time == 1) w.shot("unnarrated-question-long-chapter.png");
    w.click("unnarrated-cancel");
    ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=unnarrated][open]');"));
    MainQueue::runFor(300ms);
    EXPECT_NEAR(std::stod(w.value(where)), std::stod(before), 2);
  }
}

// A run belongs to its book, in the real window with real clicks, in English and Arabic: a double
// click on "Narrate book" never reaches Cancel (Pause takes its place, and takes only the first
// click), the window's foot tells the run's progress instead of "Ready", and another book opened
// while the run is paused shows its own state, names the paused book and takes the person there,
// where Resume is.
TEST_F(RunStateWindowTest, ADoubleClickOnNarrateBookNeverCancelsAndOtherBooksShowTheirOwnState) {
  Store::saveBook("r4", newBook("r4", 2, 60));
  Store::saveBook("r5", newBook("r5", 1, 2));
  ASSERT_TRUE(w.start());
  w.recordRequests();
  auto shown = [](const std::string& id) {
    return "(!!document.querySelector('[data-testid=" + id + "]') && !document.querySelector('[data-testid=" + id +
           "]').hidden)";
  };
  auto visible = [&](const std::string& id) { return "return " + shown(id) + ";"; };
  for (const bool arabic : {false, true}) {
    SCOPED_TRACE(arabic ? "ar" : "en");
    const std::string lang = arabic ? "ar" : "en";
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    open("r4");
    // The button in sight and still: measured twice alike a moment apart.
    const std::string where =
        "(() => { const el = document.querySelector('[data-testid=narrate-book]');"
        " el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
        " return [r.left + r.width * 0.8, r.top + r.height / 2]; })()";
    std::string last;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
          MainQueue::runFor(200ms);
          const std::string now = w.value(where);
          const bool same = now == last;
          last = now;
          return same;
        },
        30s));
    auto point = parseJson(last);
    ASSERT_TRUE(point && point->is_array() && point->size() == 2);
    const double x = (*point)[0].get<double>(), y = (*point)[1].get<double>();
    const size_t cancels = w.asked("synthCancel").size();
    clickAt(w.web, x, y);
    clickAt(w.web, x, y);
    ASSERT_TRUE(w.check("return " + shown("narrate-pause") + " || " + shown("narrate-resume") + ";"))
        << statusOf("c1l1") << " " << w.text("book-job") << " " << w.text("status") << " "
        << w.value("document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) + ")?.outerHTML");
    EXPECT_EQ(w.asked("synthCancel").size(), cancels) << "the double click cancelled the run";
    const std::string under =
        w.value("document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) + ")?.dataset.testid");
    EXPECT_TRUE(under == "\"narrate-pause\"" || under == "\"narrate-resume\"") << under;
    // The foot follows the run.
    const std::string running = "/^(Narrating|Narration paused|جارٍ سرد|السرد متوقف)/";
    ASSERT_TRUE(w.check("return " + running + ".test(document.getElementById('status').textContent);", 30s))
        << w.text("status");
    w.shot("run-foot-" + lang + ".png");
    if (w.value("document.querySelector('[data-testid=narrate-resume]').hidden") == "true") w.click("narrate-pause");
    ASSERT_TRUE(w.check(visible("narrate-resume")));

    // Another book: its own controls, the paused book named, and the way back to it.
    open("r5");
    ASSERT_TRUE(w.check(visible("other-run-r4")));
    EXPECT_EQ(w.value("document.querySelector('[data-testid=narrate-resume]').hidden"), "true");
    EXPECT_EQ(w.value("document.querySelector('[data-testid=narrate-book]').hidden"), "false");
    EXPECT_NE(w.text("other-run-text-r4").find("Book r4"), std::string::npos) << w.text("other-run-text-r4");
    MainQueue::runFor(500ms);
    w.shot("run-other-book-paused-" + lang + ".png");
    const size_t resumed = w.asked("synthResume").size();
    w.click("other-run-go-r4");
    ASSERT_TRUE(w.check("return document.getElementById('book-title').textContent === 'Book r4';"));
    ASSERT_TRUE(w.check(visible("narrate-resume")));
    EXPECT_EQ(w.asked("synthResume").size(), resumed) << "Resume was asked without the person";
    w.click("narrate-cancel");
    ASSERT_TRUE(w.check(visible("narrate-book")));
  }
}

}  // namespace
}  // namespace ov::shell
