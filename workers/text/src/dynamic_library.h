#pragma once
// The dynamic loader as the diacritizer uses it: a library opened by path with its symbols
// bound at once and kept local, paths that may start with "@executable_path" (the folder
// of the running program), and one symbol looked up by name.
#include <string>

namespace ot {

// The path with a leading "@executable_path" replaced by the running program's folder.
std::string expandExecutablePath(const std::string& path);

// The opened library, or null when it does not open. Never closed: what it holds lives
// until the process ends.
void* openLibrary(const std::string& path);

void* librarySymbol(void* library, const char* name);

}  // namespace ot
