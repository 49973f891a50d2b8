/*
 * Keeps one granted activity per token in a map, where an entry's presence means held and erasing
 * it ends the activity. set() asks the current platform function, by default a blocking D-Bus call
 * to logind, only for a token not yet in the map. The map and the function are shared statics
 * without a lock, so the calls belong on one thread.
 */
#include "busy.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>

namespace ov::Busy {

namespace {

// Holding the file descriptor logind hands out is what holds the inhibitor.
struct LogindInhibitor : Activity {
  explicit LogindInhibitor(int fd) : fd(fd) {}
  ~LogindInhibitor() override { ::close(fd); }
  int fd;
};

std::unique_ptr<Activity> logindInhibit(const std::string& reason) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {  // no system bus (a container, a test machine): quietly not held
    g_clear_error(&err);
    return nullptr;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Orvane Audiobook Studio", reason.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  std::unique_ptr<Activity> activity;
  if (reply && fds) {
    gint32 index = 0;
    g_variant_get(reply, "(h)", &index);
    // Returns a duplicate of the descriptor, so this one stays open when the list and its own copy
    // are released below.
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd >= 0) activity = std::make_unique<LogindInhibitor>(fd);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_clear_error(&err);
  return activity;
}

Platform& platform() {
  static Platform p = logindInhibit;
  return p;
}

std::map<std::string, std::unique_ptr<Activity>>& tokens() {
  static std::map<std::string, std::unique_ptr<Activity>> t;
  return t;
}

}  // namespace

void set(const std::string& token, bool on) {
  auto& map = tokens();
  if (on) {
    if (map.count(token)) return;
    auto activity = platform()("Orvane Audiobook Studio: " + token);
    // A refusal is not stored, so held() stays false and the next set(token, true) asks again.
    if (activity) map[token] = std::move(activity);
    return;
  }
  map.erase(token);  // destroying the activity ends it
}

bool held(const std::string& token) { return tokens().count(token) > 0; }

// Activities already granted stay in the map and end as before.
void setPlatformForTesting(Platform p) { platform() = p ? std::move(p) : Platform(logindInhibit); }

}  // namespace ov::Busy
