#pragma once
// A window test that does what no person can (opens a menu with no event behind it) may let the
// toolkit's warning about just that pass, for as long as this lives.
#include <string>

class ToolkitMessageAllowed {
 public:
  explicit ToolkitMessageAllowed(std::string text);
  ~ToolkitMessageAllowed();
  ToolkitMessageAllowed(const ToolkitMessageAllowed&) = delete;
  ToolkitMessageAllowed& operator=(const ToolkitMessageAllowed&) = delete;
};
