#pragma once
// A window that does nothing, for ops tests that need a host; it notes what it was asked to
// reveal and the folders it was asked to open.
#include <functional>
#include <string>
#include <vector>

#include "shell_host.h"

namespace ov::shell::test {

struct NullHost : ShellHost {
  std::vector<std::string> revealed;
  std::vector<std::string> opened;
  void applyTheme(const std::string&) override {}
  void languageChanged() override {}
  void reveal(const std::string& path) override { revealed.push_back(path); }
  void openFolder(const std::string& path) override { opened.push_back(path); }
  bool copyText(const std::string&) override { return true; }
  void openLink(const std::string&) override {}
  bool openPrivacy() override { return false; }
  void snapshot(const std::string&, std::function<void()> done) override { done(); }
  void resizeContent(double, double) override {}
  void dropped(const std::string&) override {}
  void catchUpVoices() override {}
};

}  // namespace ov::shell::test
