#pragma once
// Where the workers write a book's takes. A take is checked when its job is queued and written
// by the worker later, so a path by name would follow a book's "audio" folder swapped for a
// link in between. The studio opens the folder (through the book's, never through a link) and
// holds it open; the worker is given the take's path through that descriptor
// (/proc/<studio>/fd/<n>/<take>), which leads to the folder opened whatever its name leads to
// by then. A folder stays held, one descriptor per folder, while any job queued or running
// still names it: its descriptor number is never given to another folder under such a job.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ov::shell {

// The take's path through the book's "audio" folder held open (made when create), for a
// worker; none when the book's folder or "audio" is missing or a link, the name is not plain,
// the take itself is a link, or no descriptor is left.
std::optional<std::string> heldTakePath(const std::string& book, const std::string& file, bool create);

// Text a worker sent back (a take's path, a folder, an error that names either), with every
// path through a held folder shown as the folder's path when it was opened.
std::string shownTakeText(const std::string& text);

// Lets go of every held folder that no text inUse is given names: inUse is called with a
// visitor and passes it every text of every job queued, running, or cancelled while its
// worker still finishes it. Called before new jobs are placed, never between placing a job
// and queueing it.
void releaseUnusedTakeFolders(const std::function<void(const std::function<void(const std::string&)>&)>& inUse);

// How many folders are held now.
std::size_t heldTakeFolderCount();

}  // namespace ov::shell
