#include "neighbours.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/hardware.h"

#if OV_HAVE_LIBRARY
#include <iostream>

#include "library/app_globals.h"
#include "library/import_dump.h"
#include "library/store.h"
#endif
#if OV_HAVE_PUBLISHING
#include <iostream>

#include "publishing/backdrop_check.h"
#include "publishing/fonts.h"
#include "publishing/video_maker.h"
#endif
#if OV_HAVE_AUDIO
#include "audio/playback.h"
#include "audio/studio.h"
#endif
#if OV_HAVE_STUDIO_OPS
#include "studio_ops.h"
#endif
#if OV_HAVE_ENGINES
#include "engines/engines.h"
#include "engines/text_engine.h"
#include "engines/voice_engine.h"
#endif

namespace ov::shell::neighbours {

namespace {
[[maybe_unused]] const char* const kFolderName = "Orvane Audiobook Studio";

[[maybe_unused]] fs::path made(fs::path p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

[[maybe_unused]] fs::path userDataFolder() {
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

void setStoreRoot(const fs::path& root) {
#if OV_HAVE_LIBRARY
  ov::Store::setTest(root);
#else
  ::setenv("OV_STORE", root.c_str(), 1);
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
#if OV_HAVE_ENGINES
  return ov::Engines::dir();
#else
  if (const char* v = std::getenv("OV_ENGINES_DIR")) return made(v);
  return made(userDataFolder() / kFolderName / "engines");
#endif
}

int workerThreads() {
#if OV_HAVE_ENGINES
  return ov::VoiceEngine::threads();
#else
  return std::clamp(ov::physicalCoreCount(), 2, 8);
#endif
}

bool arm64() {
#if OV_HAVE_ENGINES
  return ov::VoiceEngine::appleSilicon();
#else
  return ov::isArm64();
#endif
}

bool importDumpAvailable() {
#if OV_HAVE_LIBRARY
  return true;
#else
  return false;
#endif
}

int runImportDump(const std::string& path) {
#if OV_HAVE_LIBRARY
  int status = ov::runImportDump(path, std::cout);
  std::cout.flush();
  return status;
#else
  (void)path;
  return 2;
#endif
}

void registerFonts(const fs::path& shareFolder) {
#if OV_HAVE_PUBLISHING
  ov::publishing::registerAppFonts(shareFolder / "web" / "fonts");
#else
  (void)shareFolder;
#endif
}

bool backdropsAvailable() {
#if OV_HAVE_PUBLISHING
  return true;
#else
  return false;
#endif
}

int runBackdrops(const std::vector<std::string>& args) {
#if OV_HAVE_PUBLISHING
  const std::string theme = args.size() > 1 ? args[1] : "tangerine";
  return ov::publishing::runBackdropCheck(args.at(0), theme, std::cout);
#else
  (void)args;
  return 2;
#endif
}

void wireEvents(const std::function<void(const Json&)>& push) {
#if OV_HAVE_ENGINES
  // The cloned-voice client's events also feed the voice-making bookkeeping once it lands.
  ov::VoiceEngine::shared().onEvent = push;
  ov::VoiceEngine::fast().onEvent = push;
#endif
#if OV_HAVE_AUDIO
  ov::Studio::shared().onEvent = push;
#endif
#if OV_HAVE_PUBLISHING
  ov::publishing::VideoMaker::shared().onEvent = push;
#endif
  // The EPUB maker joins here with the publishing library.
#if OV_HAVE_ENGINES
  ov::TextEngine::shared().onEvent = push;
#endif
  (void)push;
}

void configureVoice() {
#if OV_HAVE_STUDIO_OPS
  configureSpeechClients(engines());
#endif
}
// The voice-making catch-up comes with the voice-making operations.
void catchUpVoices() {}

void shutdownServices() {
#if OV_HAVE_ENGINES
  ov::VoiceEngine::shared().shutdown();
  ov::VoiceEngine::fast().shutdown();
  ov::TextEngine::shared().shutdown();
#endif
#if OV_HAVE_AUDIO
  ov::Playback::shared().stop();
#endif
}

}  // namespace ov::shell::neighbours
