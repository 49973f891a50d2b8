#include "folder_watch.h"

#include <set>

namespace ov::shell {

namespace fs = std::filesystem;

FolderWatch::FolderWatch(fs::path folder, std::chrono::milliseconds quiet, std::function<void()> changed, bool inner)
    : folder_(std::move(folder)), quiet_(quiet), inner_(inner), changed_(std::move(changed)) {
  watch(folder_);
  if (inner_) followFolders();
}

FolderWatch::~FolderWatch() {
  if (timer_) g_source_remove(timer_);
  for (auto& [dir, monitor] : monitors_) {
    g_signal_handlers_disconnect_by_data(monitor, this);
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
}

void FolderWatch::watch(const fs::path& dir) {
  GFile* file = g_file_new_for_path(dir.c_str());
  // A folder that is not there yet is watched for its coming (GIO watches its parent).
  GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(file);
  if (!monitor) return;
  g_signal_connect(monitor, "changed", G_CALLBACK(&FolderWatch::onEvent), this);
  monitors_[dir] = monitor;
}

void FolderWatch::followFolders() {
  std::set<fs::path> now{folder_};
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) now.insert(it->path());
  }
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (now.contains(it->first)) {
      ++it;
      continue;
    }
    g_signal_handlers_disconnect_by_data(it->second, this);
    g_file_monitor_cancel(it->second);
    g_object_unref(it->second);
    it = monitors_.erase(it);
  }
  for (const fs::path& dir : now)
    if (!monitors_.contains(dir)) watch(dir);
}

void FolderWatch::onEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
  auto* watch = static_cast<FolderWatch*>(self);
  // A folder placed in it is watched at once: the files copied into it come next.
  if (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_DELETED ||
      event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_MOVED_OUT ||
      event == G_FILE_MONITOR_EVENT_RENAMED) {
    if (watch->inner_) watch->followFolders();
  } else if (!watch->inner_) {
    // Only what comes and goes counts: a file changed in place inside is no new book.
    return;
  }
  // One call for a burst of changes, a moment after the last.
  if (watch->timer_) g_source_remove(watch->timer_);
  watch->timer_ = g_timeout_add(static_cast<guint>(watch->quiet_.count()), &FolderWatch::onQuiet, watch);
}

gboolean FolderWatch::onQuiet(gpointer self) {
  auto* watch = static_cast<FolderWatch*>(self);
  watch->timer_ = 0;
  watch->changed_();
  return G_SOURCE_REMOVE;
}

}  // namespace ov::shell
