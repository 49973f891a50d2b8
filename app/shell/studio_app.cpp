// The application's life: start-up, the close and quit handshake, files handed to it.
// The web view glue, the window and the desktop services live beside it (studio_web_view,
// studio_window, desktop_services).
#include "studio_app.h"

#include <cstdio>

#include "file_opens.h"
#include "neighbours.h"
#include "platform/queues.h"
#include "stale_previews.h"
#include "ui_lang.h"

namespace ov::shell {

namespace fs = std::filesystem;

namespace {
// Holds a weak token and the app for GLib callbacks that may outlive it.
struct Pending {
  std::weak_ptr<bool> alive;
  StudioApp* app;
  std::function<void(StudioApp&)> fn;
  void run() {
    if (alive.lock()) fn(*app);
  }
};
}  // namespace

fs::path defaultShareFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path() / "share" / "orvane-studio";
}

StudioApp::StudioApp(Options options)
    : options_(std::move(options)),
      settings_(options_.settingsFile),
      prefs_(settings_),
      scheme_(options_.webRoot, [] {
        std::vector<fs::path> roots = {neighbours::booksDir(), neighbours::supportDir()};
        roots.push_back(neighbours::builtinVoicesDir().value_or(fs::path("/nonexistent")));
        return roots;
      }) {
  if (options_.testPrefs) prefs_.setTestPrefs(options_.testPrefs);
  std::weak_ptr<bool> alive = alive_;
  CloseQuit::Hooks hooks;
  hooks.runQuitScript = [this, alive](std::function<void()> done) {
    if (!alive.lock() || !web_) {
      done();
      return;
    }
    auto* pending = new Pending{alive, this, [done](StudioApp&) { done(); }};
    webkit_web_view_call_async_javascript_function(
        web_, CloseQuit::kQuitScript, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) {
            std::fprintf(stderr, "orvane-studio: the page's close script ended: %s\n", error->message);
            g_error_free(error);
          }
          p->run();
          delete p;
        },
        pending);
  };
  hooks.after = [](double seconds, std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  hooks.terminate = [this, alive] {
    if (alive.lock()) terminateNow();
  };
  hooks.exportRunning = [] { return neighbours::exportRunning(); };
  hooks.askQuitDuringExport = [this, alive](std::function<void(bool)> answer) {
    if (!alive.lock() || !window_) return answer(true);
    askQuitDuringExport(std::move(answer));
  };
  closeQuit_ = CloseQuit::create(std::move(hooks));
  context_ = std::make_unique<ShellContext>(ShellContext{bridge_, prefs_, closeQuit_, *this, std::nullopt});
  registerShellOps(*context_);
  bridge_.setEvaluator([this](const std::string& script) { evaluate(script); });
}

StudioApp::~StudioApp() {
  *alive_ = false;
  alive_.reset();
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (web_) g_signal_handlers_disconnect_by_data(web_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (accels_) g_object_unref(accels_);
  if (content_) g_object_unref(content_);
  if (webContext_) g_object_unref(webContext_);
}

void StudioApp::start() {
  // 1. Interface language.
  Json prefs = prefs_.get();
  std::string langPref;
  const std::string* preferred = nullptr;
  if (auto it = prefs.find("lang"); it != prefs.end() && it->is_string()) {
    langPref = it->get<std::string>();
    preferred = &langPref;
  }
  setUiLang(chooseUiLang(preferred, firstSystemLanguage()));

  // 2-5. Web view, window and menus.
  makeWebView();
  makeWindow();
  buildMenu();
  restoreFrame();

  // 6. Appearance.
  std::string theme = "system";
  if (auto it = prefs.find("theme"); it != prefs.end() && it->is_string()) theme = it->get<std::string>();
  applyTheme(theme);

  // 7. Events of the reporting services go to the page.
  std::weak_ptr<bool> alive = alive_;
  neighbours::wireEvents([this, alive](const Json& event) {
    if (alive.lock()) bridge_.sendObj(event);
  });

  // 8. Previews of earlier runs.
  auto launch = fs::file_time_type::clock::now();
  GlobalPool::async([launch] { removeStalePreviews(neighbours::supportDir(), launch); });
  // What killed or crashed runs left: staging folders, partial project files, temporaries.
  GlobalPool::async([] { neighbours::sweepLeftovers(); });

  // 9. Voice engines.
  neighbours::configureVoice();

  // 10-11. The page, and the window to the front.
  webkit_web_view_load_uri(web_, kPageUri);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

gboolean StudioApp::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<StudioApp*>(self)->closeWindow();
  return TRUE;  // the window goes with the application, once the quit has been answered
}

// The window is the application's only one: closing it quits, at the first request. The page
// saves and closes its book on the way (the quit handshake); only an export would be lost, and
// the quit asks about that.
void StudioApp::closeWindow() { requestQuit(); }

void StudioApp::requestQuit() {
  if (terminated_) return;
  std::weak_ptr<bool> alive = alive_;
  if (!closeQuit_->exportAllowsQuit([this, alive] {
        if (alive.lock()) requestQuit();
      }))
    return;
  if (closeQuit_->shouldTerminate(bridge_.ready(), web_ != nullptr)) terminateNow();
}

// A GTK question rather than the page's: it must be answered even when the page is busy.
void StudioApp::askQuitDuringExport(std::function<void(bool)> answer) {
  GtkWidget* ask = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          uiText("An export is still running. Quit anyway?").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s",
                                           uiText("Quitting stops the export; the file it is writing is not made.").c_str());
  gtk_window_set_title(GTK_WINDOW(ask), uiText("Quit during the export?").c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(ask), uiText("Keep Exporting").c_str(), GTK_RESPONSE_CANCEL,
                         uiText("Quit Now").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
  auto* pending = new std::function<void(bool)>(std::move(answer));
  g_signal_connect(ask, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*fn)(response == GTK_RESPONSE_ACCEPT);
                   }),
                   pending);
  gtk_widget_show(ask);
}

void StudioApp::terminateNow() {
  if (terminated_) return;
  terminated_ = true;
  saveFrame();
  neighbours::shutdownServices();
  if (options_.onTerminate) {
    options_.onTerminate();
  } else {
    gtk_main_quit();
  }
}

void StudioApp::dropped(const std::string& path) { routeFile(*context_, path); }

void StudioApp::openFiles(const std::vector<std::string>& paths) {
  desktopOpen(*context_, paths);
  if (window_) gtk_window_present(window_);
}

void StudioApp::catchUpVoices() { neighbours::catchUpVoices(); }

}  // namespace ov::shell
