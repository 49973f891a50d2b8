// The end of a long chapter in the real window, reached as a person reaches it: End and
// Ctrl+End pressed on the keyboard, the scrollbar dragged to the bottom with the mouse, in
// English and in Arabic. Each time the chapter is opened afresh at its top, and the last line
// must show at once, without more keys or scrolling.
#include <gtest/gtest.h>

#include "book_window.h"
#include "window_input.h"

namespace ov::shell {
namespace {

using namespace std::chrono_literals;

constexpr int kLines = 853;

// A book of a chapter of kLines lines, every seventh one a long paragraph, and a short one.
std::string longBook() {
  Json lines = Json::array();
  for (int i = 1; i <= kLines; ++i) {
    std::string text = "Line " + std::to_string(i) + " of the long chapter.";
    if (i % 7 == 3) text += " The harbour woke before the sun, and the fishermen called to each other across the water.";
    lines.push_back({{"id", "c1l" + std::to_string(i)}, {"text", text}, {"status", "new"}});
  }
  Json doc = {{"version", 1}, {"id", "b-long"}, {"title", "Long"}, {"author", ""}, {"sid", 0}, {"lang", "en"},
              {"chapters", Json::array({{{"id", "c1"}, {"title", "All"}, {"lines", lines}},
                                        {{"id", "c2"}, {"title", "Short"},
                                         {"lines", Json::array({{{"id", "c2l1"}, {"text", "Short."}, {"status", "new"}}})}}})}};
  return doc.dump();
}

// Whether the chapter's last line is drawn, on screen above the player bar.
const std::string kLastLineShown = R"(
  const row = document.querySelector('[data-testid="line-c1l)" + std::to_string(kLines) + R"("]');
  if (!row) return false;
  const r = row.getBoundingClientRect();
  const bar = document.getElementById('player-bar').getBoundingClientRect();
  return r.height > 0 && r.top >= document.querySelector('main').getBoundingClientRect().top && r.bottom <= bar.top + 1;)";

class LongChapterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    Store::saveBook("b-long", longBook());
    ASSERT_TRUE(w.start()) << "the window never became ready";
  }

  // The book opened afresh from the library, at the top of its chapter, with few rows drawn
  // (left at its top: a book opens where the person left it).
  void openAtTop() {
    w.js("if (!document.querySelector('[data-testid=book-view]').hidden) {"
         " document.querySelector('main').scrollTop = 0; document.querySelector('[data-testid=book-back]').click(); }");
    ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=library]').hidden && "
                        "!!document.querySelector('[data-testid=book-b-long]');"));
    w.js("document.querySelector('#book-lines').replaceChildren();");
    w.click("book-b-long");
    ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-c1l1]');"));
    w.js("document.querySelector('main').scrollTop = 0;");
    ASSERT_LT(std::stoi(w.value("document.querySelectorAll('#book-lines li.line').length")), 100);
  }

  // The first line chosen, the keyboard in the web view.
  void chooseFirstLine() {
    gtk_widget_grab_focus(GTK_WIDGET(w.web));
    w.js("document.querySelector('[data-testid=line-c1l1]').focus();");
  }

  bool lastLineShown() { return w.check(kLastLineShown, 10s); }
  // A real click at a point of the page found by a script answering [x, y].
  void clickWhere(const std::string& script) {
    auto point = parseJson(w.value(script));
    ASSERT_TRUE(point && point->is_array() && point->size() == 2) << script;
    clickAt(w.web, (*point)[0].get<double>(), (*point)[1].get<double>());
  }
  void clickOn(const std::string& testid) {
    clickWhere("(() => { const r = document.querySelector('[data-testid=\"" + testid +
               "\"]').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  }
  std::string state() {
    return w.value("(() => { const m = document.querySelector('main'); return [document.querySelectorAll('#book-lines li.line').length,"
                   " m.scrollTop, m.scrollHeight, document.activeElement?.dataset.testid]; })()");
  }

  test::BookWindow w{"shell-long-chapter"};
};

TEST_F(LongChapterWindowTest, EndAndCtrlEndReachTheLastLineAtOnce) {
  const std::string last = "\"line-c1l" + std::to_string(kLines) + "\"";
  for (const bool arabic : {false, true}) {
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    for (const bool ctrl : {false, true}) {
      SCOPED_TRACE(std::string(arabic ? "ar " : "en ") + (ctrl ? "Ctrl+End" : "End"));
      openAtTop();
      chooseFirstLine();
      pressKey(w.app->window(), GDK_KEY_End, ctrl ? GDK_CONTROL_MASK : GdkModifierType(0));
      ASSERT_TRUE(lastLineShown()) << state();
      EXPECT_EQ(w.value("document.activeElement?.dataset.testid"), last);
      w.shot(std::string("long-chapter-end-") + (arabic ? "ar" : "en") + (ctrl ? "-ctrl" : "") + ".png");
    }
  }
}

// End reaches the chapter's last line wherever the focus rests in the book view: after a
// chapter chosen in the list with the mouse and a click on the page's empty background (the
// focus stays on the chapter's button, or goes to the page), and on a tick box.
TEST_F(LongChapterWindowTest, EndWorksWhereverTheFocusRests) {
  const std::string last = "\"line-c1l" + std::to_string(kLines) + "\"";
  for (const bool arabic : {false, true}) {
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    for (const std::string rest : {"background", "tick"}) {
      SCOPED_TRACE(std::string(arabic ? "ar " : "en ") + rest);
      openAtTop();
      gtk_widget_grab_focus(GTK_WIDGET(w.web));
      if (rest == "background") {
        clickOn("chapter-1");
        ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-c2l1]');"));
        clickOn("chapter-0");
        ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-c1l1]');"));
        // A point of the book view where nothing but the view itself is.
        clickWhere(R"((() => {
          const main = document.querySelector('main').getBoundingClientRect();
          for (let y = main.top + 4; y < main.bottom; y += 6)
            for (let x = main.left + 4; x < main.right; x += 12) {
              const el = document.elementFromPoint(x, y);
              if (el && (el.tagName === 'MAIN' || el.classList.contains('view'))) return [x, y];
            }
          return null;
        })())");
        // The page takes the click before the key, as it does for a person: the display's
        // mouse and key events reach the page by different ways.
        MainQueue::runFor(500ms);
      } else {
        w.js("const tick = document.querySelector('[data-testid=export-cover-on]'); tick.closest('details').open = true;"
             " tick.focus();");
        ASSERT_EQ(w.value("document.activeElement?.dataset.testid"), "\"export-cover-on\"");
      }
      pressKey(w.app->window(), GDK_KEY_End);
      ASSERT_TRUE(lastLineShown()) << state();
      EXPECT_EQ(w.value("document.activeElement?.dataset.testid"), last);
      w.shot("long-chapter-end-from-" + rest + (arabic ? "-ar" : "-en") + ".png");
    }
  }
}

TEST_F(LongChapterWindowTest, TheScrollbarDraggedToTheBottomDrawsTheEnd) {
  for (const bool arabic : {false, true}) {
    SCOPED_TRACE(arabic ? "ar" : "en");
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    openAtTop();
    // The book view's vertical scrollbar: at its right edge, or its left in Arabic where the
    // page puts it there; its thumb where the scroll is.
    const auto box = parseJson(w.value(R"((() => {
      const m = document.querySelector('main');
      const r = m.getBoundingClientRect();
      const track = m.clientHeight;
      const thumb = Math.max(24, track * track / m.scrollHeight);
      const rtl = getComputedStyle(m).direction === 'rtl';
      const width = Math.max(8, m.offsetWidth - m.clientWidth - m.clientLeft);
      return { x: rtl ? r.left + 5 : r.right - 5, top: r.top + thumb / 2, bottom: r.bottom - 2, width };
    })())"));
    ASSERT_TRUE(box.has_value());
    const double x = (*box)["x"].get<double>();
    const double y = (*box)["top"].get<double>();
    const double bottom = (*box)["bottom"].get<double>();
    mouse(w.web, Mouse::Move, x, y);
    MainQueue::runUntil([] { return false; }, 300ms);
    mouse(w.web, Mouse::Press, x, y);
    for (int step = 1; step <= 10; ++step) {
      mouse(w.web, Mouse::Drag, x, y + (bottom - y) * step / 10);
      MainQueue::runUntil([] { return false; }, 30ms);
    }
    mouse(w.web, Mouse::Release, x, bottom);
    ASSERT_TRUE(lastLineShown()) << state();
    MainQueue::runUntil([] { return false; }, 1500ms);
    w.shot(std::string("long-chapter-scrollbar-") + (arabic ? "ar" : "en") + ".png");
  }
}

}  // namespace
}  // namespace ov::shell
