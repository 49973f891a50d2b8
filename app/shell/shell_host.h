#pragma once
// What the bridge ops ask of the window side. The GTK window implements it; tests use a fake.
#include <functional>
#include <string>

namespace ov::shell {

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // "dark", "light", anything else follows the system.
  virtual void applyTheme(const std::string& name) = 0;
  // The interface language changed: rebuild the menus and retitle the window.
  virtual void languageChanged() = 0;
  // Shows the file selected in the file manager (need not exist).
  virtual void reveal(const std::string& path) = 0;
  // Opens a folder in the file manager.
  virtual void openFolder(const std::string& path) = 0;
  virtual bool copyText(const std::string& text) = 0;
  // Opens a link that has been checked to be https.
  virtual void openLink(const std::string& url) = 0;
  virtual bool openPrivacy() = 0;
  // Writes a PNG of the page's visible area (failures skipped), then calls done.
  virtual void snapshot(const std::string& path, std::function<void()> done) = 0;
  virtual void resizeContent(double width, double height) = 0;
  // A file opened before the page was ready, handed over on "ready".
  virtual void dropped(const std::string& path) = 0;
  virtual void catchUpVoices() = 0;
};

}  // namespace ov::shell
