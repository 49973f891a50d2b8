#include "desktop_launch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "library_lock.h"

namespace ov::shell {

namespace {

struct Running {
  StudioApp::Options options;
  GtkApplication* gtkApp = nullptr;
  std::unique_ptr<StudioApp> studio;
  std::optional<LibraryLock> library;
  bool refused = false;  // the library's lock was not taken

  void ensureStarted() {
    if (studio || refused) return;
    LockRefusal why;
    library = LibraryLock::take(why);
    if (!library) {
      // Another studio holds the library and no session bus joins the two (else this launch
      // would have handed over its files), or the lock cannot be taken at all: this one says
      // so and ends rather than work on the library unlocked.
      refused = true;
      g_application_hold(G_APPLICATION(gtkApp));
      tellLibraryRefused(options.settingsFile, why);
      g_application_release(G_APPLICATION(gtkApp));
      g_application_quit(G_APPLICATION(gtkApp));
      return;
    }
    StudioApp::Options o = options;
    GtkApplication* app = gtkApp;
    o.onTerminate = [app] {
      g_application_release(G_APPLICATION(app));
      g_application_quit(G_APPLICATION(app));
    };
    g_application_hold(G_APPLICATION(gtkApp));
    studio = std::make_unique<StudioApp>(std::move(o));
    studio->start();
  }
};

// Without a session bus, registering would fail or start one: run as a lone instance then.
bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  return g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

int runDesktopApp(StudioApp::Options options, const std::vector<std::string>& files) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  if (!sessionBusReachable()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* gtkApp = gtk_application_new(kApplicationId, flags);
  Running running{std::move(options), gtkApp, nullptr};

  g_signal_connect(gtkApp, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* r = static_cast<Running*>(data);
                     bool fresh = !r->studio;
                     r->ensureStarted();
                     if (!fresh && r->studio && r->studio->window()) gtk_window_present(r->studio->window());
                   }),
                   &running);
  g_signal_connect(gtkApp, "open",
                   G_CALLBACK(+[](GApplication*, GFile** gfiles, gint count, gchar*, gpointer data) {
                     auto* r = static_cast<Running*>(data);
                     r->ensureStarted();
                     if (!r->studio) return;
                     std::vector<std::string> paths;
                     for (gint i = 0; i < count; ++i) {
                       if (char* path = g_file_get_path(gfiles[i])) {
                         paths.emplace_back(path);
                         g_free(path);
                       }
                     }
                     r->studio->openFiles(paths);
                   }),
                   &running);

  // The files follow "--" so that no file name is taken for an option.
  std::vector<std::string> args = {"orvane-studio"};
  if (!files.empty()) args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtkApp), static_cast<int>(args.size()), argv.data());
  running.studio.reset();
  if (running.refused && status == 0) status = 1;
  g_object_unref(gtkApp);
  return status;
}

}  // namespace ov::shell
