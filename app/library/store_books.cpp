#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "book_scan.h"
#include "book_summary.h"
#include "platform/files.h"
#include "platform/path_within.h"
#include "platform/regular_file.h"
#include "store.h"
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

Document readDocument(const fs::path& dir) {
  Document d;
  const fs::path file = dir / "project.json";
  // A linked folder or document leads out of the library (or round in a loop): never followed.
  if (!reachedWithoutLinks(file, books())) {
    d.damage = "link";
    return d;
  }
  // The document's stamp on either side of the read: when it held still, the summary kept for
  // it may vouch for the text, which then is not scanned again (seconds for a long book).
  const std::optional<std::string> before = documentStamp(file);
  try {
    // Never more than a book can hold, and a FIFO or device is never opened for reading.
    d.text = readRegularFile(file, kMaxBookBytes);
  } catch (const std::system_error& e) {
    std::error_code ec;
    switch (e.code().value()) {
      case ENOENT:
      case ENOTDIR: d.missing = true; break;
      case EFBIG:
        d.damage = "tooLarge";
        d.bytes = fs::file_size(file, ec);
        break;
      case EINVAL: d.damage = "notAFile"; break;
      case ELOOP: d.damage = "link"; break;
      default: d.damage = "unreadable"; break;
    }
    return d;
  }
  d.bytes = d.text.size();
  const std::optional<std::string> after = documentStamp(file);
  const bool heldStill = before && before == after;
  if (heldStill) {
    if (auto kept = summaryFor(dir, *after); kept && kept->damage.empty()) return d;
  }
  // Checked without building the value: a large book would take several times its size.
  BookScan scan = scanBook(d.text);
  if (heldStill) keepScan(dir, *after, scan);
  d.damage = std::move(scan.damage);
  d.field = std::move(scan.field);
  if (!d.damage.empty()) d.text.clear();
  return d;
}

std::optional<Json> summaryOf(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  // The page hands the id back as text: a name that is not UTF-8 would come back as another.
  if (!text::isValidUtf8(name)) return Json{{"id", text::sanitizeUtf8(name)}, {"damaged", "name"}};
  std::error_code ec;
  const fs::file_status st = entry.symlink_status(ec);
  if (fs::is_symlink(st)) return Json{{"id", name}, {"damaged", "link"}};
  if (!fs::is_directory(st)) return std::nullopt;  // a file beside the books is none of them
  return bookCard(entry.path(), name);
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
bool ownedByAnother(const std::string& id) {
  fs::path dir = bookDir(id, false);
  if (id == dir.filename().string()) return false;
  Document d = readDocument(dir);
  if (d.missing) return false;
  // A document that cannot be read names no owner the studio could trust: it stays.
  if (!d.damage.empty()) return true;
  auto owner = storedId(d);
  return owner && *owner != id;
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
  // Nothing is made through a linked folder: it would land outside the library.
  if (create && reachedWithoutLinks(dir / "audio", root)) fs::create_directories(dir / "audio", ec);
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
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto s = summaryOf(*it)) result.books.push_back(std::move(*s));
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

bool saveBook(const std::string& id, const std::string& json, std::error_code* writeError) {
  {
    std::lock_guard lock(trashedMutex);
    if (trashedIds.count(id) && !pathExists(bookDir(id, false))) return false;
  }
  if (!bookReachable(id) || ownedByAnother(id)) return false;
  if (json.size() > kMaxBookBytes) return false;
  fs::path dir = bookDir(id);
  try {
    atomicWrite(dir / "project.json", json);
    // A long book's scan takes seconds: its summary is left to refreshBookSummary.
    if (json.size() <= kSummaryOnSaveBytes) keepSummary(dir, json);
    return true;
  } catch (const std::system_error& e) {
    if (writeError) *writeError = e.code();
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void refreshBookSummary(const std::string& id) {
  const fs::path dir = bookDir(id, false);
  if (bookReachable(id)) bookCard(dir, dir.filename().string());
}

bool trashBook(const std::string& id, std::string* error) {
  if (ownedByAnother(id)) {
    if (error) *error = "The folder of this book belongs to another book.";
    return false;
  }
  // A linked folder goes to the Trash as the link; what it leads to stays where it is.
  fs::path dir = bookDir(id);
  GFile* file = g_file_new_for_path(dir.c_str());
  GError* err = nullptr;
  bool ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (!ok) {
    if (error) {
      if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
        *error = "The volume that holds this book has no Trash.";
      } else {
        *error = err ? err->message : "The book could not be moved to the Trash.";
      }
    }
    if (err) g_error_free(err);
    return false;
  }
  std::lock_guard lock(trashedMutex);
  trashedIds.insert(id);
  return true;
}

std::set<std::string> trashed() {
  std::lock_guard lock(trashedMutex);
  return trashedIds;
}

int cleanAudio(const std::string& id, const std::set<std::string>& keep) {
  if (!reachedWithoutLinks(bookDir(id, false) / "audio", books()) || ownedByAnother(id)) return 0;
  fs::path audio = bookDir(id) / "audio";
  std::error_code ec;
  fs::directory_iterator it(audio, ec);
  if (ec) return 0;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
    if (ec) break;
  }
  int count = 0;
  for (const auto& name : names) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0 || keep.count(name)) continue;
    std::error_code rm;
    fs::remove(audio / name, rm);
    ++count;
  }
  return count;
}

}  // namespace ov::Store
