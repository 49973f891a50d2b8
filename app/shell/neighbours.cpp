#include "neighbours.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/hardware.h"

#if OV_HAVE_LIBRARY
#include "library/app_globals.h"
#include "library/store.h"
#endif

namespace ov::shell::neighbours {

namespace {
const char* const kFolderName = "Orvane Audiobook Studio";

fs::path made(fs::path p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

fs::path userDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  return fs::path(g_get_home_dir()) / ".local" / "share";
}

#if !OV_HAVE_LIBRARY
// Until the library is linked: the same roots, OV_STORE honoured.
std::optional<fs::path> fallbackResources;

std::optional<fs::path> storeOverride() {
  const char* v = std::getenv("OV_STORE");
  if (!v) return std::nullopt;
  return fs::path(v);
}

fs::path documentsFolder() {
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (docs && *docs) return docs;
  return fs::path(g_get_home_dir()) / "Documents";
}
#endif
}  // namespace

std::string appVersion() {
#if OV_HAVE_LIBRARY
  return ov::kAppVersion;
#else
  return "1.0.81";
#endif
}

fs::path booksDir() {
#if OV_HAVE_LIBRARY
  return ov::Store::books();
#else
  if (auto t = storeOverride()) return made(*t / "Books");
  return made(documentsFolder() / kFolderName);
#endif
}

fs::path supportDir() {
#if OV_HAVE_LIBRARY
  return ov::Store::support();
#else
  if (auto t = storeOverride()) return made(*t / "Support");
  return made(userDataFolder() / kFolderName);
#endif
}

std::optional<fs::path> builtinVoicesDir() {
#if OV_HAVE_LIBRARY
  return ov::Store::builtinVoices();
#else
  if (!fallbackResources) return std::nullopt;
  return *fallbackResources / "voices";
#endif
}

void setResources(const fs::path& shareFolder) {
#if OV_HAVE_LIBRARY
  ov::Store::setResources(shareFolder);
#else
  fallbackResources = shareFolder;
#endif
}

fs::path enginesDir() {
  if (const char* v = std::getenv("OV_ENGINES_DIR")) return made(v);
  return made(userDataFolder() / kFolderName / "engines");
}

int workerThreads() { return std::clamp(ov::physicalCoreCount(), 2, 8); }
bool arm64() { return ov::isArm64(); }

// The manuscript dump, the engine clients, the chapter assembler, playback and the
// publishing makers join here as their libraries land; until then these do nothing.
bool importDumpAvailable() { return false; }
int runImportDump(const std::string&) { return 2; }
void wireEvents(const std::function<void(const Json&)>&) {}
void configureVoice() {}
void catchUpVoices() {}
void shutdownServices() {}

}  // namespace ov::shell::neighbours
