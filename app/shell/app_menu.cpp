// The menu bar: the application, File, Edit and Window menus, with Ctrl shortcuts.
#include <cstring>
#include <memory>

#include "app_menu.h"
#include "studio_app.h"
#include "ui_lang.h"

namespace ov::shell {

namespace {
// One row of the menu bar. An entry whose menu matches no name in kMenus is never shown.
struct MenuEntry {
  const char* menu;   // "app", "File", "Edit", "Window"
  const char* title;  // nullptr: a separator
  // The word menuAction compares. The menu item keeps this bare pointer, so it must outlive the
  // widgets, as a string literal does.
  const char* action;
  guint key;          // 0: no shortcut
  GdkModifierType mods;
};

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kCtrlAlt = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK);
constexpr auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

// Rows keep their order within their menu; kMenus orders the menus themselves. A title is also the
// English key handed to uiText, and a new action needs a branch in menuAction, which otherwise
// ignores it silently.
const MenuEntry kMenu[] = {
    {"app", "About", "about", 0, kCtrl},
    {"app", nullptr, nullptr, 0, kCtrl},
    {"app", "Quit", "quit", GDK_KEY_q, kCtrl},
    {"File", "New Audiobook…", "new", GDK_KEY_n, kCtrl},
    {"File", "Open Project…", "openProject", GDK_KEY_o, kCtrl},
    {"File", "Save Project…", "saveProject", GDK_KEY_s, kCtrl},
    {"File", "Package Project…", "packageProject", GDK_KEY_s, kCtrlAlt},
    {"File", "Export…", "export", GDK_KEY_e, kCtrl},
    {"File", nullptr, nullptr, 0, kCtrl},
    {"File", "Listen / Pause", "play", GDK_KEY_p, kCtrl},
    {"File", nullptr, nullptr, 0, kCtrl},
    {"File", "Close Window", "close", GDK_KEY_w, kCtrl},
    {"Edit", "Undo", "undo", GDK_KEY_z, kCtrl},
    {"Edit", "Redo", "redo", GDK_KEY_z, kCtrlShift},
    {"Edit", nullptr, nullptr, 0, kCtrl},
    {"Edit", "Cut", "cut", GDK_KEY_x, kCtrl},
    {"Edit", "Copy", "copy", GDK_KEY_c, kCtrl},
    {"Edit", "Paste", "paste", GDK_KEY_v, kCtrl},
    {"Edit", "Select All", "selectAll", GDK_KEY_a, kCtrl},
    {"Window", "Minimize", "minimize", GDK_KEY_m, kCtrl},
    {"Window", "Zoom", "zoom", 0, kCtrl},
};
const char* const kMenus[] = {"app", "File", "Edit", "Window"};

// Whether the page's focus is in a field that takes text, where Undo and Redo are the field's;
// a field whose typing is a change of the book (a line's text, data-undo="book") leaves them
// to the book.
constexpr const char* kTypingScript = R"((() => {
  const a = document.activeElement;
  if (!a || a.dataset?.undo === 'book') return false;
  if (a.isContentEditable || a.tagName === 'TEXTAREA') return true;
  return a.tagName === 'INPUT' &&
    ['text', 'search', 'url', 'tel', 'email', 'password', 'number'].includes(a.type);
})())";

// What the page's answer needs when it arrives later. The weak alive tells whether app still
// points to a living StudioApp.
struct Asking {
  std::weak_ptr<bool> alive;
  StudioApp* app;
  std::string action;
};
}  // namespace

// The four titles are written out here rather than taken from kMenus, so a new menu has to be
// added in both places.
std::vector<std::string> menuTexts() {
  std::vector<std::string> texts = {"Orvane Audiobook Studio", "File", "Edit", "Window"};
  for (const MenuEntry& e : kMenu)
    if (e.title) texts.emplace_back(e.title);
  return texts;
}

// Builds the whole bar from kMenu and replaces an earlier one, so a repeated call shows the labels
// in the current language.
void StudioApp::buildMenu() {
  if (!window_) return;
  if (menuBar_) {
    gtk_widget_destroy(menuBar_);
    menuBar_ = nullptr;
  }
  if (accels_) {
    // The old group has to leave the window, or its shortcuts would stay beside the new ones. The
    // unref then gives up the reference accels_ has held since gtk_accel_group_new.
    gtk_window_remove_accel_group(window_, accels_);
    g_object_unref(accels_);
  }
  // Menus, dropdown lists and dialogs run right to left in Arabic.
  gtk_widget_set_default_direction(uiLang() == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  accels_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accels_);

  menuBar_ = gtk_menu_bar_new();
  for (const char* name : kMenus) {
    std::string title = std::strcmp(name, "app") == 0 ? uiText("Orvane Audiobook Studio") : uiText(name);
    GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels_);
    for (const MenuEntry& e : kMenu) {
      if (std::strcmp(e.menu, name) != 0) continue;
      // Separators are handled first, because a null title can go neither to uiText nor into a
      // label.
      if (!e.title) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(uiText(e.title).c_str());
      // No copy is made and nothing is freed with the item. The cast only satisfies the void*
      // parameter; onMenuItem reads the text as const again.
      g_object_set_data(G_OBJECT(item), "ov-action", const_cast<char*>(e.action));
      g_signal_connect(item, "activate", G_CALLBACK(&StudioApp::onMenuItem), this);
      // The shortcut emits the same "activate" signal as a click, so both arrive in onMenuItem.
      if (e.key) gtk_widget_add_accelerator(item, "activate", accels_, e.key, e.mods, GTK_ACCEL_VISIBLE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
  }
  gtk_box_pack_start(GTK_BOX(box_), menuBar_, FALSE, FALSE, 0);
  // GTK widgets start hidden, the items inside the menus included.
  gtk_widget_show_all(menuBar_);
}

void StudioApp::onMenuItem(GtkMenuItem* item, gpointer self) {
  auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ov-action"));
  if (action) static_cast<StudioApp*>(self)->menuAction(action);
}

// Sorts an action by who carries it out: the page by an event, the window by a direct call, or
// WebKit as an editing command.
void StudioApp::menuAction(const std::string& a) {
  static const char* const pageActions[] = {"new", "openProject", "saveProject", "packageProject", "export", "play"};
  for (const char* p : pageActions)
    if (a == p) {
      // The JSON is joined without escaping, which holds because p is one of the fixed words
      // above: "play" gives {"event":"menu","action":"play"}. Before the page is ready, the bridge
      // queues it.
      bridge_.send(std::string("{\"event\":\"menu\",\"action\":\"") + p + "\"}");
      return;
    }
  if (a == "about") return showAbout();
  if (a == "quit") return requestQuit();
  if (a == "close") return closeWindow();
  if (a == "minimize") return gtk_window_iconify(window_);
  if (a == "zoom") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    return;
  }
  if (a == "undo" || a == "redo") return undoOrAskPage(a);
  // An action that matches nothing leaves command null and has no effect.
  const char* command = a == "cut"         ? WEBKIT_EDITING_COMMAND_CUT
                        : a == "copy"      ? WEBKIT_EDITING_COMMAND_COPY
                        : a == "paste"     ? WEBKIT_EDITING_COMMAND_PASTE
                        : a == "selectAll" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                           : nullptr;
  if (command && web_) webkit_web_view_execute_editing_command(web_, command);
}

// In a text field Undo and Redo take back the typing there; elsewhere they are the book's,
// which the page keeps: it hears them as a "menu" event.
void StudioApp::undoOrAskPage(const std::string& action) {
  if (!web_) return;
  // The script's result comes back asynchronously, so this call returns before it is known whose
  // undo it is; the lambda finishes the job.
  webkit_web_view_evaluate_javascript(
      web_, kTypingScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back at once, so that every return below frees the request.
        std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A failed script or a result that is no boolean counts as not typing, and the action then
        // goes to the book.
        const bool typing = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        // Both results are released before the alive check, so its early return leaks neither.
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        // The application may have gone while the script ran; app must not be touched before this
        // check.
        if (!asking->alive.lock()) return;
        StudioApp& app = *asking->app;
        if (typing) {
          webkit_web_view_execute_editing_command(
              app.web_, asking->action == "undo" ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO);
        } else {
          app.bridge_.send(R"({"event":"menu","action":")" + asking->action + "\"}");
        }
      },
      new Asking{alive_, this, action});
}

}  // namespace ov::shell
