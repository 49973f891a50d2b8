#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/files.h"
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

// A document that is there but cannot be taken in: its book is listed as damaged, untouched.
Json damagedSummary(const fs::directory_entry& entry, const std::system_error& why) {
  Json s{{"id", entry.path().filename().string()}};
  if (why.code().value() == EFBIG) {
    std::error_code ec;
    s["damaged"] = "tooLarge";
    s["bytes"] = fs::file_size(entry.path() / "project.json", ec);
  } else {
    s["damaged"] = "notAFile";
  }
  return s;
}

std::optional<Json> summaryOf(const fs::directory_entry& entry) {
  std::string bytes;
  try {
    // Never more than a book can hold, and a FIFO or device is never opened for reading.
    bytes = readRegularFile(entry.path() / "project.json", kMaxBookBytes);
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    if (code == EFBIG || code == EINVAL) return damagedSummary(entry, e);
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto doc = parseJson(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  Json s = Json::object();
  s["id"] = entry.path().filename().string();
  s["title"] = doc->contains("title") ? (*doc)["title"] : Json("");
  s["author"] = doc->contains("author") ? (*doc)["author"] : Json("");
  s["updated"] = doc->contains("updated") ? (*doc)["updated"] : Json(0);
  s["language"] = doc->contains("language") ? (*doc)["language"] : Json("auto");
  if (doc->contains("stats")) s["stats"] = (*doc)["stats"];
  // The file the book was read from: books read from different files of one book tell apart.
  if (auto it = doc->find("source"); it != doc->end() && it->is_string()) s["source"] = *it;
  fs::path cover = entry.path() / "cover.jpg";
  std::error_code ec;
  if (fs::is_regular_file(cover, ec)) s["cover"] = cover.string();
  return s;
}

// The id a stored book document says it belongs to, when it names one.
std::optional<std::string> storedId(const fs::path& dir) {
  try {
    auto doc = parseJson(readFile(dir / "project.json"));
    if (doc && doc->is_object()) {
      auto it = doc->find("id");
      if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}
}  // namespace

// Ids are reduced to folder names, so "my book" and "my.book" share a folder. An id that is
// not the folder's own name must not replace, trash or clean a book that another id owns
// (the id its document names); the folder name itself, the id the listing hands out,
// always may.
bool ownedByAnother(const std::string& id) {
  fs::path dir = bookDir(id, false);
  if (id == dir.filename().string()) return false;
  auto owner = storedId(dir);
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
  fs::path dir = books() / bookFolderName(id);
  if (create) {
    std::error_code ec;
    fs::create_directories(dir / "audio", ec);
  }
  return dir;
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
  try {
    std::string bytes = readRegularFile(bookDir(id, false) / "project.json", kMaxBookBytes);
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool saveBook(const std::string& id, const std::string& json) {
  {
    std::lock_guard lock(trashedMutex);
    if (trashedIds.count(id) && !pathExists(bookDir(id, false))) return false;
  }
  if (ownedByAnother(id)) return false;
  if (json.size() > kMaxBookBytes) return false;
  fs::path dir = bookDir(id);
  try {
    atomicWrite(dir / "project.json", json);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool trashBook(const std::string& id, std::string* error) {
  if (ownedByAnother(id)) {
    if (error) *error = "The folder of this book belongs to another book.";
    return false;
  }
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
  if (ownedByAnother(id)) return 0;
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
