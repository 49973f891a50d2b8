#pragma once
// Runs an async function body in the page of a real web view and gives its result as JSON
// text, turning the main loop until the page answers or the time is up.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/main_queue.h"
#include "studio_app.h"

namespace ov::shell {

inline std::optional<std::string> runScript(WebKitWebView* web, const std::string& body,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  struct Result {
    bool done = false;
    std::optional<std::string> json;
  } result;
  webkit_web_view_call_async_javascript_function(
      web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          if (json) r->json = json;
          g_free(json);
          g_object_unref(value);
        }
        if (error) {
          ADD_FAILURE() << "script failed: " << error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &result);
  EXPECT_TRUE(MainQueue::runUntil([&] { return result.done; }, timeout));
  return result.json;
}

// The studio on the staged page, its settings in dir, answering with the given panels;
// started and waited for until the page is ready (nullptr when it never is).
inline std::unique_ptr<StudioApp> startStudio(const std::filesystem::path& dir, std::unique_ptr<Panels> panels) {
  StudioApp::Options options;
  options.webRoot = std::filesystem::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
  options.settingsFile = dir / "config" / "settings.json";
  options.onTerminate = [] {};
  auto app = std::make_unique<StudioApp>(std::move(options));
  app->setPanels(std::move(panels));
  app->start();
  if (!MainQueue::runUntil([&] { return app->bridge().ready(); }, std::chrono::seconds(60))) return nullptr;
  return app;
}

// What a shell command writes to its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A picture of the window in the test artifacts folder (OV_TEST_ARTIFACTS), when there is one.
inline void shootWindow(WebKitWebView* web, const std::string& name) {
  const char* artifacts = std::getenv("OV_TEST_ARTIFACTS");
  if (!artifacts || !*artifacts) return;
  std::error_code ec;
  std::filesystem::create_directories(artifacts, ec);
  runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                     Json((std::filesystem::path(artifacts) / name).string()).dump() + "})});");
}

// Runs the script until it answers true or the time is up.
inline bool waitForTrue(WebKitWebView* web, const std::string& script,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, timeout);
}

// Switches the page's language with its button; true once the page reads in the new direction.
inline bool switchLanguage(WebKitWebView* web, bool toArabic) {
  runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  return waitForTrue(web, std::string("return document.documentElement.dir === '") + (toArabic ? "rtl" : "ltr") + "';",
                     std::chrono::seconds(60));
}

}  // namespace ov::shell
