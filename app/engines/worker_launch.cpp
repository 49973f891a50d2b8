/*
 * Finds the installed worker programs under the install prefix, makes one that can run where it
 * stands or from the support folder, and builds the thread count, arguments and environment it
 * starts with. runnableWorker ties the first half together: the prefix gives the program and
 * library folder, and runnableCopy turns them into a path to launch. File operations report
 * through error codes or an empty optional, so a failed step falls through to the next check. The
 * only shared state is the prefix override, held under a mutex.
 */
#include "engines/worker_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "engines/support_folder.h"
#include "platform/regular_file.h"
#include "platform/hardware.h"

namespace ov {

namespace {
const char* const kLibexec = "libexec/orvane-studio";
const char* const kPrivateLib = "lib/orvane-studio";

std::mutex prefixMutex;
std::optional<fs::path> prefixOverride;

// A worker program is tens of megabytes; anything far larger, or no regular file, is no copy
// worth comparing.
constexpr std::uintmax_t kMaxProgramBytes = 512u << 20;

// A missing, oversized or unreadable file gives nullopt, so the comparison in runnableCopy needs
// no error path of its own.
std::optional<std::string> readWhole(const fs::path& path) {
  try {
    return readRegularFile(path, kMaxProgramBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

namespace Install {

fs::path prefix() {
  {
    std::lock_guard lock(prefixMutex);
    if (prefixOverride) return *prefixOverride;
  }
  std::error_code ec;
  // For /opt/studio/bin/orvane-studio the two parent steps give /opt/studio; when the link cannot
  // be read, the working folder stands in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path().parent_path();
}

void setPrefix(std::optional<fs::path> p) {
  std::lock_guard lock(prefixMutex);
  prefixOverride = std::move(p);
}

std::optional<fs::path> workerProgram(const std::string& name) {
  fs::path p = prefix() / kLibexec / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<fs::path> privateLibraries() {
  fs::path p = prefix() / kPrivateLib;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

}  // namespace Install

// The regular file test matters because a folder passes X_OK too, meaning it can be entered.
bool isExecutable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

fs::path helpersExecutable(const fs::path& support, const std::string& name) {
  return support / "helpers" / kLibexec / name;
}

fs::path helpersLibrariesLink(const fs::path& support) { return support / "helpers" / kPrivateLib; }

fs::path runnableCopy(const fs::path& installedProgram, const std::optional<fs::path>& privateLibraries,
                      const fs::path& support, const std::string& name) {
  if (isExecutable(installedProgram)) return installedProgram;

  const fs::path copy = helpersExecutable(support, name);
  const fs::path link = helpersLibrariesLink(support);
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);

  if (privateLibraries) {
    fs::path dest = fs::read_symlink(link, ec);
    // An error here covers both a missing link and a real folder in its place. remove_all clears
    // either one, and on a link removes the link alone, not the libraries it points to.
    if (ec || dest.string() != privateLibraries->string()) {
      fs::remove_all(link, ec);
      fs::create_directories(link.parent_path(), ec);
      fs::create_directory_symlink(*privateLibraries, link, ec);
    }
  }

  // Compared whole at every start: the copy is rewritten only when the installed program
  // changed, and a copy that is already right is never touched.
  const auto copied = readWhole(copy);
  const auto original = readWhole(installedProgram);
  if (copied.has_value() != original.has_value() || (copied && *copied != *original)) {
    // Removed first because copy_file without an overwrite option fails on an existing file; a
    // worker still running from the old copy keeps its own file.
    fs::remove(copy, ec);
    fs::copy_file(installedProgram, copy, ec);
  }
  ::chmod(copy.c_str(), 0755);

  // Judged by the result, since any step above may have failed unnoticed.
  return isExecutable(copy) ? copy : installedProgram;
}

std::optional<fs::path> runnableWorker(const std::string& name) {
  auto program = Install::workerProgram(name);
  if (!program) return std::nullopt;
  return runnableCopy(*program, Install::privateLibraries(), engines::supportFolder(), name);
}

int workerThreads() { return clampThreads(physicalCoreCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))); }

bool voiceGpuOffload() { return false; }

// With 6 physical cores the answer is 6; with 0 physical and 12 active it is 8; if both queries
// fail (0 and -1) it is 2.
int clampThreads(int physicalCores, int activeProcessors) {
  int n = physicalCores > 0 ? physicalCores : activeProcessors;
  if (n < 3) return 2;
  if (n > 8) return 8;
  return n;
}

std::vector<std::string> fastArguments(const std::string& modelDir, const std::optional<std::string>& arModelDir,
                                       int threads) {
  std::vector<std::string> args{"--model-dir", modelDir, "--threads", std::to_string(threads)};
  if (arModelDir) {
    args.push_back("--ar-model-dir");
    args.push_back(*arModelDir);
  }
  return args;
}

std::vector<std::string> voiceArguments(const std::string& t3, const std::string& s3, int threads, bool gpuOffload) {
  std::vector<std::string> args{"--model", t3, "--s3gen-gguf", s3, "--serve", "--threads", std::to_string(threads)};
  if (gpuOffload) {
    args.push_back("--n-gpu-layers");
    args.push_back("99");
  }
  return args;
}

std::vector<std::string> textArguments(int threads) { return {"--threads", std::to_string(threads)}; }

std::map<std::string, std::string> voiceEnvironment() {
  // A variable set to an empty text counts as set as well.
  if (std::getenv("OMP_WAIT_POLICY")) return {};
  return {{"OMP_WAIT_POLICY", "passive"}};
}

}  // namespace ov
