#include "project.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "audio/audio_err.h"
#include "audio/lang.h"
#include "audio/studio.h"
#include "app_globals.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/path_within.h"
#include "platform/regular_file.h"
#include "platform/zip_unpack.h"
#include "store.h"
#include "unicode_text.h"

namespace ov::Project {

namespace {

void note(const std::string& what) { std::fprintf(stderr, "orvane-studio: project: %s\n", what.c_str()); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool hidden(const fs::path& p) { return p.filename().string().rfind('.', 0) == 0; }

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// --- Saving ---

// The archive's members: entry name to the file it comes from (none for a folder). Nothing
// below a chosen root is reached through a link.
class Members {
 public:
  void addFolder(const std::string& name) {
    if (seen_.insert(name + "/").second) folders_.push_back(name);
  }

  void addFile(const std::string& name, const fs::path& source) {
    if (!seen_.insert(name).second)
      throw fs::filesystem_error("two files for one archive entry", source, std::make_error_code(std::errc::file_exists));
    files_.emplace_back(name, source);
  }

  // A file or a folder with everything below it; links (the root itself included) are left out.
  void addTree(const std::string& name, const fs::path& source) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(source, ec);
    if (fs::is_symlink(st)) {
      note("left out a link: " + source.string());
    } else if (fs::is_directory(st)) {
      addFolder(name);
      for (const fs::path& child : listing(source)) addTree(name + "/" + child.filename().string(), child);
    } else if (fs::is_regular_file(st)) {
      addFile(name, source);
    }
  }

  bool has(const std::string& name) const { return seen_.count(name) > 0; }

  const std::vector<std::string>& folders() const { return folders_; }
  const std::vector<std::pair<std::string, fs::path>>& files() const { return files_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> folders_;
  std::vector<std::pair<std::string, fs::path>> files_;
};

// Writes the members and the texts (entry name, content) to archive with fast deflate. libzip
// reads every file only while it writes the archive, so a book of any size passes through in
// small pieces.
bool writeArchive(const fs::path& archive, const Members& members,
                  const std::vector<std::pair<std::string, std::string>>& texts) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    note("cannot create " + archive.string());
    return false;
  }
  auto fail = [&](const std::string& why) {
    note(why + ": " + zip_strerror(z));
    zip_discard(z);
    return false;
  };
  for (const std::string& folder : members.folders())
    if (zip_dir_add(z, folder.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail("folder " + folder);
  for (const auto& [name, source] : members.files()) {
    zip_source_t* src = zip_source_file(z, source.c_str(), 0, -1);
    if (!src) return fail("cannot read " + source.string());
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail("entry " + name);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  for (const auto& [name, text] : texts) {
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    zip_int64_t index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      return fail("entry " + name);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  const bool written = zip_close(z) == 0;
  // libzip names its temporary file from OpenSSL's per-thread random generator; the pool
  // threads that save live until the process ends, so their generator is let go here.
  OPENSSL_thread_stop();
  if (!written) return fail("writing " + archive.string());
  return true;
}

// --- Opening ---

// A rename, or across file systems a copy and a removal.
std::error_code moveEntry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) return ec;
  ec.clear();
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return ec;
  }
  fs::remove_all(from, ec);
  if (ec) note("cannot remove " + from.string() + ": " + ec.message());
  return {};
}

// Moves the folder from to the new path to, which must not exist; across file systems a copy
// that is taken away again when it fails.
std::error_code moveNew(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code ec(errno, std::generic_category());
  if (ec != std::errc::cross_device_link && ec != std::errc::invalid_argument) return ec;
  ec.clear();
  if (!fs::create_directory(to, ec)) return ec ? ec : std::make_error_code(std::errc::file_exists);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return ec;
  }
  std::error_code ignored;
  fs::remove_all(from, ignored);
  return {};
}

// How far a project file may unpack. Its own writer deflates every file, takes and pictures
// included, which shrinks a book to a half or a third, its text to a tenth at most; so what
// the compressed entries unpack to may reach 32 times the file's size, or 64 MiB when that
// is more (a small book is never refused). A file that would unpack a few megabytes to
// gigabytes is refused before anything is written. Entries that are simply stored count at
// their own size, which the file already holds, however large they are.
UnpackLimits projectUnpackLimits() {
  UnpackLimits limits;
  limits.maxExpansion = 32;
  limits.expansionFloor = uint64_t{64} << 20;
  return limits;
}

void replaceIfGone(const fs::path& target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) note("cannot remove " + target.string() + ": " + ec.message());
}

// Replaces each occurrence of from that ends a path (followed by "/" or a quotation mark):
// the old folder "b1" must not rewrite paths of "b10".
std::string replacePathPrefix(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos;) {
    size_t after = hit + from.size();
    bool bounded = after < text.size() && (text[after] == '/' || text[after] == '"');
    out.append(text, pos, hit - pos);
    out += bounded ? to : from;
    pos = after;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string newBookId() {
  std::string uuid = newUuid(), hex;
  for (char c : uuid)
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "b" + hex.substr(0, 11);
}

// The manifest's id reduced to its folder name when no book has that folder here, else a new one.
std::string chooseId(const std::string& old) {
  if (!old.empty()) {
    std::string folder = Store::bookFolderName(old);
    if (!present(Store::books() / folder)) return folder;
  }
  std::string id;
  do id = newBookId();
  while (present(Store::books() / id));
  return id;
}

// What a project file says in place of the book's folder and of each outside media file: a
// name of its own, which an opener replaces with the book's new folder and the media's new
// places as it did the absolute paths that older project files hold.
const std::string kBookMark = "ovab:book";

// A project file's manifest names the book, its voices and its media: a few kilobytes.
constexpr std::uintmax_t kMaxManifestBytes = 4u << 20;
std::string mediaMark(const std::string& entry) { return "ovab:" + entry; }

// The book document as the archive holds it: nothing of this machine's folders in it. The
// manuscript it was made from is named by the copy the book keeps, or not at all.
std::string portableDocument(const fs::path& book, const std::map<std::string, std::string>& media) {
  std::string text = readRegularFile(book / "project.json", Store::kMaxBookBytes);
  if (auto doc = parseJson(text); doc && doc->is_object()) {
    const std::string inside = book.string() + "/";
    if (auto it = doc->find("source"); it != doc->end() && it->is_string() && it->get<std::string>().rfind(inside, 0) != 0) {
      const fs::path kept = book / "original" / fs::path(it->get<std::string>()).filename();
      std::error_code ec;
      if (!fs::path(it->get<std::string>()).filename().empty() && fs::is_regular_file(fs::symlink_status(kept, ec)))
        *it = kept.string();
      else
        doc->erase(it);
    }
    text = toJson(*doc);
  }
  for (const auto& [path, entry] : media) text = replacePathPrefix(text, jsonEsc(path), jsonEsc(mediaMark(entry)));
  return replacePathPrefix(text, jsonEsc(book.string()), kBookMark);
}

// --- Packaging ---

std::string fill(std::string text, const std::string& key, const std::string& value) {
  size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

struct Packer {
  std::string id;
  fs::path dir;
  std::vector<std::string> lines;

  void put(const std::string& path, const std::string& folder, const std::string& label) {
    fs::path source = path;
    if (!present(source)) {
      fs::path alt = Store::bookDir(id, false) / "original" / fs::path(path).filename();
      if (!present(alt)) {
        lines.push_back(L::t("MISSING") + "  " + label + ": " + path);
        return;
      }
      source = alt;
    }
    fs::path q = folder.empty() ? dir : dir / folder;
    std::error_code ec;
    fs::create_directories(q, ec);
    if (ec) note("cannot make " + q.string() + ": " + ec.message());
    fs::path dest = q / source.filename();
    for (int n = 2; present(dest); ++n)
      dest = q / (source.stem().string() + " " + std::to_string(n) + source.extension().string());
    fs::copy_file(source, dest, fs::copy_options::none, ec);
    if (ec) {
      note("cannot copy " + source.string() + ": " + ec.message());
      return;
    }
    lines.push_back(label + ": " + (folder.empty() ? "" : folder + "/") + dest.filename().string() + "    (" +
                    L::t("from") + " " + path + ")");
  }
};

}  // namespace

std::string jsonEsc(const std::string& text) {
  std::string s;
  try {
    s = Json::array({text}).dump();
  } catch (const std::exception&) {
    return text;
  }
  return s.size() >= 4 ? s.substr(2, s.size() - 4) : text;
}

void save(const std::string& id, const std::vector<std::string>& voices, const std::vector<std::string>& media,
          const fs::path& dest) {
  const fs::path book = Store::bookDir(id, false);
  std::error_code ec;
  // Nothing is packed through a link: a linked book folder would pack what lies outside.
  if (!reachedWithoutLinks(book / "project.json", Store::books()) ||
      !fs::is_regular_file(fs::symlink_status(book / "project.json", ec)))
    throw AudioErr::encode("no book");

  Members members;
  for (const fs::path& entry : listing(book))
    if (!hidden(entry) && entry.filename() != "project.json") members.addTree(entry.filename().string(), entry);

  Json packedVoices = Json::array();
  for (const std::string& voice : voices) {
    if (voice.rfind("u:", 0) != 0) continue;
    auto folder = Store::voiceDir(voice);
    if (!folder || !fs::is_directory(fs::symlink_status(*folder, ec))) continue;
    members.addFolder("voices");
    members.addTree("voices/" + folder->filename().string(), *folder);
    packedVoices.push_back(voice);
  }

  Json mediaMap = Json::object();
  std::map<std::string, std::string> mediaEntries;
  const std::string inside = book.string() + "/";
  for (size_t i = 0; i < media.size(); ++i) {
    const std::string& path = media[i];
    if (path.rfind(inside, 0) == 0 || !fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    std::string entry = "media/" + std::to_string(i + 1) + "-" + fs::path(path).filename().string();
    members.addFolder("media");
    members.addFile(entry, path);
    mediaMap[mediaMark(entry)] = entry;
    mediaEntries[path] = entry;
  }

  // The manifest keeps the fields older openers read; the folders are named by marks.
  Json manifest = {{"format", 1},           {"app", "Orvane Audiobook Studio"}, {"version", kAppVersion},
                   {"bookId", id},          {"bookDir", kBookMark},             {"voices", packedVoices},
                   {"media", mediaMap}};
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"project.json", portableDocument(book, mediaEntries)}, {"ovab.json", manifest.dump(2)}};

  // Each save writes a partial file of its own, so two saves never write into one; the
  // record names it until the save ends, for the sweep after a crash.
  Store::SavingRecord record;
  const fs::path partial = record.partialFor(dest);
  if (!writeArchive(partial, members, texts)) {
    fs::remove(partial, ec);
    throw AudioErr::encode("zip");
  }
  try {
    syncFile(partial);
  } catch (const std::system_error&) {
    fs::remove(partial, ec);
    throw;
  }
  fs::rename(partial, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw fs::filesystem_error("cannot move the project file into place", dest, ec);
  }
  syncFolderOf(dest);
}

std::string open(const fs::path& file, std::string* copyOf) {
  // Staged beside the library, so the moves below are renames on one file system. The archive
  // unpacks into "archive" and the new book is put together in "book": everything is checked
  // and the book document written there first, and the library changes only at the end, by
  // one rename of the finished book folder. A refused or failed open leaves it as it was.
  TempDir staging("open", Store::support());
  const fs::path t = staging.path() / "archive";
  const fs::path made = staging.path() / "book";
  fs::create_directories(t);
  fs::create_directories(made / "audio");
  if (auto why = unpackZip(file, t, projectUnpackLimits())) {
    note("cannot unpack " + file.string() + ": " + *why);
    throw AudioErr::encode("unzip");
  }

  std::optional<Json> manifest;
  std::string text;
  try {
    manifest = parseJson(readRegularFile(t / "ovab.json", kMaxManifestBytes));
    text = readRegularFile(t / "project.json", Store::kMaxBookBytes);
  } catch (const std::exception&) {
    manifest.reset();
  }
  if (!manifest || !manifest->is_object() || !text::isValidUtf8(text) || jsonTooDeep(text))
    throw AudioErr::encode("not a project");
  // A document that is no book is refused before a book folder is made for it.
  if (auto doc = parseJson(text); !doc || !doc->is_object()) throw AudioErr::encode("book");

  const std::string savedId = jsonString(*manifest, "bookId");
  const std::string id = chooseId(savedId);
  const fs::path book = Store::bookDir(id, false);

  static const std::set<std::string> kept = {"ovab.json", "voices", "media", "project.json"};
  for (const fs::path& entry : listing(t)) {
    std::string name = entry.filename().string();
    if (hidden(entry) || kept.count(name)) continue;
    replaceIfGone(made / name);
    if (std::error_code ec = moveEntry(entry, made / name))
      throw fs::filesystem_error("cannot move into the book", entry, made / name, ec);
  }

  // Paths in the document name the media where the book will be, not where it is made.
  auto moveMedia = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(made / "media", ec);
    replaceIfGone(to);
    if ((ec = moveEntry(from, to))) note("cannot move " + from.string() + ": " + ec.message());
  };
  auto mediaIt = manifest->find("media");
  if (mediaIt != manifest->end() && mediaIt->is_object() && !mediaIt->empty()) {
    bool allText = true;
    for (const auto& [saved, entry] : mediaIt->items()) allText = allText && entry.is_string();
    if (allText) {
      for (const auto& [saved, entry] : mediaIt->items()) {
        const std::string e = entry.get<std::string>();
        if (e.rfind("media/", 0) != 0 || !plainName(e.substr(6))) continue;
        moveMedia(t / e, made / e);
        text = replacePathPrefix(text, jsonEsc(saved), jsonEsc((book / e).string()));
      }
    }
  }
  // The book's own "media" folder travels in the same archive folder: what the manifest did
  // not name moves too, so a re-saved opened book keeps its media.
  for (const fs::path& rest : listing(t / "media"))
    if (!hidden(rest)) moveMedia(rest, made / "media" / rest.filename());

  const std::string oldDir = jsonString(*manifest, "bookDir");
  if (!oldDir.empty()) text = replacePathPrefix(text, jsonEsc(oldDir), jsonEsc(book.string()));

  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) throw AudioErr::encode("book");
  (*doc)["id"] = id;
  (*doc)["updated"] = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  atomicWrite(made / "project.json", toJson(*doc));

  // The one step that changes the library; a book folder that appeared meanwhile is refused.
  Store::books();
  if (std::error_code ec = moveNew(made, book))
    throw fs::filesystem_error("cannot move the book into the library", made, book, ec);

  // Voices last: a voice that cannot be moved is left out, as a voice already here is kept.
  for (const fs::path& voice : listing(t / "voices")) {
    if (hidden(voice)) continue;
    fs::path target = Store::myVoices() / voice.filename();
    if (present(target)) continue;
    if (std::error_code ec = moveEntry(voice, target))
      note("cannot move voice " + voice.string() + ": " + ec.message());
  }
  // The library had the book this file was saved from: the new one is a copy of it.
  if (copyOf) *copyOf = !savedId.empty() && id != Store::bookFolderName(savedId) ? Store::bookFolderName(savedId) : "";
  return id;
}

std::string packageDate() {
  icu::Locale locale = L::lang() == "ar" ? icu::Locale("ar@numbers=latn") : icu::Locale::getDefault();
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort, locale));
  if (!format) return {};
  icu::UnicodeString out;
  format->format(icu::Calendar::getNow(), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

fs::path package(const std::string& id, const std::string& name, const std::vector<std::string>& sources,
                 const std::vector<std::string>& media,
                 const std::vector<std::pair<std::string, std::string>>& voices, const std::string& cover,
                 const fs::path& into) {
  const std::string base = Studio::safeName(name) + L::t(" - Package");
  fs::path dir = into / base;
  for (int n = 2; present(dir); ++n) dir = into / (base + " " + std::to_string(n));
  fs::create_directories(dir);

  Packer p{id, dir, {}};
  p.lines = {name,
             fill(fill(L::t("Packaged by Orvane Audiobook Studio {0} on {1}"), "{0}", kAppVersion), "{1}",
                  packageDate()),
             ""};
  for (const std::string& s : sources) p.put(s, L::t("Original files"), L::t("Original"));
  for (const std::string& m : media) p.put(m, L::t("Music and sound effects"), L::t("Sound"));
  if (!cover.empty()) p.put(cover, "", L::t("Cover"));

  const std::string samples = L::t("Voice samples");
  std::vector<std::string> voiceIds;
  for (const auto& [voiceId, voiceName] : voices) {
    voiceIds.push_back(voiceId);
    auto folder = Store::voiceDir(voiceId);
    std::error_code ec;
    if (!folder || !fs::is_regular_file(*folder / "sample.wav", ec)) continue;
    fs::create_directories(dir / samples, ec);
    std::string file = Studio::safeName(voiceName.empty() ? voiceId : voiceName) + ".wav";
    fs::copy_file(*folder / "sample.wav", dir / samples / file, fs::copy_options::none, ec);
    if (ec) {
      note("cannot copy the sample of " + voiceId + ": " + ec.message());
      continue;
    }
    p.lines.push_back(L::t("Voice") + ": " + samples + "/" + file);
  }

  const fs::path projectFile = dir / (Studio::safeName(name) + "." + ext);
  save(id, voiceIds, media, projectFile);
  p.lines.push_back(fill(L::t("Project file: {0}  (open it in Orvane Audiobook Studio to carry on)"), "{0}",
                         projectFile.filename().string()));

  std::string contents;
  for (size_t i = 0; i < p.lines.size(); ++i) contents += (i ? "\n" : "") + p.lines[i];
  atomicWrite(dir / "Contents.txt", contents);
  return dir;
}

}  // namespace ov::Project
