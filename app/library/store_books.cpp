#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "book_scan.h"
#include "book_summary.h"
#include "platform/dir_handle.h"
#include "platform/files.h"
#include "platform/path_within.h"
#include "platform/regular_file.h"
#include "store.h"
#include "store_trash.h"
#include "unicode_text.h"

namespace ov::Store {

namespace {
std::mutex trashedMutex;
std::set<std::string> trashedIds;

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The "updated" key as a number of any form; anything else counts as 0.
double updatedKey(const Json& summary) {
  auto it = summary.find("updated");
  if (it == summary.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// A book folder's document as the studio finds it: the text of a book it can open, or the
// reason it cannot (as bookDamage names it), or nothing: a folder with no document is no book.
struct Document {
  std::string text;
  std::string damage;
  std::string field;  // the bad value, for "badValue"
  std::uintmax_t bytes = 0;
  bool missing = false;
};

// The document of the book folder held open, read through it: a link in the document's place
// is refused, never followed.
Document readDocumentIn(const DirHandle& book) {
  Document d;
  // The document's stamp on either side of the read: when it held still, the scan made here
  // is kept as its card's summary.
  const std::optional<std::string> before = documentStamp(book);
  try {
    // Never more than a book can hold, and a FIFO or device is never opened for reading.
    d.text = book.readFile("project.json", kMaxBookBytes);
  } catch (const std::system_error& e) {
    switch (e.code().value()) {
      case ENOENT:
      case ENOTDIR: d.missing = true; break;
      case EFBIG:
        d.damage = "tooLarge";
        if (auto st = book.stat("project.json")) d.bytes = static_cast<std::uintmax_t>(st->st_size);
        break;
      case EINVAL: d.damage = "notAFile"; break;
      case ELOOP: d.damage = "link"; break;
      default: d.damage = "unreadable"; break;
    }
    return d;
  }
  d.bytes = d.text.size();
  const std::optional<std::string> after = documentStamp(book);
  // Judged from the text itself, never from the summary beside it (a cache for the cards);
  // checked without building the value: a large book would take several times its size.
  BookScan scan = scanBook(d.text);
  if (before && before == after) keepScan(book, *after, scan);
  d.damage = std::move(scan.damage);
  d.field = std::move(scan.field);
  if (!d.damage.empty()) d.text.clear();
  return d;
}

// The book folder named name in the books folder held open, never through a link; none, with
// the document's state saying why, when it cannot be opened.
std::optional<DirHandle> openBookFolder(const DirHandle& root, const std::string& name, Document& why) {
  if (auto book = root.trySub(name)) return book;
  auto st = root.stat(name);
  // A linked folder leads out of the library (or round in a loop): never followed.
  if (st && S_ISLNK(st->st_mode)) {
    why.damage = "link";
  } else if (st && S_ISDIR(st->st_mode)) {
    why.damage = "unreadable";
  } else {
    why.missing = true;
  }
  return std::nullopt;
}

Document readDocument(const fs::path& dir) {
  Document d;
  try {
    DirHandle root = DirHandle::open(books());
    if (auto book = openBookFolder(root, dir.filename().string(), d)) return readDocumentIn(*book);
  } catch (const std::system_error&) {
    d.damage = "unreadable";
  }
  return d;
}

Json damagedSummary(const std::string& id, const Document& d) {
  Json s{{"id", id}, {"damaged", d.damage}};
  if (d.damage == "tooLarge") s["bytes"] = d.bytes;
  return s;
}

// The listing's entry of one entry of the books folder held open as root.
std::optional<Json> summaryOf(const DirHandle& root, const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  // The page hands the id back as text: a name that is not UTF-8 would come back as another.
  if (!text::isValidUtf8(name)) return Json{{"id", text::sanitizeUtf8(name)}, {"damaged", "name"}};
  auto st = root.stat(name);
  if (!st) return std::nullopt;
  if (S_ISLNK(st->st_mode)) return Json{{"id", name}, {"damaged", "link"}};
  if (!S_ISDIR(st->st_mode)) return std::nullopt;  // a file beside the books is none of them
  Document why;
  auto book = openBookFolder(root, name, why);
  if (!book) return why.missing ? std::nullopt : std::optional<Json>(damagedSummary(name, why));
  return bookCard(*book, name);
}

// The id a stored book document says it belongs to, when it names one; nullopt also when the
// document cannot be read (see ownedByAnother).
std::optional<std::string> storedId(const Document& d) {
  if (auto doc = parseJson(d.text); doc && doc->is_object()) {
    auto it = doc->find("id");
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The folder's own name as an id: a plain name the page got from the listing.
bool isFolderName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}
}  // namespace

// Ids are reduced to folder names, so "my book" and "my.book" share a folder. An id that is
// not the folder's own name must not replace, trash or clean a book that another id owns
// (the id its document names); the folder name itself, the id the listing hands out,
// always may.
namespace {
// The rule above for the book folder held open as name.
bool ownedByAnotherIn(const std::string& id, const std::string& name, const DirHandle& book) {
  if (id == name) return false;
  Document d = readDocumentIn(book);
  if (d.missing) return false;
  // A document that cannot be read names no owner the studio could trust: it stays.
  if (!d.damage.empty()) return true;
  auto owner = storedId(d);
  return owner && *owner != id;
}

// The folder name of the book id in the books folder held open: the id itself when an entry
// has that name (the listing hands out folder names), else the cleaned name.
std::string folderNameIn(const DirHandle& root, const std::string& id) {
  if (isFolderName(id) && root.stat(id)) return id;
  return bookFolderName(id);
}
}  // namespace

bool ownedByAnother(const std::string& id) {
  if (hasNul(id)) return true;
  try {
    DirHandle root = DirHandle::open(books());
    const std::string name = folderNameIn(root, id);
    Document why;
    auto book = openBookFolder(root, name, why);
    if (!book) return !why.missing && id != name;
    return ownedByAnotherIn(id, name, *book);
  } catch (const std::system_error&) {
    return true;
  }
}

std::optional<DirHandle> openBook(const std::string& id, bool create) {
  if (hasNul(id)) return std::nullopt;
  try {
    DirHandle root = DirHandle::open(books());
    return root.trySub(folderNameIn(root, id), create);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string bookFolderName(const std::string& id) {
  std::string name;
  // A cluster is judged by its first code point, but it may join more: a prefix letter
  // (U+0D4E) takes the "/" or "." after it. Such a cluster, with any ASCII in it but letters
  // and digits, would make nested folders or leave the books folder: it is left out.
  auto joinsOnlyWordCharacters = [](std::string_view g) {
    return std::all_of(g.begin(), g.end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    });
  };
  for (std::string_view g : text::graphemes(id)) {
    char32_t c = text::firstCodePoint(g);
    if (g == "-" || ((text::isLetter(c) || text::isNumber(c)) && joinsOnlyWordCharacters(g))) name += g;
  }
  return name.empty() ? "book" : name;
}

fs::path bookDir(const std::string& id, bool create) {
  const fs::path root = books();
  // A folder named otherwise (with "_", say) is its own book, never the cleaned name's.
  std::error_code ec;
  fs::path dir = root / id;
  if (!isFolderName(id) || !fs::exists(fs::symlink_status(dir, ec))) dir = root / bookFolderName(id);
  // Made through the folders held open: nothing is made through a linked folder.
  if (create) {
    if (auto book = openBook(id, true)) book->trySub("audio", true);
  }
  return dir;
}

bool bookReachable(const std::string& id) { return reachedWithoutLinks(bookDir(id, false), books()); }

std::string bookDamage(const std::string& id) { return readDocument(bookDir(id, false)).damage; }

BookDamage bookDamageOf(const std::string& id) {
  Document d = readDocument(bookDir(id, false));
  return {std::move(d.damage), std::move(d.field)};
}

bool isDenied(const std::error_code& err) {
  return err == std::errc::permission_denied || err == std::errc::operation_not_permitted;
}

bool isDenied(const std::exception& err) {
  if (auto* sys = dynamic_cast<const std::system_error*>(&err); sys && isDenied(sys->code())) return true;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&err); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return isDenied(inner);
    } catch (...) {
      return false;
    }
  }
  return false;
}

BookList listBooks() {
  BookList result;
  fs::path root = books();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    result.denied = isDenied(ec);
    if (!result.denied) {
      std::error_code mk;
      fs::create_directories(root, mk);
      if (mk) result.denied = isDenied(mk);
    }
    return result;
  }
  DirHandle held;
  try {
    held = DirHandle::open(root);
  } catch (const std::system_error& e) {
    result.denied = isDenied(e.code());
    return result;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto s = summaryOf(held, *it)) result.books.push_back(std::move(*s));
    if (ec) break;
  }
  std::stable_sort(result.books.begin(), result.books.end(),
                   [](const Json& a, const Json& b) { return updatedKey(a) > updatedKey(b); });
  return result;
}

std::optional<std::string> loadBook(const std::string& id) {
  Document d = readDocument(bookDir(id, false));
  if (d.missing || !d.damage.empty()) return std::nullopt;
  return std::move(d.text);
}

namespace {
StoreResult refusedStore(std::errc code, std::string detail) {
  StoreResult r;
  r.error = std::make_error_code(code);
  r.detail = std::move(detail);
  r.ownRefusal = true;
  return r;
}

StoreResult failedStore(const std::error_code& code) {
  StoreResult r;
  r.error = code;
  r.detail = code.message();
  return r;
}

// Whether a line of the document may be held as "done": some "done" in it is a value, not
// only the key of the count beside the title. Spares parsing a long book with none.
bool mayHoldNarratedLine(std::string_view json) {
  for (std::size_t at = json.find("\"done\""); at != std::string_view::npos; at = json.find("\"done\"", at + 1)) {
    std::size_t next = json.find_first_not_of(" \t\r\n", at + 6);
    if (next == std::string_view::npos || json[next] != ':') return true;
  }
  return false;
}

// The document with each line held as "done" whose take is not in the book's "audio" folder
// held as "new" instead, without what it knew of its take; how many lines that changed. The
// document is left as it is when none did (or when it is no book the page made).
std::size_t keepNarratedWithTakes(const DirHandle& book, std::string& json) {
  std::set<std::string> takes;
  if (auto audio = book.trySub("audio"))
    for (std::string& name : audio->names()) takes.insert(std::move(name));
  std::optional<Json> doc = parseJson(json);
  if (!doc || !doc->is_object()) return 0;
  auto chapters = doc->find("chapters");
  if (chapters == doc->end() || !chapters->is_array()) return 0;
  std::size_t changed = 0, done = 0;
  for (Json& chapter : *chapters) {
    if (!chapter.is_object()) continue;
    auto lines = chapter.find("lines");
    if (lines == chapter.end() || !lines->is_array()) continue;
    for (Json& line : *lines) {
      if (!line.is_object() || jsonString(line, "status") != "done") continue;
      if (takes.count(jsonString(line, "id") + ".wav")) {
        ++done;
        continue;
      }
      line["status"] = "new";
      line.erase("seconds");
      ++changed;
    }
  }
  if (changed == 0) return 0;
  if (auto stats = doc->find("stats"); stats != doc->end() && stats->is_object()) (*stats)["done"] = done;
  json = toJson(*doc);
  return changed;
}
}  // namespace

bool saveBook(const std::string& id, const std::string& json, std::error_code* writeError, bool replaceDamaged,
              BookDamage* refused) {
  StoreResult r = storeBook(id, json, StoreOptions{replaceDamaged, false});
  if (r.stored) return true;
  // Only what the system refused is a write error: the studio's own refusals leave it as it was.
  if (writeError && !r.ownRefusal) *writeError = r.error;
  if (refused && !r.refused.reason.empty()) *refused = std::move(r.refused);
  return false;
}

StoreResult storeBook(const std::string& id, const std::string& given, const StoreOptions& options) {
  if (hasNul(id)) return refusedStore(std::errc::invalid_argument, "The book's name cannot name a folder.");
  {
    std::lock_guard lock(trashedMutex);
    if (trashedIds.count(id) && !pathExists(bookDir(id, false)))
      return refusedStore(std::errc::no_such_file_or_directory, "The book was moved to the Trash.");
  }
  if (given.size() > kMaxBookBytes)
    return refusedStore(std::errc::value_too_large, "The book is larger than the studio can open again.");
  // Checked by the scan a listing makes: a document the listing would call damaged is never
  // stored in the place of one it can open.
  BookScan scan = scanBook(given);
  if (!scan.damage.empty()) {
    StoreResult r = refusedStore(std::errc::invalid_argument, "The book's document is damaged.");
    r.refused = {std::move(scan.damage), std::move(scan.field)};
    return r;
  }
  try {
    // Everything below is reached through the folders held open: a folder swapped for a
    // link meanwhile is never written through.
    DirHandle root = DirHandle::open(books());
    const std::string name = folderNameIn(root, id);
    bool made = false;
    auto book = root.trySub(name, true, &made);
    if (!book) return failedStore(std::error_code(errno ? errno : EINVAL, std::system_category()));
    if (ownedByAnotherIn(id, name, *book))
      return refusedStore(std::errc::file_exists, "The book's folder belongs to another book.");
    // A damaged document is the person's to mend: only replaced when they said so.
    if (!options.replaceDamaged && !readDocumentIn(*book).damage.empty())
      return refusedStore(std::errc::invalid_argument, "The stored document is damaged.");
    StoreResult r;
    std::string changed;
    const std::string* json = &given;
    if (options.narratedOnlyWithTakes && mayHoldNarratedLine(given)) {
      changed = given;
      r.unnarrated = keepNarratedWithTakes(*book, changed);
      if (r.unnarrated > 0) {
        json = &changed;
        scan = scanBook(changed);
      }
    }
    try {
      book->writeFile("project.json", *json);
    } catch (const std::system_error& e) {
      // A book that never was leaves no empty folder behind (a full disk, say).
      if (made) root.removeFolder(name);
      return failedStore(e.code());
    }
    if (auto stamp = documentStamp(*book)) keepScan(*book, *stamp, scan);
    book->trySub("audio", true);
    r.stored = true;
    return r;
  } catch (const std::system_error& e) {
    return failedStore(e.code());
  } catch (const std::exception& e) {
    return refusedStore(std::errc::io_error, e.what());
  }
}

bool trashBook(const std::string& id, std::string* error, std::string* reason) {
  TrashRefusal why;
  auto refuse = [&](TrashRefusal refusal) {
    if (error) *error = refusal.detail;
    if (reason) *reason = refusal.reason;
    return false;
  };
  if (hasNul(id)) return refuse({"notABook", "This is not a book's folder."});
  try {
    DirHandle root = DirHandle::open(books());
    const std::string name = folderNameIn(root, id);
    // Only what the listing shows as a book: a folder, or a link in a book's place (it goes
    // to the Trash as the link; what it leads to stays where it is). Never the lock file or
    // another file beside the books.
    auto st = root.stat(name);
    if (!st || !(S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)))
      return refuse({"notABook", "This is not a book's folder."});
    if (S_ISDIR(st->st_mode)) {
      auto book = root.trySub(name);
      // The folder judged is the one named: one swapped in meanwhile is judged again next time.
      const struct stat held = book ? book->identity() : st.value();
      if (!book || held.st_dev != st->st_dev || held.st_ino != st->st_ino)
        return refuse({"changed", "The book's folder changed while it was moved to the Trash; nothing was moved."});
      if (ownedByAnotherIn(id, name, *book))
        return refuse({"ownedByAnother", "The folder of this book belongs to another book."});
    }
    // Moved from the books folder held open, and only while the name still holds what was
    // checked here.
    if (!trashEntry(root, name, *st, why)) return refuse(why);
  } catch (const std::system_error& e) {
    return refuse({"unreadable", e.code().message()});
  }
  std::lock_guard lock(trashedMutex);
  trashedIds.insert(id);
  return true;
}

std::set<std::string> trashed() {
  std::lock_guard lock(trashedMutex);
  return trashedIds;
}

CleanedTakes cleanAudio(const std::string& id, const std::set<std::string>& keep) {
  CleanedTakes done;
  if (hasNul(id)) return done;
  try {
    // The takes are listed and removed through the folders held open: a folder swapped for a
    // link meanwhile leads no removal out of the book.
    DirHandle root = DirHandle::open(books());
    const std::string name = folderNameIn(root, id);
    auto book = root.trySub(name);
    if (!book || ownedByAnotherIn(id, name, *book)) return done;
    auto audio = book->trySub("audio");
    if (!audio) return done;
    for (const auto& take : audio->names()) {
      if (take.size() < 4 || take.compare(take.size() - 4, 4, ".wav") != 0 || keep.count(take)) continue;
      ++(audio->remove(take) ? done.removed : done.failed);
    }
  } catch (const std::system_error&) {
    // The books folder cannot be read: nothing was removed.
  }
  return done;
}

}  // namespace ov::Store
