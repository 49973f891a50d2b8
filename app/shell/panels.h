#pragma once
// The file panels that bridge ops show: open, save and folder choosers. Each one answers
// later, on the main thread, through its callback; the window's implementation shows
// asynchronous native dialogs, tests answer from a script.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov::shell {

class Panels {
 public:
  using Files = std::function<void(std::vector<std::filesystem::path>)>;  // empty: cancelled
  using File = std::function<void(std::optional<std::filesystem::path>)>;  // none: cancelled

  virtual ~Panels() = default;
  // Files whose extensions (lower case, no dot) are in exts; any file when exts is empty.
  virtual void openFiles(const std::string& message, const std::string& prompt,
                         const std::vector<std::string>& exts, bool several, Files done) = 0;
  // One folder; new folders may be made.
  virtual void chooseFolder(const std::string& message, File done) = 0;
  // A file to write, the panel titled message, the name field holding suggestedName; ext (no
  // dot) restricts the offered files when not empty.
  virtual void saveFile(const std::string& message, const std::string& suggestedName, const std::string& ext,
                        File done) = 0;
};

}  // namespace ov::shell
