/*
 * Decides whether the application may end now or must wait. Quitting waits for the page's script
 * or a timer, whichever answers first, and a running export needs a yes first. Both methods return
 * at once and finish in callbacks that hold only weak references.
 */
#include "close_quit.h"

namespace ov::shell {

std::shared_ptr<CloseQuit> CloseQuit::create(Hooks hooks) {
  return std::shared_ptr<CloseQuit>(new CloseQuit(std::move(hooks)));
}

bool CloseQuit::shouldTerminate(bool pageReady, bool haveWebView) {
  if (!pageReady || !haveWebView) return true;
  quitReplied_ = false;
  std::weak_ptr<CloseQuit> weak = weak_from_this();
  auto answer = [weak] {
    if (auto self = weak.lock()) self->quitReply();
  };
  hooks_.runQuitScript(answer);
  hooks_.after(kWaitSeconds, answer);
  return false;
}

bool CloseQuit::exportAllowsQuit(std::function<void()> proceed) {
  if (!hooks_.exportRunning || !hooks_.askQuitDuringExport || !hooks_.exportRunning()) return true;
  if (quitDuringExportChosen_) return true;
  if (askingAboutExport_) return false;
  askingAboutExport_ = true;
  std::weak_ptr<CloseQuit> weak = weak_from_this();
  hooks_.askQuitDuringExport([weak, proceed = std::move(proceed)](bool quit) {
    auto self = weak.lock();
    if (!self) return;
    self->askingAboutExport_ = false;
    if (!quit) return;
    // Set before proceed runs, so a renewed exportAllowsQuit returns true without asking again.
    self->quitDuringExportChosen_ = true;
    if (proceed) proceed();
  });
  return false;
}

void CloseQuit::quitReply() {
  // Script and timer both end here; the later one finds the flag set.
  if (quitReplied_) return;
  quitReplied_ = true;
  if (hooks_.terminate) hooks_.terminate();
}

}  // namespace ov::shell
