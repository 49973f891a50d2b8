#pragma once
// Moving one entry of a folder held open to the freedesktop Trash of its volume (the home
// Trash, or the volume's own ".Trash/<uid>" or ".Trash-<uid>"), by a rename from that folder:
// what goes is the entry that was checked, never whatever another process put in its name.
#include <sys/stat.h>

#include <string>

#include "platform/dir_handle.h"

namespace ov::Store {

// Moves the entry `name` of the folder held open as `from` to the Trash, with its ".trashinfo"
// (original path and deletion date), so a file manager can put it back. `checked` is the entry
// as the caller judged it (lstat: device and inode): when the entry renamed is another one (the
// name was swapped meanwhile), it is put back where it was and the call fails. False, with the
// reason in `why`, when the entry is not moved to the Trash.
bool trashEntry(const DirHandle& from, const std::string& name, const struct stat& checked, std::string& why);

}  // namespace ov::Store
