// The end of a long chapter in the real window, reached as a person reaches it: End and
// Ctrl+End pressed on the keyboard, the scrollbar dragged to the bottom with the mouse, in
// English and in Arabic. Each time the chapter is opened afresh at its top, and the last line
// must show at once, without more keys or scrolling.
#include <gtest/gtest.h>

#include "book_window.h"

namespace ov::shell {
namespace {

using namespace std::chrono_literals;

constexpr int kLines = 853;

// A book of one chapter of kLines lines, every seventh one a long paragraph.
std::string longBook() {
  Json lines = Json::array();
  for (int i = 1; i <= kLines; ++i) {
    std::string text = "Line " + std::to_string(i) + " of the long chapter.";
    if (i % 7 == 3) text += " The harbour woke before the sun, and the fishermen called to each other across the water.";
    lines.push_back({{"id", "c1l" + std::to_string(i)}, {"text", text}, {"status", "new"}});
  }
  Json doc = {{"version", 1}, {"id", "b-long"}, {"title", "Long"}, {"author", ""}, {"sid", 0}, {"lang", "en"},
              {"chapters", Json::array({{{"id", "c1"}, {"title", "All"}, {"lines", lines}}})}};
  return doc.dump();
}

// A key pressed and released on the keyboard, delivered to the window as the display would.
void pressKey(GtkWindow* window, guint keyval, GdkModifierType mods) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = found > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = found > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The mouse at a point of the page (CSS pixels from its top left): moved there, its left
// button pressed or released there, or moved there with the button held.
enum class Mouse { Move, Press, Drag, Release };
void mouse(WebKitWebView* web, Mouse what, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(web);
  GdkWindow* target = gtk_widget_get_window(widget);
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    x += at.x;
    y += at.y;
  }
  GdkDisplay* display = gdk_window_get_display(target);
  const bool button = what == Mouse::Press || what == Mouse::Release;
  GdkEvent* event = gdk_event_new(what == Mouse::Press ? GDK_BUTTON_PRESS : what == Mouse::Release ? GDK_BUTTON_RELEASE : GDK_MOTION_NOTIFY);
  if (button) {
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.state = what == Mouse::Release ? GDK_BUTTON1_MASK : GdkModifierType(0);
  } else {
    event->motion.window = GDK_WINDOW(g_object_ref(target));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.state = what == Mouse::Drag ? GDK_BUTTON1_MASK : GdkModifierType(0);
  }
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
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

  // The book opened afresh from the library, at the top of its chapter, with few rows drawn.
  void openAtTop() {
    w.js("if (!document.querySelector('[data-testid=book-view]').hidden) document.querySelector('[data-testid=book-back]').click();");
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
