#pragma once
// Where the worker programs live, how a copy that can run is made when the installed one
// cannot run where it stands, their thread count and their command lines.
//
// The install prefix of the application holds bin/orvane-studio, the workers in
// libexec/orvane-studio and the private shared libraries in lib/orvane-studio. A worker finds
// those libraries through its RPATH, $ORIGIN/../../lib/orvane-studio, so the runnable copy in
// the support folder keeps the same shape: "helpers"/libexec/orvane-studio/<name> with a link
// "helpers"/lib/orvane-studio to the prefix's library folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

namespace Install {
// The install prefix: the folder above the running program's own folder (/proc/self/exe).
fs::path prefix();
// Tests point at a prefix of their own; nullopt returns to the real one.
void setPrefix(std::optional<fs::path> prefix);
// The installed worker of that name; none when the prefix has no such file.
std::optional<fs::path> workerProgram(const std::string& name);
// The private library folder; none when the prefix has none.
std::optional<fs::path> privateLibraries();
}  // namespace Install

// Any execute permission for us on a regular file.
bool isExecutable(const fs::path& path);

// The runnable path of an installed worker: the program itself when it can run where it
// stands, else its copy in support/"helpers", refreshed when the bytes differ. Every file
// operation ignores its own failure; a copy that still cannot run gives back the installed path.
fs::path runnableCopy(const fs::path& installedProgram, const std::optional<fs::path>& privateLibraries,
                      const fs::path& support, const std::string& name);

// The support folder's copies, for the layout above.
fs::path helpersExecutable(const fs::path& support, const std::string& name);
fs::path helpersLibrariesLink(const fs::path& support);

// The runnable copy of the installed worker of that name (support folder of the library);
// none when it is not installed.
std::optional<fs::path> runnableWorker(const std::string& name);

// The thread count every worker is started with on this machine (clampThreads).
int workerThreads();

// Whether the cloned-voice worker is told to run its layers on a GPU. The flag's plumbing
// stays, but no Linux machine of ours offers the worker a GPU it can use.
bool voiceGpuOffload();

// The worker thread count from the physical core count (0 or less: the query failed, take
// the active processor count), clamped to 2...8.
int clampThreads(int physicalCores, int activeProcessors);

// Command lines, without the executable.
std::vector<std::string> fastArguments(const std::string& modelDir, const std::optional<std::string>& arModelDir,
                                       int threads);
std::vector<std::string> voiceArguments(const std::string& t3, const std::string& s3, int threads, bool gpuOffload);
std::vector<std::string> textArguments(int threads);

// What the cloned-voice worker's environment gets added: its OpenMP threads sleep when they
// wait instead of spinning (unless the user chose a wait policy). Spinning threads of a
// graph step hold the cores that a descheduled thread of the same step needs, so on a busy
// machine a step that takes milliseconds can take seconds.
std::map<std::string, std::string> voiceEnvironment();

}  // namespace ov
