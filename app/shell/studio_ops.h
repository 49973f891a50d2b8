#pragma once
// The op groups that reach into the library, the audio services and the engines.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engines/engines.h"
#include "shell_ops.h"

namespace ov::shell {

// "engines", "textJob", "textCancel", "voiceEngine", "synth", "synthCancel", "synthPause",
// "synthResume".
void registerEngineOps(ShellContext& ctx);
// "soundList", "soundPath", "chooseAudio", "previewChapter", "studioCancel", "export" and playback.
void registerAudioOps(ShellContext& ctx);
// Books, their takes, covers and kept source files.
void registerLibraryOps(ShellContext& ctx);
// "importDoc", "importDocs", "importLink", "importPath", "projectOpen", "projectSave",
// "projectPackage".
void registerImportOps(ShellContext& ctx);
// The files the audio panels offer ("chooseAudio", "voiceAddFile").
const std::vector<std::string>& audioPanelExts();
// "voiceList", "voiceAddFile", "voiceRecordStart", "voiceRecordLevel", "voiceRecordStop",
// "voiceDelete", "voiceRename".
void registerVoiceOps(ShellContext& ctx);
void registerStudioOps(ShellContext& ctx);
// "phoneShare", "phoneShareStop".
void registerPhoneShareOps(ShellContext& ctx);
// Where the user chose, in an export panel, to put a file (or the folder of a book's
// chapter files): "phoneShare" may send what the export wrote there, outside the library.
void noteExportTarget(const std::filesystem::path& fileOrFolder);
// "videoThumbs", "videoStill", "chooseMedia", "videoExport", "videoCancel".
void registerVideoOps(ShellContext& ctx);

// The engine manager, made on first use from "web/engines.json" in the resources folder.
// Its events go to the hook (set by neighbours::wireEvents), and an engine that finished
// arriving reconfigures the speech clients.
Engines& engines();
void setEngineEventHook(std::function<void(const Json&)> push);
// Forgets the manager so the next use reads the manifest again (tests).
void resetEnginesForTesting();

// Points the speech clients at the installed engine files.
void configureSpeechClients(Engines& engines);

// A name that stays inside the folder it is joined to: not empty, not "." or "..", no
// separator, no NUL.
bool isPlainFileName(const std::string& name);

// Reads a manuscript off the main thread and replies its result; "importing" goes out first.
void importManuscript(ShellContext& ctx, const std::filesystem::path& file,
                      std::function<void(const Json&)> reply);

// Several manuscripts in the given order as one book: page photos in a row make one chapter,
// a file read as one untitled chapter gets its name as a heading. {"ok": false} when no
// file gave a chapter.
Json mergeManuscripts(const std::vector<std::filesystem::path>& files);

}  // namespace ov::shell
