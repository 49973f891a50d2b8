/*
 * Works out where books, support data and bundled resources live, using the user's own folders
 * unless a test root replaces them. The test root and the resources folder are each settled once,
 * on first use or by their setter, and kept under one mutex. Writable folders are created on every
 * request, so callers need no setup step.
 */
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "store.h"

namespace ov::Store {

namespace {
const char* const kFolderName = "Orvane Audiobook Studio";

std::mutex rootsMutex;
bool testRead = false;
std::optional<fs::path> testRoot;
bool resourcesSet = false;
std::optional<fs::path> resourcesFolder;

fs::path made(fs::path p) {
  std::error_code ec;
  fs::create_directories(p, ec);  // a failure surfaces at the next operation on the folder
  return p;
}

fs::path documentsFolder() {
  // GLib gives null when no documents folder is configured, hence the fallback under home.
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (docs && *docs) return docs;
  return fs::path(g_get_home_dir()) / "Documents";
}

std::optional<fs::path> defaultResources() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Two levels up from the program: /opt/x/bin/app gives /opt/x/share/orvane-studio.
  fs::path share = exe.parent_path().parent_path() / "share" / "orvane-studio";
  if (!fs::is_directory(share, ec)) return std::nullopt;
  return share;
}
}  // namespace

std::optional<fs::path> test() {
  std::lock_guard lock(rootsMutex);
  if (!testRead) {
    testRead = true;
    if (const char* v = std::getenv("OV_STORE")) testRoot = fs::path(v);
  }
  return testRoot;
}

void setTest(std::optional<fs::path> root) {
  std::lock_guard lock(rootsMutex);
  // Marking it read keeps a later test() from replacing this value with OV_STORE, even when root
  // is nullopt.
  testRead = true;
  testRoot = std::move(root);
}

std::optional<fs::path> resources() {
  std::lock_guard lock(rootsMutex);
  if (!resourcesSet) {
    // A failed lookup is remembered too; only setResources changes it afterwards.
    resourcesSet = true;
    resourcesFolder = defaultResources();
  }
  return resourcesFolder;
}

void setResources(std::optional<fs::path> folder) {
  std::lock_guard lock(rootsMutex);
  resourcesSet = true;
  resourcesFolder = std::move(folder);
}

fs::path books() {
  if (auto t = test()) return made(*t / "Books");
  return made(documentsFolder() / kFolderName);
}

fs::path support() {
  if (auto t = test()) return made(*t / "Support");
  return made(fs::path(g_get_user_data_dir()) / kFolderName);
}

fs::path myVoices() { return made(support() / "voices"); }

fs::path previews() { return made(support() / "previews"); }

// Unlike the writable folders, this one is neither created nor checked for existence.
std::optional<fs::path> builtinVoices() {
  if (auto r = resources()) return *r / "voices";
  return std::nullopt;
}

}  // namespace ov::Store
