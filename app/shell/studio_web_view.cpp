// The web view glue: the view and its settings, the "ov" scheme, the "ot" bridge handler,
// navigation held on the app page, script evaluation, snapshots and content size.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "audio/playback.h"
#include "context_menu.h"
#include "main_thread_guard.h"
#include "platform/main_queue.h"
#include "studio_app.h"

namespace ov::shell {

namespace {
// Hands a reply to the page's waiting promise, holding a reference to the reply and to the
// context the value is made in until then.
void answerPage(WebKitScriptMessageReply* reply, JSCContext* context, std::optional<std::string> text) {
  // The reply and the context may be touched on the main thread only, so a call from elsewhere
  // posts itself with the same arguments. Both references travel with the posted call, and the run
  // that answers drops them.
  if (!onMainThread("a bridge reply")) {
    MainQueue::post([reply, context, text] { answerPage(reply, context, text); });
    return;
  }
  JSCValue* answer = nullptr;
  // No text becomes a JavaScript null, while an empty text stays a string, so the page can tell
  // the two apart. The string is built from bytes with their length, so a NUL inside the text does
  // not cut it short.
  if (text) {
    GBytes* bytes = g_bytes_new(text->data(), text->size());
    answer = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
  } else {
    answer = jsc_value_new_null(context);
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // These give back the references onScriptMessage took, so a reply may be answered once only: a
  // second run would use objects already released.
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}
}  // namespace

void StudioApp::makeWebView() {
  webContext_ = webkit_web_context_new();
  // The context keeps this as a bare pointer with no destroy notice, so the app has to outlive any
  // request made through it.
  webkit_web_context_register_uri_scheme(webContext_, "ov", &StudioApp::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ov");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ov");

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening. The detail after "::" must equal the name registered below, which the page uses as
  // messageHandlers.ot.
  g_signal_connect(content_, "script-message-with-reply-received::ot", G_CALLBACK(&StudioApp::onScriptMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ot", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Any value of OV_INSPECT turns the inspector on, even an empty one. onContextMenu reads this
  // setting back from the view.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("OV_INSPECT") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context and the content manager can be given to a view only while it is constructed, so
  // both must be fully set up before this call.
  web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_, "user-content-manager",
                                      content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // With alpha 0 the view paints no background of its own, and the window shows through wherever
  // the page draws nothing.
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(web_, &clear);
  g_signal_connect(web_, "decide-policy", G_CALLBACK(&StudioApp::onDecidePolicy), this);
  g_signal_connect(web_, "context-menu", G_CALLBACK(&StudioApp::onContextMenu), this);
  g_signal_connect(web_, "web-process-terminated", G_CALLBACK(&StudioApp::onWebProcessTerminated), this);
  wireDrops();
}

void StudioApp::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<StudioApp*>(self)->pageEnded(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crashed");
}

void StudioApp::pageEnded(const std::string& reason) {
  if (terminated_) return;
  std::fprintf(stderr, "orvane-studio: the page's process ended (%s)\n", reason.c_str());
  // Until the new page says "ready", events wait for it and a quit does not wait for a page.
  bridge_.pageGone();
  closeQuit_->setBookOpen(false);
  // What the page was playing stops with it: the page loaded again starts with its player idle,
  // and no take stays open behind it.
  Playback::shared().stop();
  // The recovery is told which book was open before the next line clears it; in the other order it
  // would always get an empty name.
  const bool again = context_->recovery.ended(reason, context_->openBook);
  context_->openBook.clear();
  if (!again) {
    std::fprintf(stderr, "orvane-studio: the page ended %d times before it started; not loading it again\n",
                 PageRecovery::kMaxEndsBeforeReady + 1);
    return;
  }
  // Loaded from the main loop, once WebKit has finished reporting the end.
  MainQueue::post([this, alive = std::weak_ptr<bool>(alive_)] {
    // The app may be gone or quitting by the time this runs. alive is tested first because web_
    // and terminated_ are members, readable only while the app exists.
    if (alive.lock() && web_ && !terminated_) webkit_web_view_load_uri(web_, kPageUri);
  });
}

void StudioApp::evaluate(const std::string& script) {
  if (!onMainThread("a page script")) {
    // The script is copied into the posted call, since the caller's string may not live that long;
    // if the app is destroyed first, the script is dropped.
    MainQueue::post([this, alive = std::weak_ptr<bool>(alive_), script] {
      if (alive.lock()) evaluate(script);
    });
    return;
  }
  if (!web_) return;
  // With no callback given, the result is lost, and so is any error the script throws.
  webkit_web_view_evaluate_javascript(web_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Turns WebKit's request into a SchemeRequest, lets scheme_ decide, and turns its reply into an
// error or a stream with status and headers. Each path finishes the request exactly once.
void StudioApp::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  // The page's media players ask for parts of a file with Range; a request without headers leaves
  // req.range unset.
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
  GInputStream* stream = nullptr;
  gint64 size = 0;
  // The reply's descriptor is duplicated so that the stream has one of its own to close, whatever
  // becomes of the reply's when it goes out of scope.
  if (reply.file) {
    // Streamed from the file by WebKit as the page reads it, never held whole in memory.
    const int fd = ::fcntl(*reply.file, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    // Reached also when the process has no descriptor left. The duplicate is closed here because
    // no stream has taken it over yet, and the page sees an ordinary 404.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      GError* error = g_error_new(g_quark_from_static_string("ov"), 404, "%s", "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // TRUE hands the descriptor to the stream, which closes it; closing it here as well could hit
    // a descriptor opened since under the same number.
    stream = g_unix_input_stream_new(fd, TRUE);
    size = static_cast<gint64>(st.st_size);
  } else {
    // Read before the body is moved out below, after which its size can no longer be relied on.
    size = static_cast<gint64>(reply.body.size());
    // The bytes hand the body over without a second copy of a long take.
    auto* body = new std::string(std::move(reply.body));
    // The pointer is taken from the moved string, not from reply.body: a short text lives inside
    // the string object itself. The string is deleted when the last reference to the bytes goes,
    // which is the stream's.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not freed here, unlike the stream and
  // the response.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean StudioApp::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  // Only the page served from ov://app may use the bridge; navigation is held there too.
  const char* current = app->web_ ? webkit_web_view_get_uri(app->web_) : nullptr;
  // A view with no address yet is refused too. The error makes the page's promise reject, and TRUE
  // tells WebKit that the message was handled.
  if (!current || !isAppPageUri(current)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  Json body;
  // A value with no JSON form, or text that does not parse, leaves body as a null Json, and
  // dispatch is still called with it.
  if (char* text = jsc_value_to_json(value, 0)) {
    body = parseJson(text).value_or(Json());
    g_free(text);
  }
  JSCContext* context = jsc_value_get_context(value);
  // The answer may come long after this handler returns, so the context and the reply are kept
  // alive until answerPage. Both references are taken before dispatch, which could answer straight
  // away.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  app->bridge_.dispatch(body, [reply, context](std::optional<std::string> text) {
    answerPage(reply, context, std::move(text));
  });
  return TRUE;
}

gboolean StudioApp::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  // Decisions about responses are left to WebKit's default. They are also of another class, so the
  // cast below would be wrong for them.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The app's own load of kPageUri passes through here as well, so isAppPageUri has to accept it
  // or the window stays blank. A new window is refused even for an app address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && isAppPageUri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean StudioApp::onContextMenu(WebKitWebView* web, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
  const bool inspector = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(web));
  // The result goes back to WebKit, where TRUE keeps the menu from being shown.
  return trimContextMenu(menu, webkit_hit_test_result_context_is_editable(hit), inspector);
}

void StudioApp::snapshot(const std::string& path, std::function<void()> done) {
  // The caller learns only that the attempt is over, not whether a picture was written.
  snapshotPng(path, [done = std::move(done)](bool, const std::string&) { done(); });
}

void StudioApp::snapshotPng(const std::string& path, std::function<void(bool, const std::string&)> done) {
  if (!web_) {
    // Here done runs before snapshotPng returns, while in the other cases it runs later from the
    // main loop; callers have to cope with both.
    done(false, "there is no page");
    return;
  }
  // Carries the path and done across the asynchronous call; the callback deletes it.
  struct Shot {
    std::string path;
    std::function<void(bool, const std::string&)> done;
  };
  webkit_web_view_get_snapshot(
      web_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool ok = false;
        std::string why;
        if (!surface) {
          why = error && error->message ? error->message : "no picture";
        } else if (shot->path.empty()) {
          why = "no file name";
        } else {
          // Written beside the target and renamed, so a failed write leaves no broken PNG.
          const std::string temp = shot->path + ".writing";
          cairo_status_t st = cairo_surface_write_to_png(surface, temp.c_str());
          std::error_code ec;
          if (st == CAIRO_STATUS_SUCCESS) std::filesystem::rename(temp, shot->path, ec);
          if (st != CAIRO_STATUS_SUCCESS || ec) {
            // The reason is read before the remove below, which overwrites ec.
            why = st != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(st) : ec.message();
            std::filesystem::remove(temp, ec);
          } else {
            ok = true;
          }
        }
        if (surface) cairo_surface_destroy(surface);
        if (error) g_error_free(error);
        auto finished = std::move(shot->done);
        delete shot;
        // Posted, so that done runs outside WebKit's callback, when the surface and the Shot are
        // already freed.
        MainQueue::post([finished = std::move(finished), ok, why] { finished(ok, why); });
      },
      new Shot{path, std::move(done)});
}

void StudioApp::resizeContent(double width, double height) {
  if (!window_) return;
  int menuHeight = menuBar_ ? gtk_widget_get_allocated_height(menuBar_) : 0;
  // The size asked for is the page's, so the menu's height is added: 1280 by 800 with a menu 30
  // high gives a window of 1280 by 830. Fractions are cut off, and sizes below 1 become 1 because
  // GTK refuses them.
  gtk_window_resize(window_, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)) + menuHeight);
}

}  // namespace ov::shell
