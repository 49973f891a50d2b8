#pragma once
// A folder and the folders directly in it, watched for files that come, change or go: `changed`
// runs on the main loop once the folder has been quiet for a moment after a change (a file
// copied in by hand changes many times before it is whole). With `inner` false only what comes
// into the folder itself or leaves it counts, not what changes inside its folders. Main thread
// only.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace ov::shell {

class FolderWatch {
 public:
  FolderWatch(std::filesystem::path folder, std::chrono::milliseconds quiet, std::function<void()> changed,
              bool inner = true);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  static void onEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self);
  static gboolean onQuiet(gpointer self);
  void watch(const std::filesystem::path& dir);
  // The folders in the folder watched as they are now: new ones added, gone ones dropped.
  void followFolders();

  std::filesystem::path folder_;
  std::chrono::milliseconds quiet_;
  bool inner_;
  std::function<void()> changed_;
  std::map<std::filesystem::path, GFileMonitor*> monitors_;
  guint timer_ = 0;
};

}  // namespace ov::shell
