#pragma once
// What the shell uses of the other subsystems: the library roots, the engine clients,
// playback and the manuscript dump. Each is called from here only, so the shell builds and
// runs while a neighbour is still missing; a missing one falls back to the plain behaviour
// noted beside it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace ov::shell::neighbours {

namespace fs = std::filesystem;

std::string appVersion();

// Library roots (created on access, the built-in voices aside).
fs::path booksDir();
fs::path supportDir();
std::optional<fs::path> builtinVoicesDir();
// Points the whole library at another folder (OV_STORE's job), for tests.
void setStoreRoot(const fs::path& root);
// Points the library's resources at the given share folder (share/orvane-studio).
void setResources(const fs::path& shareFolder);

// The engines folder (OV_ENGINES_DIR, else "engines" in the user's data folder); created.
fs::path enginesDir();
// Worker thread count: physical cores clamped to 2..8.
int workerThreads();
bool arm64();

// "--import-dump": false when the manuscript readers are not built into this program.
bool importDumpAvailable();
int runImportDump(const std::string& path);

// The application's fonts (share/orvane-studio/web/fonts) for the drawn video frames and
// the rest of the process.
void registerFonts(const fs::path& shareFolder);

// "--backdrops": false when the video frame drawing is not built into this program.
bool backdropsAvailable();
int runBackdrops(const std::vector<std::string>& args);

// Hands every event of the reporting services (the speech and text clients, the chapter
// assembler, the video and EPUB makers) to push.
void wireEvents(const std::function<void(const Json&)>& push);
// Configures the speech clients from the installed engine files.
void configureVoice();
// Queues the voice making that earlier runs left undone.
void catchUpVoices();
// On termination: both speech clients and the text client quit their workers, playback stops.
void shutdownServices();

}  // namespace ov::shell::neighbours
