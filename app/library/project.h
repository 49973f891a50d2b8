#pragma once
// Project files carry a whole book between machines: one zip archive holding the book
// folder, the user voices the book uses, its music and sound files from elsewhere and the
// manifest "ovab.json". Package folders hand a finished book over for archiving, with a
// "Contents.txt" that says what is where. No state is kept between calls.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ov::Project {

namespace fs = std::filesystem;

// The project file extension, without the dot.
inline constexpr const char* ext = "ovab";

// Writes the book as a project file at dest; it holds nothing of this machine's folders (the
// book's folder and outside media are named by marks an opener replaces). The archive is written beside dest under a name
// of its own and renamed into place once complete, so a failed save leaves dest as it was.
// Throws AudioErr::encode("no book") when the book has no document, AudioErr::encode("zip")
// when the archive cannot be written, the file system's error otherwise.
void save(const std::string& id, const std::vector<std::string>& voices, const std::vector<std::string>& media,
          const fs::path& dest);

// Makes a new book from a project file; returns its id. Hostile archives (absolute or ".."
// names, links, too many or too large entries) are refused before anything is written. When
// the library already has the book the file was saved from, the new book is a copy with an id
// of its own, and copyOf (when given) is set to that book's id, else emptied.
// Throws AudioErr::encode("unzip"), ("not a project") or ("book"), or the file system's error.
std::string open(const fs::path& file, std::string* copyOf = nullptr);

// Makes a package folder inside into and returns it.
fs::path package(const std::string& id, const std::string& name, const std::vector<std::string>& sources,
                 const std::vector<std::string>& media,
                 const std::vector<std::pair<std::string, std::string>>& voices, const std::string& cover,
                 const fs::path& into);

// The text as it appears inside a JSON string literal written with "/" unescaped.
std::string jsonEsc(const std::string& text);

// The date line's text: long date, short time, in the user's locale (Arabic with Latin
// digits when the interface is Arabic).
std::string packageDate();

}  // namespace ov::Project
