#pragma once
// The library on disk: its roots, the book folders with their document, cover and takes,
// and the voice folders. A namespace of free functions over the file system; its only
// process-wide values are the root override (OV_STORE) and the set of trashed book ids.
#include <filesystem>
#include <exception>
#include <optional>
#include <system_error>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace ov::Store {

namespace fs = std::filesystem;

// The root override: read once from OV_STORE on first use; the self test replaces it.
std::optional<fs::path> test();
void setTest(std::optional<fs::path> root);

// The application's shared resources folder (share/orvane-studio beside the executable's
// bin folder); absent when it does not exist. Replaceable for tests.
std::optional<fs::path> resources();
void setResources(std::optional<fs::path> folder);

// Library roots, computed (and, but for builtinVoices, created) at every access.
fs::path books();
fs::path support();
fs::path myVoices();
fs::path previews();
std::optional<fs::path> builtinVoices();

// --- Books ---

// The folder name a book id maps to: its letters, numbers and "-", else "book".
std::string bookFolderName(const std::string& id);
fs::path bookDir(const std::string& id, bool create = true);

struct BookList {
  std::vector<Json> books;  // summaries, newest first
  bool denied = false;      // the books folder may not be read
};
BookList listBooks();

// True when the error, or an error it wraps (std::nested_exception, to any depth), is a
// permission refusal (EACCES, EPERM).
bool isDenied(const std::error_code& err);
bool isDenied(const std::exception& err);

std::optional<std::string> loadBook(const std::string& id);

// Writes the book document atomically. False for a trashed book whose folder is gone, for
// an id owned by another book (ownedByAnother), and when the write fails.
bool saveBook(const std::string& id, const std::string& json);

// Moves the book folder to the freedesktop Trash. On failure, error (when given) receives
// the reason, e.g. that the volume has no Trash.
bool trashBook(const std::string& id, std::string* error = nullptr);
std::set<std::string> trashed();

// True when id is not its folder's own name and the folder's document names another id:
// such an id may not write, trash or clean that folder.
bool ownedByAnother(const std::string& id);

// Removes the book's ".wav" takes that are not in keep; returns how many it tried.
int cleanAudio(const std::string& id, const std::set<std::string>& keep);

// Writes the book's square "cover.jpg" made from a picture file; its path, or none.
std::optional<std::string> setCover(const std::string& id, const fs::path& picture);

// --- Voices ---

struct VoiceFolder {
  fs::path dir;
  bool builtin = false;
};
std::vector<VoiceFolder> voiceDirs();
std::vector<Json> listVoices();
std::vector<fs::path> unmadeVoices();
std::optional<fs::path> voiceDir(const std::string& voiceId);

// The voiced stretch of a recording (mono, 24000 Hz) as the reference sample keeps it:
// 100 ms around the loud part, at most 25 s, scaled to a peak of 0.8. Throws AudioErr::read
// for a silent or empty recording.
std::vector<float> trimSample(const std::vector<float>& x);

// Reads a recording, trims it and writes "sample.wav" (24000 Hz, 16-bit); its seconds.
double prepareSample(const fs::path& recording, const fs::path& sample);

fs::path newVoiceFolder(const std::string& name);

}  // namespace ov::Store
