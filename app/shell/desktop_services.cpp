// Desktop services: showing a file in the file manager, the clipboard, links.
#include <cstdio>
#include <memory>

#include "studio_app.h"

namespace ov::shell {

namespace {
// One reveal in flight: asks the file manager over D-Bus to show the file selected (or, for
// "ShowFolders", to open the folder itself), and opens the folder with the desktop's default
// application when no file manager answers.
struct Reveal {
  std::string fileUri, folderUri;
  const char* method = "ShowItems";
  void openFolder() const {
    if (!folderUri.empty()) g_app_info_launch_default_for_uri(folderUri.c_str(), nullptr, nullptr);
  }
  static void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer) g_variant_unref(answer);
    if (error) {
      g_error_free(error);
      r->openFolder();
    }
  }
  static void gotBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reveal*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
      r->openFolder();
      delete r;
      return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", r->fileUri.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", r->method, g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &Reveal::shown, r);
    g_object_unref(bus);
  }
};
}  // namespace

void StudioApp::reveal(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  auto* r = new Reveal;
  char* uri = g_file_get_uri(file);
  r->fileUri = uri;
  g_free(uri);
  if (parent) {
    char* parentUri = g_file_get_uri(parent);
    r->folderUri = parentUri;
    g_free(parentUri);
    g_object_unref(parent);
  }
  g_object_unref(file);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::gotBus, r);
}

void StudioApp::openFolder(const std::string& path) {
  GFile* folder = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(folder);
  g_object_unref(folder);
  auto* r = new Reveal;
  r->fileUri = uri;
  r->folderUri = uri;
  r->method = "ShowFolders";
  g_free(uri);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::gotBus, r);
}

bool StudioApp::copyText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return true;
}

void StudioApp::openLink(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "orvane-studio: cannot open the link: %s\n", error ? error->message : "no handler");
    if (error) g_error_free(error);
  }
}

// Linux desktops grant applications the user's folders without a settings pane to visit.
bool StudioApp::openPrivacy() { return false; }

}  // namespace ov::shell
