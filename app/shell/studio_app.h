#pragma once
// The desktop application: the window with its menus, the web view that shows the page, the
// "ov" scheme, the "ot" bridge handler, appearance, and the close and quit handshake.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "close_quit.h"
#include "panels.h"
#include "scheme_handler.h"
#include "settings_file.h"
#include "shell_host.h"
#include "shell_ops.h"
#include "window_fit.h"

namespace ov::shell {

class StudioApp : public ShellHost {
 public:
  static constexpr const char* kPageUri = "ov://app/index.html";
  struct Options {
    std::filesystem::path webRoot;        // the page's folder (share/orvane-studio/web)
    std::filesystem::path settingsFile;   // settings.json
    std::optional<Json> testPrefs;        // screenshot mode: preferences that are never stored
    std::function<void()> onTerminate;    // default: leave gtk_main
  };

  explicit StudioApp(Options options);
  ~StudioApp() override;
  StudioApp(const StudioApp&) = delete;
  StudioApp& operator=(const StudioApp&) = delete;
  // Tests answer the file panels themselves; set before the window is made.
  void setPanels(std::unique_ptr<Panels> panels) { panels_ = std::move(panels); }

  // The start-up sequence; the display must be open (gtk_init_check done).
  void start();
  // Files opened from the desktop (command line, or a later launch): the first counts.
  void openFiles(const std::vector<std::string>& paths);
  // Quit: asks the page to close its book (at most 3 s) when it has one open, then ends.
  void requestQuit();
  // The window's close button or menu item: a quit (the page saves its book first, CloseQuit).
  void closeWindow();
  bool terminated() const { return terminated_; }

  Bridge& bridge() { return bridge_; }
  WebKitWebView* webView() { return web_; }
  GtkWidget* menuBar() { return menuBar_; }
  GtkWindow* window() { return window_; }
  CloseQuit& closeQuit() { return *closeQuit_; }
  // Evaluates a script in the page without waiting for its result.
  void evaluatePage(const std::string& script) { evaluate(script); }
  // A picture of the visible page as PNG at path (written whole or not at all); done gets
  // whether it was written and, when not, why.
  void snapshotPng(const std::string& path, std::function<void(bool, const std::string&)> done);

  // ShellHost
  void applyTheme(const std::string& name) override;
  void languageChanged() override;
  void reveal(const std::string& path) override;
  void openFolder(const std::string& path) override;
  bool copyText(const std::string& text) override;
  void openLink(const std::string& url) override;
  bool openPrivacy() override;
  void snapshot(const std::string& path, std::function<void()> done) override;
  void resizeContent(double width, double height) override;
  void dropped(const std::string& path) override;
  void catchUpVoices() override;

 private:
  void buildMenu();
  void makeWebView();
  void makeWindow();
  void restoreFrame();
  void saveFrame();
  void terminateNow();
  void menuAction(const std::string& action);
  void undoOrAskPage(const std::string& action);
  void showAbout();
  void evaluate(const std::string& script);

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  // The page's web process ended: the page is loaded again and reopens the open book.
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  void pageEnded(const std::string& reason);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  // The right-click menu: editing items in text fields only, never Back, Forward or Reload.
  static gboolean onContextMenu(WebKitWebView* web, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer self);
  void askQuitDuringExport(std::function<void(bool)> answer);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self);
  static void onMenuItem(GtkMenuItem* item, gpointer self);
  void wireDrops();

  Options options_;
  SettingsFile settings_;
  Prefs prefs_;
  Bridge bridge_;
  std::shared_ptr<CloseQuit> closeQuit_;
  std::unique_ptr<ShellContext> context_;
  std::unique_ptr<Panels> panels_;
  SchemeHandler scheme_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  WebKitWebView* web_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<gboolean> systemDark_;
  std::optional<Rect> lastFrame_;
  bool terminated_ = false;
  bool dragging_ = false;
};

// The page folder beside the running program: ../share/orvane-studio/web from bin/.
std::filesystem::path defaultShareFolder();

}  // namespace ov::shell
