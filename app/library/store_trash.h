#pragma once
// Moving one entry of a folder held open to the freedesktop Trash of its volume (the home
// Trash, or the volume's own ".Trash/<uid>" or ".Trash-<uid>"), by a rename from that folder:
// what goes is the entry that was checked, never whatever another process put in its name.
#include <sys/stat.h>

#include <string>

#include "platform/dir_handle.h"

namespace ov::Store {

// Why an entry was not moved to the Trash: a code the page knows ("noTrash", "notABook",
// "changed", "ownedByAnother", "unreadable", "moveFailed") and, where the system gave one, its
// own words (else the studio's sentence).
struct TrashRefusal {
  std::string reason;
  std::string detail;
};

// Moves the entry `name` of the folder held open as `from` to the Trash, with its ".trashinfo"
// (original path and deletion date), so a file manager can put it back. `checked` is the entry
// as the caller judged it (lstat: device and inode): when the entry renamed is another one (the
// name was swapped meanwhile), it is put back where it was and the call fails. False, with the
// reason in `why`, when the entry is not moved to the Trash. Where the file system refuses
// RENAME_NOREPLACE, the move is the checked one of moveWithoutReplacing.
bool trashEntry(const DirHandle& from, const std::string& name, const struct stat& checked, TrashRefusal& why);

}  // namespace ov::Store
