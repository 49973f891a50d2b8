#pragma once
// Files that reach the studio from outside the page: dropped on the window or opened from the
// desktop (the command line, or a second launch handed to the running window). A project file
// opens as a new book, a manuscript is read, anything else goes to the page to decide.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell_ops.h"

namespace ov::shell {

// Without a reply the result goes to the page as an event ("projectOpened" or "imported").
using ResultFn = std::function<void(const Json&)>;

// Routes one file by its extension (any case): "ovab" opens the project, a manuscript
// extension reads it, anything else is pushed as "droppedFile".
void routeFile(ShellContext& ctx, const std::filesystem::path& file);

// Opens a project file off the main thread; "importing" goes out first, then the result
// ({"ok", "id", "name"}, with "copyOf" (the id of the book it copies) when the library already
// had the book, or {"ok": false, "name"}) to reply or as "projectOpened".
void openProject(ShellContext& ctx, const std::filesystem::path& file, ResultFn reply);

// Files opened from the desktop: only the first counts. Before the page is ready it is held
// (a later open replaces it) and handed over on "ready".
void desktopOpen(ShellContext& ctx, const std::vector<std::string>& paths);

// The project file extension appended when the chosen name lacks it (in any case).
std::filesystem::path withProjectExt(const std::filesystem::path& file);

}  // namespace ov::shell
