#pragma once
// What the shell uses of the other subsystems in one place: the library roots, the engine
// clients, playback and the manuscript dump, and the one route of their events to the page.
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
// Removes what killed or crashed runs left in the library (staging folders, partial project
// files, temporaries of atomic writes); slow on a large library, so off the main thread.
int sweepLeftovers();
// Points the whole library at another folder (OV_STORE's job), for tests.
void setStoreRoot(const fs::path& root);
// Points the library's resources at the given share folder (share/orvane-studio).
void setResources(const fs::path& shareFolder);

// The engines folder (OV_ENGINES_DIR, else "engines" in the user's data folder); created.
fs::path enginesDir();
// Worker thread count: physical cores clamped to 2..8.
int workerThreads();
bool arm64();

// "--import-dump".
int runImportDump(const std::string& path);

// The application's fonts (share/orvane-studio/web/fonts) for the drawn video frames and
// the rest of the process.
void registerFonts(const fs::path& shareFolder);

// "--backdrops": every design's stills and motion lines.
int runBackdrops(const std::vector<std::string>& args);

// Hands every event of the reporting services (the speech and text clients, the chapter
// assembler, the engine manager, the video and EPUB makers) to push: the one way their
// events reach the page.
void wireEvents(const std::function<void(const Json&)>& push);
// Configures the speech clients from the installed engine files.
void configureVoice();
// The page is ready: queues the voice making that earlier runs left undone.
void catchUpVoices();
// An audiobook, read-along book or video export is writing a file.
bool exportRunning();
// On termination: exports stop and their temporaries go, both speech clients and the text
// client quit their workers, playback stops.
void shutdownServices();

}  // namespace ov::shell::neighbours
