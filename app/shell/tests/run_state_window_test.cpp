// A narration run and what the window says of it, in the real window with the tiny voice pack:
// a line deleted and brought back with Ctrl+Z while the book narrates is narrated by that run,
// the window's foot says nothing of the book open before, and the question about lines not
// narrated leaves the export bar of a long chapter where it was.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "book_window.h"
#include "engines/voice_engine.h"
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

// A count as the page writes it: in Arabic-Indic digits in Arabic.
std::string count(int n, bool arabic) {
  std::string out;
  for (char c : std::to_string(n))
    out += arabic ? std::string("٠١٢٣٤٥٦٧٨٩").substr(size_t(c - '0') * 2, 2) : std::string(1, c);
  return out;
}

class RunStateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    test::placeTinyVoicePack(w.dir.path());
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
  // The takes made of a book's lines so far.
  static int takes(const std::string& id) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Store::bookDir(id) / "audio", ec))
      if (entry.path().extension() == ".wav") ++n;
    return n;
  }
  // The stored book's lines whose status is not `status`, as "id status".
  static std::vector<std::string> storedOtherThan(const std::string& id, const std::string& status) {
    std::vector<std::string> out;
    auto doc = parseJson(Store::loadBook(id).value_or("{}"));
    if (!doc || !doc->contains("chapters")) return {"no book " + id};
    for (const Json& c : (*doc)["chapters"])
      for (const Json& l : c["lines"])
        if (l.value("status", "") != status) out.push_back(l.value("id", "") + " " + l.value("status", ""));
    return out;
  }
  // Waits until the text under `testid` (its marks of direction aside) is `want`.
  bool shows(const std::string& testid, const std::string& want) {
    return w.check("return document.querySelector('[data-testid=\"" + testid +
                       "\"]')?.textContent.replace(/[\u2066-\u2069]/g, '') === " + Json(want).dump() + ";",
                   20s);
  }
  std::string plain(const std::string& testid) {
    return w.value("document.querySelector('[data-testid=\"" + testid +
                   "\"]')?.textContent.replace(/[\u2066-\u2069]/g, '')");
  }
  bool shown(const std::string& testid) {
    return w.value("!document.querySelector('[data-testid=\"" + testid + "\"]').hidden") == "true";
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
  // The failure is told as its line fails; the run is over once Narrate book is back.
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-book]').hidden;", 30s))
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

    // Another book: its own controls, and the paused book named in the statement that all
    // narration is paused.
    open("r5");
    ASSERT_TRUE(w.check(visible("other-runs-paused")));
    EXPECT_EQ(w.value("document.querySelector('[data-testid=narrate-resume]').hidden"), "true");
    EXPECT_EQ(w.value("document.querySelector('[data-testid=narrate-book]').hidden"), "false");
    EXPECT_NE(w.text("other-runs-paused-text").find("Book r4"), std::string::npos) << w.text("other-runs-paused-text");
    MainQueue::runFor(500ms);
    w.shot("run-other-book-paused-" + lang + ".png");
    const size_t resumed = w.asked("synthResume").size();
    open("r4");
    ASSERT_TRUE(w.check(visible("narrate-resume")));
    EXPECT_EQ(w.asked("synthResume").size(), resumed) << "Resume was asked without the person";
    w.click("narrate-cancel");
    ASSERT_TRUE(w.check(visible("narrate-book")));
  }
}

// Pause pressed in a second book whose lines wait behind the first's, Resume in the first, a few
// times while the first narrates, with the real fast worker: every take made is stored as
// narrated, each book's banner says all narration is paused and names the other book that waits
// and how far it really is, and both runs end with every line narrated. English and Arabic.
TEST_F(RunStateWindowTest, PausingInASecondBookAndResumingInTheFirstLosesNoTake) {
  struct Words {
    std::string paused, waiting;
  };
  const std::map<std::string, Words> words{
      {"en",
       {"All narration is paused: this book waits, and so does “Book {id}” at {done} of {all} lines. Resume goes "
        "on with both.",
        "“Book {id}” waits its turn to be narrated: {done} of {all} lines narrated."}},
      {"ar",
       {"السرد كله متوقف مؤقتًا: ينتظر هذا الكتاب و«Book {id}» عند {done} من {all} سطرًا. الاستئناف يواصل سردها معًا.",
        "ينتظر «Book {id}» دوره في السرد: سُرد {done} من {all} سطرًا."}},
  };
  auto say = [](std::string text, const std::string& id, int done, int all, bool arabic) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", id},
                              {"{done}", count(done, arabic)},
                              {"{all}", count(all, arabic)}})
      text.replace(text.find(key), key.size(), value);
    return text;
  };
  Store::saveBook("p1", newBook("p1", 3, 150));
  Store::saveBook("q1", newBook("q1", 1, 12));
  Store::saveBook("p2", newBook("p2", 3, 150));
  Store::saveBook("q2", newBook("q2", 1, 12));
  ASSERT_TRUE(w.start());
  for (const bool arabic : {false, true}) {
    const std::string lang = arabic ? "ar" : "en";
    SCOPED_TRACE(lang);
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    const std::string a = arabic ? "p2" : "p1", b = arabic ? "q2" : "q1";
    const Words& said = words.at(lang);
    open(a);
    w.click("narrate-book");
    ASSERT_TRUE(MainQueue::runUntil([&] { return takes(a) >= 5; }, 120s));
    for (int time = 1; time <= 3; ++time) {
      SCOPED_TRACE("time " + std::to_string(time));
      open(b);
      if (time == 1) {
        w.click("narrate-book");
        ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]')?.dataset.status === 'queued';"));
      }
      w.click("narrate-pause");
      ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
      // The line in the worker finishes; then the banner says where the first book stopped.
      ASSERT_TRUE(MainQueue::runUntil([] { return !VoiceEngine::fast().busyId(); }, 60s));
      const int made = takes(a);
      ASSERT_LT(made, 450) << "the first book ended before its pause";
      EXPECT_TRUE(shows("other-runs-paused-text", say(said.paused, a, made, 450, arabic)))
          << plain("other-runs-paused-text");
      if (time == 1) w.shot("run-paused-in-second-book-" + lang + ".png");
      open(a);
      ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
      EXPECT_TRUE(shows("other-runs-paused-text", say(said.paused, b, takes(b), 12, arabic)))
          << plain("other-runs-paused-text");
      w.click("narrate-resume");
      // The first book goes on and the second waits behind it, as the foot says: the view says
      // so too, and still does once the first book's takes come in.
      EXPECT_TRUE(shows("other-run-text-" + b, say(said.waiting, b, takes(b), 12, arabic)))
          << plain("other-run-text-" + b);
      ASSERT_TRUE(MainQueue::runUntil([&] { return takes(a) >= made + 5; }, 120s));
      EXPECT_TRUE(shows("other-run-text-" + b, say(said.waiting, b, takes(b), 12, arabic)))
          << plain("other-run-text-" + b);
    }
    // Both runs to their end, the first book open: all narrated, nothing said against it.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return takes(a) == 450 && takes(b) == 12 && VoiceEngine::fast().pending() == 0; }, 300s))
        << takes(a) << " " << takes(b);
    ASSERT_TRUE(w.check("return document.querySelector('[data-testid=other-runs]').hidden;"));
    EXPECT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-book]').hidden;"));
    EXPECT_EQ(w.text("book-job"), "\"\"");
    EXPECT_TRUE(shows("status", arabic ? "جاهز" : "Ready")) << plain("status");
    w.click("book-back");
    ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-" + a + "]');"));
    for (const std::string& id : {a, b}) {
      EXPECT_TRUE(MainQueue::runUntil([&] { return storedOtherThan(id, "done").empty(); }, 20s))
          << id << ": " << ::testing::PrintToString(storedOtherThan(id, "done"));
    }
  }
}

// Runs paused when the studio quits come back paused at the next start, as one pause: the cards
// and the foot say so before a book is opened, the foot naming the other book; the lines wait as
// "Queued", Resume and Cancel are there, the foot and the book say it is paused, the other book
// says all narration is paused with both books waiting; one Resume narrates the lines each book
// held. English and Arabic.
TEST_F(RunStateWindowTest, ARunPausedAtAQuitComesBackPaused) {
  // Long enough to be still narrating when Pause comes in the other book.
  constexpr int kPart = 40, kLines = 3 * kPart;
  Store::saveBook("h1", newBook("h1", 3, kPart));
  Store::saveBook("h2", newBook("h2", 1, 6));
  ASSERT_TRUE(w.start());
  open("h1");
  w.click("narrate-book");
  ASSERT_TRUE(MainQueue::runUntil([&] { return takes("h1") >= 2; }, 120s));
  open("h2");
  w.click("narrate-book");
  w.click("narrate-pause");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
  ASSERT_TRUE(MainQueue::runUntil([] { return !VoiceEngine::fast().busyId(); }, 60s));
  const int made = takes("h1");
  ASSERT_LT(made, kLines) << "the first book ended before its pause";
  ASSERT_EQ(takes("h2"), 0);
  w.app->requestQuit();
  ASSERT_TRUE(MainQueue::runUntil([] { return VoiceEngine::fast().pending() == 0; }, 30s));
  EXPECT_EQ(storedOtherThan("h1", "done").size(), size_t(kLines - made));
  EXPECT_EQ(storedOtherThan("h2", "queued").size(), 0u) << ::testing::PrintToString(storedOtherThan("h2", "queued"));
  w.app.reset();

  ASSERT_TRUE(w.start());
  // Before either book is opened, the library's cards say where each run waits, and the foot
  // that narration is paused.
  EXPECT_TRUE(shows("book-paused-h1", "Paused at " + count(made, false) + " of " + count(kLines, false)))
      << plain("book-paused-h1");
  EXPECT_TRUE(shows("book-paused-h2", "Paused at 0 of 6")) << plain("book-paused-h2");
  EXPECT_TRUE(
      w.check("return /^Narration paused · “Book h[12]”: [0-9]+ of [0-9]+ lines narrated · “Book h[12]” waits$/.test("
              "document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, ''));",
              20s))
      << plain("status");
  open("h1");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
  EXPECT_TRUE(shown("narrate-cancel"));
  EXPECT_FALSE(shown("narrate-book"));
  EXPECT_FALSE(shown("narrate-pause"));
  // The first line left, and its chapter.
  const std::string part = std::to_string(made / kPart + 1);
  const std::string waiting = "c" + part + "l" + std::to_string(made % kPart + 1);
  EXPECT_EQ(statusOf(waiting), "\"queued\"");
  struct Case {
    const char* lang;
    std::string status, resume, job, foot;
  };
  const Case cases[] = {
      {"en", "Queued", "Paused · Resume",
       "Narration paused: the lines marked Queued wait. Resume narrates them; Cancel leaves them not narrated.",
       "Narration paused · “Book h1”: " + count(made, false) + " of " + count(kLines, false) +
           " lines narrated · Part " + part + " · “Book h2” waits"},
      {"ar", "في الانتظار", "متوقف · استئناف",
       "السرد متوقف مؤقتًا: الأسطر الموسومة «في الانتظار» تنتظر. الاستئناف يسردها، والإلغاء يتركها دون سرد.",
       "السرد متوقف مؤقتًا · «Book h1»: سُرد " + count(made, true) + " من " + count(kLines, true) + " سطرًا · Part " +
           part + " · ينتظر «Book h2»"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    if (std::string(c.lang) == "ar") {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    EXPECT_TRUE(shows("line-status-" + waiting, c.status)) << plain("line-status-" + waiting);
    EXPECT_TRUE(shows("narrate-resume", c.resume)) << plain("narrate-resume");
    EXPECT_TRUE(shows("book-job", c.job)) << plain("book-job");
    EXPECT_TRUE(shows("status", c.foot)) << plain("status");
    MainQueue::runFor(500ms);
    w.shot(std::string("run-held-after-restart-") + c.lang + ".png");
  }

  // The second book: held too, paused with the first; its own Resume goes on with both.
  open("h2");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-resume]').hidden;"));
  EXPECT_TRUE(shows("other-runs-paused-text", "السرد كله متوقف مؤقتًا: ينتظر هذا الكتاب و«Book h1» عند " +
                                                  count(made, true) + " من " + count(kLines, true) +
                                                  " سطرًا. الاستئناف يواصل سردها معًا."))
      << plain("other-runs-paused-text");
  w.click("narrate-resume");
  ASSERT_TRUE(MainQueue::runUntil(
      [&] { return takes("h1") == kLines && takes("h2") == 6 && VoiceEngine::fast().pending() == 0; }, 180s))
      << takes("h1") << " " << takes("h2");
  EXPECT_TRUE(w.check("return !document.querySelector('[data-testid=narrate-book]').hidden;"));
  EXPECT_EQ(w.text("book-job"), "\"\"");
  for (const std::string id : {"h1", "h2"}) {
    EXPECT_TRUE(MainQueue::runUntil([&] { return storedOtherThan(id, "done").empty(); }, 20s))
        << id << ": " << ::testing::PrintToString(storedOtherThan(id, "done"));
  }
}

}  // namespace
}  // namespace ov::shell
