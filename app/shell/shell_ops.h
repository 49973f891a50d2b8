#pragma once
// The ops the shell answers itself, registered per group. Later groups (engines, audio,
// publishing, library, import, voices) add their own register functions beside these.
#include <memory>
#include <optional>
#include <string>

#include "bridge.h"
#include "panels.h"
#include "close_quit.h"
#include "page_recovery.h"
#include "settings_file.h"
#include "shell_host.h"

namespace ov::shell {

class FolderWatch;

struct ShellContext {
  Bridge& bridge;
  Prefs& prefs;
  std::shared_ptr<CloseQuit> closeQuit;
  ShellHost& host;
  std::optional<std::string> openAtLaunch;  // a file opened before "ready"
  Panels* panels = nullptr;                 // the open, save and folder choosers
  std::string openBook{};                   // the id the page reported with "bookOpen"
  PageRecovery recovery{};                  // a page loaded again after its process ended
  // Books coming into the library's folder or leaving it.
  std::shared_ptr<FolderWatch> booksWatch{};
};

// "ready", "appInfo", "bookOpen", "prefsGet", "prefsSet". After the page was loaded again,
// "ready" answers {"ok": true, "restored": {"reason", "book"}}.
void registerAppOps(ShellContext& ctx);
// "reveal", "copyText", "openLink", "openPrivacy" and the test ops.
void registerDesktopOps(ShellContext& ctx);
void registerShellOps(ShellContext& ctx);

// The one kind of link "openLink" opens: scheme exactly "https" and a well-formed URL.
bool isOpenableLink(const std::string& url);

}  // namespace ov::shell
