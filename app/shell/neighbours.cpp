#include "neighbours.h"

#include <iostream>

#include "audio/playback.h"
#include "audio/studio.h"
#include "publishing/backdrop_check.h"
#include "publishing/epub_maker.h"
#include "publishing/fonts.h"
#include "publishing/video_maker.h"
#include "engines/engines.h"
#include "engines/text_engine.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "library/app_globals.h"
#include "library/import_dump.h"
#include "library/store.h"
#include "platform/hardware.h"
#include "studio_ops.h"
#include "take_folders.h"
#include "voice_making.h"

namespace ov::shell::neighbours {

std::string appVersion() { return ov::kAppVersion; }

fs::path booksDir() { return ov::Store::books(); }

fs::path supportDir() { return ov::Store::support(); }

std::optional<fs::path> builtinVoicesDir() { return ov::Store::builtinVoices(); }

int sweepLeftovers() { return ov::Store::sweepLeftovers(); }

void setStoreRoot(const fs::path& root) { ov::Store::setTest(root); }

void setResources(const fs::path& shareFolder) { ov::Store::setResources(shareFolder); }

fs::path enginesDir() { return ov::Engines::dir(); }

int workerThreads() { return ov::workerThreads(); }

bool arm64() { return ov::isArm64(); }

int runImportDump(const std::string& path) {
  int status = ov::runImportDump(path, std::cout);
  std::cout.flush();
  return status;
}

void registerFonts(const fs::path& shareFolder) {
  ov::publishing::registerAppFonts(shareFolder / "web" / "fonts");
}

int runBackdrops(const std::vector<std::string>& args) {
  const std::string theme = args.size() > 1 ? args[1] : "tangerine";
  return ov::publishing::runBackdropCheck(args.at(0), theme, std::cout);
}

namespace {
// A worker's event as the page shows it: a take's path, its folder and any error text that
// names them read as the folder's path, never the held folder's path the worker was given.
void showTakePaths(Json& value) {
  if (value.is_string()) {
    value = shownTakeText(value.get<std::string>());
  } else if (value.is_structured()) {
    for (Json& item : value) showTakePaths(item);
  }
}

Json shownVoiceEvent(Json event) {
  showTakePaths(event);
  return event;
}
}  // namespace

void wireEvents(const std::function<void(const Json&)>& push) {
  // The cloned-voice client's events keep the bake attempts up to date before the page sees them.
  if (push) {
    ov::VoiceEngine::shared().onEvent = [push](const Json& event) {
      const Json shown = shownVoiceEvent(event);
      voices::noteVoiceNotMade(shown);
      push(shown);
    };
    ov::VoiceEngine::fast().onEvent = [push](const Json& event) { push(shownVoiceEvent(event)); };
  } else {
    ov::VoiceEngine::shared().onEvent = nullptr;
    ov::VoiceEngine::fast().onEvent = nullptr;
  }
  ov::Studio::shared().onEvent = push;
  ov::EpubMaker::shared().onEvent = push;
  ov::publishing::VideoMaker::shared().onEvent = push;
  if (push)
    ov::TextEngine::shared().onEvent = [push](const Json& event) { push(shownVoiceEvent(event)); };
  else
    ov::TextEngine::shared().onEvent = nullptr;
  setEngineEventHook(push);
}

void configureVoice() { configureSpeechClients(engines()); }

void catchUpVoices() { voices::pageReady(); }

bool exportRunning() {
  return ov::Studio::shared().isExporting() || ov::EpubMaker::shared().busy ||
         ov::publishing::VideoMaker::shared().isBusy();
}

void shutdownServices() {
  // Exports stop, and the temporaries they were writing beside their targets in the user's
  // folders go now: the process ends before the export threads could remove them.
  ov::Studio::shared().cancel();
  ov::publishing::VideoMaker::shared().cancel();
  ov::AtomicFile::removeUncommitted();
  // The lines still queued stay so in their books, a paused run at the next start.
  ov::VoiceEngine::shared().shutdown(false);
  ov::VoiceEngine::fast().shutdown(false);
  ov::TextEngine::shared().shutdown();
  ov::Playback::shared().stop();
}

}  // namespace ov::shell::neighbours
