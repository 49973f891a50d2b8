#pragma once
// The quit handshake with the page: a quit (and closing the window, which quits) waits for the
// page to save and close its open book and for the stores it has asked for (the takes of closed
// books too, with no book open), but never longer than 3 seconds, and the page can delay a quit
// but not cancel it. Only a running export makes it ask first.
#include <functional>
#include <memory>

namespace ov::shell {

class CloseQuit : public std::enable_shared_from_this<CloseQuit> {
 public:
  static constexpr double kWaitSeconds = 3.0;
  static constexpr const char* kQuitScript =
      "const a = document.activeElement; if (a && a.blur) a.blur(); "
      "if (window.OVApp) await OVApp.closeBook(); return 1;";

  struct Hooks {
    // Runs kQuitScript; calls done once it settles, whatever its outcome.
    std::function<void(std::function<void()> done)> runQuitScript;
    // Calls fn on the main queue after the given seconds.
    std::function<void(double seconds, std::function<void()> fn)> after;
    std::function<void()> terminate;                // the quit answer: end the application
    // Whether an export is writing a file, and the question whether to quit anyway (answer
    // true: quit and stop it). Without them a quit never asks.
    std::function<bool()> exportRunning;
    std::function<void(std::function<void(bool quit)> answer)> askQuitDuringExport;
  };

  static std::shared_ptr<CloseQuit> create(Hooks hooks);

  // The page's report through "bookOpen".
  void setBookOpen(bool open) { bookOpen_ = open; }
  bool bookOpen() const { return bookOpen_; }

  // True: terminate now (no page to ask). False: the answer comes later through terminate (at
  // most once).
  bool shouldTerminate(bool pageReady, bool haveWebView);
  void quitReply();
  bool quitReplied() const { return quitReplied_; }

  // Asked before a quit or a window close: true when it may go on now. While an export runs
  // the user is asked first (once, however often they press quit meanwhile) and false comes
  // back; proceed runs when they choose to quit. Nothing happens when they keep exporting.
  bool exportAllowsQuit(std::function<void()> proceed);

 private:
  explicit CloseQuit(Hooks hooks) : hooks_(std::move(hooks)) {}
  Hooks hooks_;
  bool bookOpen_ = false;
  bool quitReplied_ = false;
  bool askingAboutExport_ = false;
  bool quitDuringExportChosen_ = false;
};

}  // namespace ov::shell
