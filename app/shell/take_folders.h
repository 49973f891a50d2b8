#pragma once
// Where the workers write a book's takes. A take is checked when its job is queued and written
// by the worker later, so a path by name would follow a book's "audio" folder swapped for a
// link in between. The studio opens the folder (through the book's, never through a link) and
// holds it open; the worker is given the take's path through that descriptor
// (/proc/<studio>/fd/<n>/<take>), which leads to the folder opened whatever its name leads to
// by then. The folders stay open for the studio's life, one per folder, so a job still queued
// never finds its descriptor reused for another folder.
#include <filesystem>
#include <optional>
#include <string>

namespace ov::shell {

// The take's path through the book's "audio" folder held open (made when create), for a
// worker; none when the book's folder or "audio" is missing or a link, the name is not plain,
// or the take itself is a link.
std::optional<std::string> heldTakePath(const std::string& book, const std::string& file, bool create);

// A path heldTakePath gave, shown as the folder's path when it was opened (events, messages);
// any other text as it is.
std::string shownTakePath(const std::string& path);

// How many folders the studio holds for takes at most: a book's narration holds one.
inline constexpr size_t kMaxHeldTakeFolders = 256;

}  // namespace ov::shell
