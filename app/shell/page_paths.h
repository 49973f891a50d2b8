#pragma once
// The paths a page may name, and what each op may do with them. The page is not trusted with
// the file system: the studio builds every path it writes itself (a take in a book, a preview,
// an export target chosen in a panel), and reads or shows outside the library only the files
// the person chose or the studio read for them during this run.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::shell {

// The library's own folders: the books and the support folder.
std::vector<std::filesystem::path> libraryRoots();

// A take: the book's "audio" folder joined with a plain file name, reached through no link
// below the books folder; none otherwise. create makes the book's folders (for a writer).
std::optional<std::filesystem::path> takeFile(const std::string& book, const std::string& file, bool create);

// A preview file the page names (as "previewPath" gave it): a plain name directly in the
// previews folder, itself no link; none otherwise.
std::optional<std::filesystem::path> previewFile(const std::string& path);

// A manuscript the studio read, or a file the person chose as a book's original, during this
// run (any thread). Only these may be copied into a book or shown from outside the library.
// The set holds the files' identities (device and inode), so a name that leads elsewhere
// by the time it is used again names no noted file.
void noteSourceFile(const std::filesystem::path& file);
void noteSourceFile(const struct stat& opened);
bool isNotedSource(const std::filesystem::path& file);
bool isNotedSource(const struct stat& opened);
// Whether this name was noted (the file may have gone since).
bool wasNotedByName(const std::filesystem::path& file);

// A regular file inside the library's folders, opened through them without following any
// link: its descriptor (the caller closes it), or -1.
int openInLibrary(const std::filesystem::path& file);

// Whether the page may have this file read as a manuscript ("importPath"): one the person chose
// (a file chooser, a drop, the command line) or the studio read during this run, or one inside
// the library. Reading any other makes it a kept source the page could read back.
bool mayImport(const std::filesystem::path& file);

// Where the person chose, in an export panel during this run, to put a file or a folder.
const std::vector<std::filesystem::path>& exportTargets();

// The page's path, resolved, when it lies inside the library or an export target of this run.
std::optional<std::filesystem::path> revealable(const std::string& path);

}  // namespace ov::shell
