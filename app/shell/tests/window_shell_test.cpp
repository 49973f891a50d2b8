// The window around the page, driven as a person drives it: keys pressed on the keyboard pass
// the menus' shortcuts first, a right click asks WebKit for its menu, the menus follow the
// interface language; and engines that have no download source, one of them placed by hand.
#include <gtest/gtest.h>

#include <set>

#include "book_window.h"
#include "toolkit_log_watch.h"
#include "window_input.h"
#include "context_menu.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "ui_lang.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The menu bar's item for an action ("undo", "export", ...).
GtkMenuItem* menuItem(GtkWidget* bar, const std::string& action) {
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkMenuItem* hit = nullptr;
  for (GList* t = tops; t && !hit; t = t->next) {
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i && !hit; i = i->next) {
      auto* a = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "ov-action"));
      if (a && action == a) hit = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return hit;
}

// The labels of the menu bar's titles.
std::vector<std::string> menuTitles(GtkWidget* bar) {
  std::vector<std::string> out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
  g_list_free(tops);
  return out;
}

// A picture of everything on the screen (the window with its menus), in the test artifacts.
void shootScreen(const std::string& name) {
  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  if (!artifacts || !*artifacts) return;
  MainQueue::runUntil([] { return false; }, 300ms);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!picture) return;
  std::error_code ec;
  fs::create_directories(artifacts, ec);
  gdk_pixbuf_save(picture, (fs::path(artifacts) / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

  // The web view takes the keyboard, with nothing in the page focused.
  void focusPage() {
    gtk_widget_grab_focus(GTK_WIDGET(w.web));
    w.js("document.activeElement?.blur();");
  }
  void key(guint keyval, GdkModifierType mods = GDK_CONTROL_MASK) { pressKey(w.app->window(), keyval, mods); }
  std::string notice() { return w.value("document.querySelector('[data-testid=project-notice]').textContent"); }
  std::vector<std::string> storedLines() { return test::linesOf(w.stored(), 0); }

  test::BookWindow w{"shell-window"};
};

// File › Export… and Listen / Pause, by their shortcuts: with no book open the page says to
// open one; with a book the export panel comes into view and the player plays and pauses.
TEST_F(WindowShellTest, ExportAndListenFromTheFileMenu) {
  ASSERT_TRUE(w.start());
  focusPage();
  key(GDK_KEY_e);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=project-notice]').textContent.includes('Export');"))
      << notice();
  EXPECT_EQ(notice(), Json("Open a book first: Export works on the book that is open.").dump());
  key(GDK_KEY_p);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=project-notice]').textContent.includes('listen');"))
      << notice();

  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-b1]');"));
  w.click("book-b1");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  w.js("window.scrollTo(0, 0); document.querySelector('main').scrollTop = 0;");
  focusPage();
  key(GDK_KEY_e);
  ASSERT_TRUE(w.check("return document.activeElement?.dataset.testid === 'export-format';"))
      << w.value("document.activeElement?.id");
  EXPECT_EQ(w.value("(() => { const r = document.querySelector('[data-testid=export-format]').getBoundingClientRect();"
                    " return r.top >= 0 && r.bottom <= window.innerHeight; })()"),
            "true");
  w.shot("menu-export-en.png");

  // Listen / Pause plays the chosen line, pauses it, and goes on with it.
  w.js("document.querySelector('[data-testid=line-text-c1l2]').focus();");
  focusPage();
  key(GDK_KEY_p);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'playing';"))
      << w.value("document.querySelector('[data-testid=player-bar]').dataset.state");
  EXPECT_EQ(w.text("player-now"), "\"Third.\"");
  key(GDK_KEY_p);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'paused';"));
  // The menu item itself does the same as its shortcut.
  gtk_menu_item_activate(menuItem(w.app->menuBar(), "play"));
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=player-bar]').dataset.state === 'playing';"));
  w.click("player-stop");
}

// Undo and Redo: in a text field they take back the typing there and leave the book alone;
// elsewhere Ctrl+Z, Ctrl+Shift+Z, Ctrl+Y and Edit › Undo undo and redo the book's changes.
TEST_F(WindowShellTest, UndoKeysBelongToTheFieldOrTheBook) {
  ASSERT_TRUE(w.openBook());
  const std::vector<std::string> whole = {"c1l1:First line. Second part.:done", "c1l2:Third.:done"};
  const std::vector<std::string> afterDelete = {"c1l2:Third.:done"};
  w.click("delete-c1l1");
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == afterDelete; }));

  // Typing in the chapter's title field, then Ctrl+Z: the field's typing goes, the book keeps
  // its change.
  gtk_widget_grab_focus(GTK_WIDGET(w.web));
  w.js(
      "const f = document.querySelector('[data-testid=chapter-name]'); f.focus(); f.select();"
      "document.execCommand('insertText', false, 'Renamed');");
  ASSERT_EQ(w.value("document.querySelector('[data-testid=chapter-name]').value"), "\"Renamed\"");
  key(GDK_KEY_z);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=chapter-name]').value === 'One';"))
      << w.value("document.querySelector('[data-testid=chapter-name]').value");
  MainQueue::runUntil([] { return false; }, 500ms);
  EXPECT_EQ(w.value("!!document.querySelector('[data-testid=line-c1l1]')"), "false") << "the book's change stays";
  key(GDK_KEY_Z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=chapter-name]').value === 'Renamed';"));
  key(GDK_KEY_z);
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=chapter-name]').value === 'One';"));

  // Outside the fields the keys are the book's.
  focusPage();
  key(GDK_KEY_z);
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == whole; })) << w.stored().dump();
  key(GDK_KEY_Z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == afterDelete; }));
  gtk_menu_item_activate(menuItem(w.app->menuBar(), "undo"));
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == whole; }));
  key(GDK_KEY_y);
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == afterDelete; }));
  gtk_menu_item_activate(menuItem(w.app->menuBar(), "redo"));  // nothing left to redo
  key(GDK_KEY_z);
  ASSERT_TRUE(w.storedWhen([&](const Json& doc) { return test::linesOf(doc, 0) == whole; }));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=book-title]').textContent"), "\"Rainy night\"");
}

// A right click in a text field offers editing only; anywhere else no menu opens, so Reload
// cannot throw the page away.
TEST_F(WindowShellTest, RightClickOffersEditingInTextFieldsOnly) {
  ASSERT_TRUE(w.openBook());
  struct Seen {
    int asked = 0;                        // menus WebKit was about to show
    std::vector<std::vector<int>> shown;  // the actions of each menu that would open
  } seen;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        ++static_cast<Seen*>(data)->asked;
        return TRUE;
      },
      &seen, nullptr);
  // After the studio's own handler: what it lets through, kept from showing on the screen.
  const gulong after = g_signal_connect(
      w.web, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) -> gboolean {
        std::vector<int> actions;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
          auto* item = static_cast<WebKitContextMenuItem*>(l->data);
          actions.push_back(
              webkit_context_menu_item_is_separator(item) ? -1 : int(webkit_context_menu_item_get_stock_action(item)));
        }
        static_cast<Seen*>(data)->shown.push_back(actions);
        return TRUE;
      }),
      &seen);
  auto centre = [&](const std::string& testid) {
    auto r = parseJson(w.value("(() => { const r = document.querySelector('[data-testid=" + testid +
                               "]').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
    return r && r->is_array() && r->size() == 2 ? std::make_pair((*r)[0].get<double>(), (*r)[1].get<double>())
                                                : std::make_pair(0.0, 0.0);
  };

  // A line's text.
  auto [lx, ly] = centre("line-text-c1l1");
  rightClick(w.web, lx, ly);
  ASSERT_TRUE(MainQueue::runUntil([&] { return seen.asked == 1; }, 20s)) << "no menu was asked for";
  ASSERT_EQ(seen.shown.size(), 1u);
  ASSERT_FALSE(seen.shown[0].empty());
  const std::set<int> editing = {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                 WEBKIT_CONTEXT_MENU_ACTION_PASTE};
  std::set<int> offered;
  for (int a : seen.shown[0]) {
    if (a >= 0) offered.insert(a);
    EXPECT_TRUE(a < 0 || keepContextItem(WebKitContextMenuAction(a), true, false)) << "action " << a;
  }
  for (int a : editing) EXPECT_TRUE(offered.count(a)) << "action " << a << " is missing";
  EXPECT_NE(seen.shown[0].front(), -1);
  EXPECT_NE(seen.shown[0].back(), -1);

  // The chapter list, a button and the page's empty space: no menu.
  for (const char* testid : {"book-chapters", "narrate-chapter", "book-progress-label"}) {
    const int before = seen.asked;
    auto [x, y] = centre(testid);
    rightClick(w.web, x, y);
    ASSERT_TRUE(MainQueue::runUntil([&] { return seen.asked == before + 1; }, 20s)) << testid;
    EXPECT_EQ(seen.shown.size(), 1u) << testid << " opened a menu";
  }
  g_signal_handler_disconnect(w.web, after);
  g_signal_remove_emission_hook(signal, hook);
}

// The menus follow the interface language: Arabic titles, right to left; back in English, left
// to right.
TEST_F(WindowShellTest, MenusMirrorInArabic) {
  ASSERT_TRUE(w.start());
  GtkWidget* bar = w.app->menuBar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(gtk_widget_get_direction(bar), GTK_TEXT_DIR_LTR);
  EXPECT_EQ(menuTitles(bar).at(1), "File");

  ASSERT_TRUE(w.toggleLanguage(true));
  ASSERT_TRUE(MainQueue::runUntil([&] { return uiLang() == "ar"; }, 20s));
  bar = w.app->menuBar();
  EXPECT_EQ(gtk_widget_get_direction(bar), GTK_TEXT_DIR_RTL);
  EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(w.app->window())), GTK_TEXT_DIR_RTL);
  EXPECT_EQ(menuTitles(bar).at(1), uiText("File"));
  EXPECT_NE(menuTitles(bar).at(1), "File");
  GtkWidget* file =
      gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(bar)), 1)));
  EXPECT_EQ(gtk_widget_get_direction(file), GTK_TEXT_DIR_RTL);
  // The File menu open, for the picture (opened with no click behind it, which GTK remarks on).
  ToolkitMessageAllowed noClick("no trigger event for menu popup");
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), GTK_WIDGET(g_list_nth_data(tops, 1)));
  g_list_free(tops);
  shootScreen("menus-ar.png");
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));

  ASSERT_TRUE(w.toggleLanguage(false));
  ASSERT_TRUE(MainQueue::runUntil([&] { return uiLang() == "en"; }, 20s));
  EXPECT_EQ(gtk_widget_get_direction(w.app->menuBar()), GTK_TEXT_DIR_LTR);
  EXPECT_EQ(menuTitles(w.app->menuBar()).at(1), "File");
  tops = gtk_container_get_children(GTK_CONTAINER(w.app->menuBar()));
  gtk_menu_shell_select_item(GTK_MENU_SHELL(w.app->menuBar()), GTK_WIDGET(g_list_nth_data(tops, 1)));
  g_list_free(tops);
  shootScreen("menus-en.png");
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(w.app->menuBar()));
}

// First start with the shipped engine list, which names no download source: nothing offers a
// download, the Engines view shows the engines folder and how to fill it by hand, and a voice
// pack copied into that folder (no stamp, no checksum) shows as installed and narrates.
TEST_F(WindowShellTest, EnginesWithoutASourceAndAPackPlacedByHand) {
  const fs::path engines = w.dir.path() / "engines";
  fs::create_directories(engines);
  fs::copy(fs::path(OV_FAST_PACKS) / "voice-fast", engines / "voice-fast", fs::copy_options::recursive);
  std::error_code ec;
  fs::remove(engines / "voice-fast" / ".ok", ec);
  Install::setPrefix(fs::path(OV_STAGE_DIR));
  ASSERT_TRUE(w.openBook());
  // The folder button's request is answered here, so no file manager opens.
  w.js(R"(const h = window.webkit.messageHandlers.ot;
          const post = h.postMessage.bind(h);
          window.__asked = [];
          h.postMessage = (m) => {
            window.__asked.push(m.op);
            return m.op === 'enginesFolderOpen' ? Promise.resolve('{"ok":true}') : post(m);
          };)");

  // The text tools point to Engines, which says how to add them.
  w.js("document.querySelector('[data-testid=text-tools]').open = true;");
  w.click("tt-translate");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=tt-result]').dataset.kind === 'engine';"));
  EXPECT_EQ(w.text("tt-result"), Json("Translation is not installed. Engines shows how to add it.").dump());

  // The pack placed by hand narrates.
  w.click("narrate-c1l1");
  ASSERT_TRUE(
      w.check("const s = document.querySelector('[data-testid=line-c1l1]').dataset.status;"
              "return s === 'done' || s === 'error';"));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=line-c1l1]').dataset.status"), "\"done\"");

  w.click("tab-engines");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=engine-file-voice-fast]');"));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=engine-file-voice-fast]').dataset.installed"), "\"true\"");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=engine-file-voice-t3]').dataset.installed"), "\"false\"");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=engine-file-voice-fast] code').textContent"),
            "\"voice-fast/\"");
  EXPECT_EQ(w.value("[...document.querySelectorAll('[data-testid^=engine-eng_download-]')].every(b => b.disabled)"),
            "true");
  EXPECT_EQ(w.value("[...document.querySelectorAll('.engine-size')].map(s => s.textContent).join('')"), "\"\"");
  EXPECT_EQ(w.text("engine-dir"), Json(engines.string()).dump());
  EXPECT_EQ(w.value("document.querySelector('[data-testid=engine-serve]').textContent.includes('OV_ENGINES_BASE')"),
            "true");
  w.click("engine-open-folder");
  ASSERT_TRUE(w.check("return window.__asked.includes('enginesFolderOpen');"));
  w.shot("engines-first-start-en.png");
  ASSERT_TRUE(w.toggleLanguage(true));
  ASSERT_TRUE(
      w.check("return document.querySelector('[data-testid=engine-open-folder]')?.textContent === "
              "'افتح مجلد المحركات';"));
  // A folder's name keeps its own direction in the Arabic page: "voice-fast/", its first letter
  // drawn leftmost and the slash after it.
  EXPECT_EQ(w.value("(() => { const n = document.querySelector('[data-testid=engine-file-voice-fast] code').firstChild;"
                    " const r = document.createRange(); const left = (i) => { r.setStart(n, i); r.setEnd(n, i + 1);"
                    " return r.getBoundingClientRect().left; }; return left(0) < left(n.length - 1); })()"),
            "true");
  w.shot("engines-first-start-ar.png");
  ASSERT_TRUE(w.toggleLanguage(false));
  Install::setPrefix(std::nullopt);
}

// Ctrl+E in a long chapter: the export bar comes into view and stays there while the rows
// above it are drawn, each time, in either language.
TEST_F(WindowShellTest, ExportShortcutInALongChapterKeepsTheExportBarInView) {
  Json lines = Json::array();
  for (int i = 1; i <= 900; ++i)
    lines.push_back({{"id", "l" + std::to_string(i)},
                     {"text", "Line " + std::to_string(i) + " of a long chapter, with a few words more to wrap."},
                     {"status", "new"}});
  const Json book = {{"version", 1}, {"id", "b-long"}, {"title", "The Long Road"}, {"author", "Ann"}, {"sid", 0},
                     {"lang", "en"}, {"chapters", Json::array({{{"id", "c1"}, {"title", "One"}, {"lines", lines}}})}};
  Store::saveBook("b-long", book.dump());
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-b-long]');"));
  w.click("book-b-long");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-text-l1]');"));
  MainQueue::runUntil([] { return false; }, 1s);  // the book opened, as a person sees it before a key
  // True once the bar is in view and the drawn rows have not changed for a moment.
  const std::string settledInView =
      "const rows = document.querySelectorAll('#book-lines > li.line').length;"
      "if (rows !== window.__rows) { window.__rows = rows; window.__since = performance.now(); return false; }"
      "if (performance.now() - window.__since < 1000) return false;"
      "const r = document.querySelector('[data-testid=export-format]').getBoundingClientRect();"
      "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;";
  for (const bool arabic : {false, true}) {
    if (arabic) {
      ASSERT_TRUE(w.toggleLanguage(true));
    }
    for (int time = 1; time <= 2; ++time) {
      w.js("document.querySelector('main').scrollTop = 0; window.__rows = -1;");
      focusPage();
      key(GDK_KEY_e);
      ASSERT_TRUE(w.check("return document.activeElement?.dataset.testid === 'export-format';"));
      EXPECT_TRUE(w.check(settledInView, 20s)) << (arabic ? "ar" : "en") << ", time " << time << ": "
                                               << w.value("document.querySelector('[data-testid=export-format]')"
                                                          ".getBoundingClientRect().top");
    }
    w.shot(arabic ? "menu-export-long-chapter-ar.png" : "menu-export-long-chapter-en.png");
  }
  ASSERT_TRUE(w.toggleLanguage(false));
}

}  // namespace
}  // namespace ov::shell
