#include "studio_app.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

#include "file_opens.h"
#include "gtk_panels.h"
#include "neighbours.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "stale_previews.h"
#include "ui_lang.h"

namespace ov::shell {

namespace fs = std::filesystem;

namespace {
const char* const kAppName = "Orvane Audiobook Studio";
const char* const kFrameKey = "window.main";

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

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
  hooks.now = monotonicSeconds;
  hooks.askPageToClose = [this, alive] {
    if (alive.lock()) evaluate(CloseQuit::kCloseScript);
  };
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
          if (error) g_error_free(error);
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

  // 9. Voice engines.
  neighbours::configureVoice();

  // 10-11. The page, and the window to the front.
  webkit_web_view_load_uri(web_, "ov://app/index.html");
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void StudioApp::makeWebView() {
  webContext_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(webContext_, "ov", &StudioApp::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ov");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ov");

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::ot", G_CALLBACK(&StudioApp::onScriptMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ot", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, g_getenv("OV_INSPECT") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_, "user-content-manager",
                                      content_, "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(web_, &clear);
  g_signal_connect(web_, "decide-policy", G_CALLBACK(&StudioApp::onDecidePolicy), this);
  wireDrops();
}

void StudioApp::makeWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!panels_) panels_ = makeGtkPanels(window_);
  context_->panels = panels_.get();
  gtk_window_set_title(window_, uiText(kAppName).c_str());
  gtk_window_set_default_size(window_, 1320, 840);
  GdkGeometry min{};
  min.min_width = 420;
  min.min_height = 560;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(web_), TRUE, TRUE, 0);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&StudioApp::onDeleteEvent), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&StudioApp::onConfigure), this);
}

void StudioApp::restoreFrame() {
  std::optional<Rect> saved;
  if (auto v = settings_.value(kFrameKey); v && v->is_object()) {
    Rect r{jsonDouble(*v, "x", 0), jsonDouble(*v, "y", 0), jsonDouble(*v, "w", 0), jsonDouble(*v, "h", 0)};
    if (r.w > 0 && r.h > 0) saved = r;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (display) {
    monitor = saved ? gdk_display_get_monitor_at_point(display, static_cast<int>(saved->x + saved->w / 2),
                                                       static_cast<int>(saved->y + saved->h / 2))
                    : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  Rect fitted = fitToScreen(Rect{double(area.x), double(area.y), double(area.width), double(area.height)}, saved);
  gtk_window_set_default_size(window_, static_cast<int>(fitted.w), static_cast<int>(fitted.h));
  gtk_window_move(window_, static_cast<int>(fitted.x), static_cast<int>(fitted.y));
  lastFrame_ = fitted;
}

void StudioApp::saveFrame() {
  if (!lastFrame_ || options_.testPrefs) return;
  settings_.setValue(kFrameKey, Json{{"x", lastFrame_->x}, {"y", lastFrame_->y}, {"w", lastFrame_->w},
                                     {"h", lastFrame_->h}});
}

gboolean StudioApp::onConfigure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  GtkWindow* w = GTK_WINDOW(widget);
  if (gtk_window_is_maximized(w)) return FALSE;
  int x, y, width, height;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  app->lastFrame_ = Rect{double(x), double(y), double(width), double(height)};
  return FALSE;
}

void StudioApp::evaluate(const std::string& script) {
  if (!web_) return;
  webkit_web_view_evaluate_javascript(web_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void StudioApp::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* range = soup_message_headers_get_one(headers, "Range")) req.range = range;
  SchemeReply reply = app->scheme_.handle(req);
  if (reply.error) {
    GError* error = g_error_new(g_quark_from_static_string("ov"), reply.error, "%s",
                                reply.error == 403 ? "outside the library" : "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = reply.body.size();
  // The bytes hand the body over without a second copy of a long take.
  auto* body = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean StudioApp::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  // Only the page served from ov://app may use the bridge; navigation is held there too.
  const char* current = app->web_ ? webkit_web_view_get_uri(app->web_) : nullptr;
  if (!current || !isAppPageUri(current)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  Json body;
  if (char* text = jsc_value_to_json(value, 0)) {
    body = parseJson(text).value_or(Json());
    g_free(text);
  }
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  app->bridge_.dispatch(body, [reply, context](std::optional<std::string> text) {
    JSCValue* answer = nullptr;
    if (text) {
      GBytes* bytes = g_bytes_new(text->data(), text->size());
      answer = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
    } else {
      answer = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

gboolean StudioApp::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && isAppPageUri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean StudioApp::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  if (app->closeQuit_->windowShouldClose()) app->requestQuit();
  return TRUE;  // the window goes with the application, once the quit has been answered
}

void StudioApp::requestQuit() {
  if (terminated_) return;
  if (closeQuit_->shouldTerminate(bridge_.ready(), web_ != nullptr)) terminateNow();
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

void StudioApp::applyTheme(const std::string& name) {
  if (!window_) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  if (!systemDark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    systemDark_ = dark;
  }
  gboolean dark = name == "dark" ? TRUE : name == "light" ? FALSE : *systemDark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void StudioApp::languageChanged() {
  buildMenu();
  if (window_) gtk_window_set_title(window_, uiText(kAppName).c_str());
}

namespace {
// One reveal in flight: asks the file manager over D-Bus to show the file selected, and opens
// the file's folder when no file manager answers.
struct Reveal {
  std::string fileUri, folderUri;
  void openFolder() const {
    if (!folderUri.empty()) g_app_info_launch_default_for_uri(folderUri.c_str(), nullptr, nullptr);
  }
  static void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer) g_variant_unref(answer);
    if (error) {
      g_error_free(error);
      r->openFolder();
    }
  }
  static void gotBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reveal*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
      r->openFolder();
      delete r;
      return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", r->fileUri.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &Reveal::shown, r);
    g_object_unref(bus);
  }
};
}  // namespace

void StudioApp::reveal(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  auto* r = new Reveal;
  char* uri = g_file_get_uri(file);
  r->fileUri = uri;
  g_free(uri);
  if (parent) {
    char* parentUri = g_file_get_uri(parent);
    r->folderUri = parentUri;
    g_free(parentUri);
    g_object_unref(parent);
  }
  g_object_unref(file);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::gotBus, r);
}

bool StudioApp::copyText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return true;
}

void StudioApp::openLink(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "orvane-studio: cannot open the link: %s\n", error ? error->message : "no handler");
    if (error) g_error_free(error);
  }
}

// Linux desktops grant applications the user's folders without a settings pane to visit.
bool StudioApp::openPrivacy() { return false; }

void StudioApp::snapshot(const std::string& path, std::function<void()> done) {
  if (!web_) {
    done();
    return;
  }
  struct Shot {
    std::string path;
    std::function<void()> done;
  };
  webkit_web_view_get_snapshot(
      web_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface) {
          if (!shot->path.empty()) cairo_surface_write_to_png(surface, shot->path.c_str());
          cairo_surface_destroy(surface);
        }
        if (error) g_error_free(error);
        auto finished = std::move(shot->done);
        delete shot;
        MainQueue::post(std::move(finished));
      },
      new Shot{path, std::move(done)});
}

void StudioApp::resizeContent(double width, double height) {
  if (!window_) return;
  int menuHeight = menuBar_ ? gtk_widget_get_allocated_height(menuBar_) : 0;
  gtk_window_resize(window_, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)) + menuHeight);
}

void StudioApp::dropped(const std::string& path) { routeFile(*context_, path); }

void StudioApp::openFiles(const std::vector<std::string>& paths) {
  desktopOpen(*context_, paths);
  if (window_) gtk_window_present(window_);
}

void StudioApp::catchUpVoices() { neighbours::catchUpVoices(); }

void StudioApp::showAbout() {
  GtkWidget* about = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), uiText(kAppName).c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), neighbours::appVersion().c_str());
  gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(about),
                                 uiText("Works on this computer only. Nothing you make is uploaded.").c_str());
  gtk_window_set_transient_for(GTK_WINDOW(about), window_);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace ov::shell
