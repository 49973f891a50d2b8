#pragma once
// The library on disk: its roots, the book folders with their document, cover and takes,
// and the voice folders. A namespace of free functions over the file system; its only
// process-wide values are the root override (OV_STORE) and the set of trashed book ids.
#include <chrono>
#include <filesystem>
#include <exception>
#include <optional>
#include <system_error>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dir_handle.h"
#include "platform/files.h"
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
// The book's folder: the one named id itself when there is one (the listing hands out folder
// names, "my_book" too), else bookFolderName(id). create makes it and its "audio" folder,
// unless a link lies on the way.
fs::path bookDir(const std::string& id, bool create = true);
// False when the book's folder is a link: nothing of it is read or written.
bool bookReachable(const std::string& id);

// The largest book document the studio writes, lists or opens. The longest manuscript it
// takes holds 64 MB of text; its book, with every line's own keys, stays well below this.
// A larger document is none the studio made: it is listed as damaged and left as it is,
// rather than read whole (gigabytes of memory and a long stall) at every listing.
constexpr std::uintmax_t kMaxBookBytes = 256u << 20;

// Why a book's document cannot be opened, as the listing and the ops name it: "link" (the
// folder or the document is a link), "tooLarge" (over kMaxBookBytes), "notAFile" (a folder, a
// FIFO or a device), "unreadable" (the read failed), "empty", "notText" (not UTF-8),
// "tooDeep" (nested past kJsonMaxDepth), "notJson", "notAnObject", "badValue" (a value the
// page cannot draw or open: a date past any calendar, a chapter or line that is null or of
// the wrong kind; see BookScan), or "name" (the folder's name is not UTF-8). Such a book is
// listed and left as it is: the person may mend it.
// "" when the document is a book's, or when there is none.
std::string bookDamage(const std::string& id);
// The same with the bad value's place ("updated", "chapters[2].lines[7]") for "badValue".
struct BookDamage {
  std::string reason;
  std::string field;
};
BookDamage bookDamageOf(const std::string& id);

struct BookList {
  // Summaries, newest first. Every folder with a document is listed; a damaged one as
  // {"id", "damaged": reason} (with "bytes" for "tooLarge", "field" for "badValue") so the
  // user sees it is there. Each card comes from the summary kept beside the document while
  // it is current (see book_summary.h): a listing does not read every book whole.
  std::vector<Json> books;
  bool denied = false;      // the books folder may not be read
};
BookList listBooks();

// True when the error, or an error it wraps (std::nested_exception, to any depth), is a
// permission refusal (EACCES, EPERM).
bool isDenied(const std::error_code& err);
bool isDenied(const std::exception& err);

// The stored document's text; none when there is none or it is damaged (bookDamage says why).
std::optional<std::string> loadBook(const std::string& id);

// Writes the book document atomically. False for a trashed book whose folder is gone, for a
// linked folder, for an id owned by another book (ownedByAnother), for a document over
// kMaxBookBytes (it could not be opened again; the stored one stays), and when the write
// fails (its error then goes to writeError, when given). A book folder made for a write that
// failed is removed again; "audio" is made only once the document is stored.
// A damaged document (bookDamage) stays unless replaceDamaged: the caller asks the person first.
// A document the listing would call damaged (see BookScan) is never stored: false, with why in
// refused (when given).
bool saveBook(const std::string& id, const std::string& json, std::error_code* writeError = nullptr,
              bool replaceDamaged = false, BookDamage* refused = nullptr);

struct StoreOptions {
  bool replaceDamaged = false;
  // Lines stored as narrated ("status": "done") are kept so only where their take
  // ("audio/<line id>.wav") is; the others are stored as "new", without their take's facts
  // (a store over a book whose folder moved or vanished).
  bool narratedOnlyWithTakes = false;
};

// What saveBook does, told in full.
struct StoreResult {
  bool stored = false;
  // Why it was not: the system's error (ENOSPC, EROFS, ENOENT for a folder gone, ...) or one
  // standing for the studio's own refusal (EINVAL, EOVERFLOW), with its text in detail.
  std::error_code error;
  std::string detail;
  bool ownRefusal = false;  // error stands for the studio's own refusal, not the system's
  BookDamage refused;  // a document the listing would call damaged
  // Lines stored as "new" though the document held them as "done": their takes are gone.
  std::size_t unnarrated = 0;
};
StoreResult storeBook(const std::string& id, const std::string& json, const StoreOptions& options = {});

// The book's folder held open (as bookDir names it), never through a link; create makes the
// folder (not its "audio"). None when it is missing, a link, or the id holds NUL.
std::optional<DirHandle> openBook(const std::string& id, bool create = false);


// Moves the book folder (or a link in its place) to the freedesktop Trash; anything else in
// the books folder (the lock file, a stray file) is no book and stays. On failure, error (when given) receives
// the reason, e.g. that the volume has no Trash: the system's words where it gave some; and
// reason its code, as TrashRefusal names them (store_trash.h).
bool trashBook(const std::string& id, std::string* error = nullptr, std::string* reason = nullptr);
std::set<std::string> trashed();

// True when id is not its folder's own name and the folder's document names another id, or
// cannot be read: such an id may not write, trash or clean that folder.
bool ownedByAnother(const std::string& id);

// Removes the book's ".wav" takes that are not in keep: how many went, and how many could not
// be removed (they are still there).
struct CleanedTakes {
  int removed = 0;
  int failed = 0;
};
CleanedTakes cleanAudio(const std::string& id, const std::set<std::string>& keep);

// Writes the book's square "cover.jpg" made from a picture file; its path, or none.
std::optional<std::string> setCover(const std::string& id, const fs::path& picture);

// --- Voices ---

struct VoiceFolder {
  fs::path dir;
  bool builtin = false;
};
// The voices that can be used; a user voice folder that is a link is none of them.
std::vector<VoiceFolder> voiceDirs();
std::vector<Json> listVoices();
// The user voice folders that are links: {"id", "dir", "damaged": "link"}, listed so the
// person can move them to the Trash; nothing in them is read or written.
std::vector<Json> damagedVoices();

// The largest voice description (voice.json) the studio reads: a name, a few facts and the
// speaker's consent take a few hundred bytes.
constexpr std::uintmax_t kMaxVoiceMetaBytes = 1u << 20;

// A voice folder's description: its object ({} when there is none), or why it cannot be read:
// "link" (a user voice's folder or description is a link), "tooLarge", "notAFile",
// "unreadable" or "notJson". A damaged one is never replaced by an empty one.
struct VoiceMeta {
  Json meta = Json::object();
  std::string damage;
};
VoiceMeta readVoiceMeta(const fs::path& dir);
// A user voice's folder ("u:" + a plain name) held open, never through a link; none otherwise.
std::optional<DirHandle> openUserVoice(const std::string& voiceId);
// The description read through the folder held open (a link in its place is "link").
VoiceMeta readVoiceMetaIn(const DirHandle& voice);
std::vector<fs::path> unmadeVoices();
std::optional<fs::path> voiceDir(const std::string& voiceId);

// The voiced stretch of a recording (mono, 24000 Hz) as the reference sample keeps it:
// 100 ms around the loud part, at most 25 s, scaled to a peak of 0.8. Throws AudioErr::read
// for a silent or empty recording.
std::vector<float> trimSample(const std::vector<float>& x);

// Reads a recording, trims it and writes "sample.wav" (24000 Hz, 16-bit); its seconds.
double prepareSample(const fs::path& recording, const fs::path& sample);

fs::path newVoiceFolder(const std::string& name);

// --- Leftovers of runs that were killed or crashed ---

// Names a project file being written, wherever the user saves it, in a locked record in the
// support folder (".saving-" + a UUID, holding the partial file's path) for as long as the
// object lives, so that a sweep after a crash can find the partial file.
class SavingRecord {
 public:
  SavingRecord();
  ~SavingRecord();
  SavingRecord(const SavingRecord&) = delete;
  SavingRecord& operator=(const SavingRecord&) = delete;
  // The partial file's name for dest: "." + dest's name + "." + tag + ".saving", which the
  // record then names.
  fs::path partialFor(const fs::path& dest);

 private:
  std::string uuid_;
  fs::path record_;
  HeldLock lock_;
};

// How long a temporary of an atomic write must have gone unchanged before a sweep takes it.
inline constexpr std::chrono::hours kLeftoverAge{1};

// Removes what earlier runs left when they were killed, and returns how many entries went.
// Only names this studio gives its temporaries are taken, and never one that a live run
// may be writing:
// - staging folders "ovab-<purpose>-<UUID>" in the support folder whose lock no live process
//   holds (each run holds its own while it works) and that are older than a minute;
// - partial project files (and libzip's temporaries beside them) named by a saving record
//   whose lock no live process holds, and the record;
// - temporaries of atomic writes (".<name>.tmp-<UUID>") in the support folder, the voice
//   folders and the book folders and their subfolders, unchanged for kLeftoverAge.
// Slow on a large library: run it off the main thread.
int sweepLeftovers(fs::file_time_type now = fs::file_time_type::clock::now());

}  // namespace ov::Store
