/*
 * Opens shared libraries and looks up their symbols, first turning a leading executable marker
 * into the folder that holds the running program.
 */
#include "dynamic_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace ot {

namespace {

const std::string kExecutablePrefix = "@executable_path";

std::string executableFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

}  // namespace

std::string expandExecutablePath(const std::string& path) {
  // With the program in /opt/a/bin, "@executable_path/x.so" becomes "/opt/a/bin/x.so".
  if (path.compare(0, kExecutablePrefix.size(), kExecutablePrefix) != 0) return path;
  return executableFolder() + path.substr(kExecutablePrefix.size());
}

void* openLibrary(const std::string& path) { return dlopen(expandExecutablePath(path).c_str(), RTLD_NOW | RTLD_LOCAL); }

void* librarySymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

}  // namespace ot
