// The page's library: books and their documents, takes, covers and the source files a book
// was made from.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <map>
#include <mutex>

#include "engines/voice_engine.h"
#include "library/app_globals.h"
#include "library/book_summary.h"
#include "library/store.h"
#include "platform/dir_handle.h"
#include "platform/disk_full.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "platform/regular_file.h"
#include "folder_watch.h"
#include "page_paths.h"
#include "path_within.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

constexpr std::uintmax_t kKeepMax = 299'999'999;

// Whether two open regular files hold the same bytes (at most maxBytes each).
bool sameContent(int a, int b, std::uintmax_t maxBytes) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size ||
      static_cast<std::uintmax_t>(sa.st_size) > maxBytes)
    return false;
  if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) return false;
  static constexpr size_t kChunk = 1 << 16;
  std::string x(kChunk, '\0'), y(kChunk, '\0');
  auto fill = [](int fd, std::string& buf) -> ssize_t {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t r = ::read(fd, buf.data() + done, buf.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
  };
  for (;;) {
    ssize_t nx = fill(a, x), ny = fill(b, y);
    if (nx < 0 || nx != ny) return false;
    if (nx == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(nx)) != 0) return false;
  }
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Standard Base64 (RFC 4648) with its padding; white space or any other character makes it
// invalid.
std::optional<std::string> decodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      if (ch == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(char((n >> 16) & 0xff));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

// Copies a manuscript into the book's "original" folder. Only a file the studio read, or the
// person chose, during this run: the page may name any file (/etc/shadow too), and what lands in
// the book is served to the page. The file is opened once and judged by what was opened; the
// copy goes through the book's folders held open.
bool keepCopy(const fs::path& source, const std::string& id) {
  const std::string name = source.filename().string();
  if (hasNul(source.native()) || !isPlainName(name)) return false;
  int fd = -1;
  try {
    fd = openRegularFile(source);
  } catch (const std::exception&) {
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !isNotedSource(st) || st.st_size <= 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kKeepMax)
    return false;
  auto book = Store::openBook(id, true);
  if (!book) return false;
  auto folder = book->trySub("original", true);
  if (!folder) return false;
  if (folder->stat(name)) {
    // Another file of the same name is not this source: the book must not claim it.
    auto kept = folder->stat(name);
    if (kept->st_dev == st.st_dev && kept->st_ino == st.st_ino) return true;
    try {
      int other = folder->openFile(name);
      Closer otherCloser{other};
      return sameContent(fd, other, kKeepMax);
    } catch (const std::exception&) {
      return false;
    }
  }
  try {
    folder->copyFile(fd, name, /*replace=*/false);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// What the page last read or wrote of each book's document (by its path), as the file's
// stamp: a save over a document that changed on disk since then asks the person first. The
// document ops run off the window's thread, the Trash on it: the stamps are shared.
class SeenStamps {
 public:
  void note(const std::string& key, std::string stamp) {
    std::lock_guard lock(mutex_);
    stamps_[key] = std::move(stamp);
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    stamps_.erase(key);
  }
  std::optional<std::string> of(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = stamps_.find(key);
    return it == stamps_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> stamps_;
};

SeenStamps& seenStamps() {
  static SeenStamps stamps;
  return stamps;
}

// The stamp of the book's document, as its card summary takes it (device, inode, size,
// modification and change times); "" when there is none. Every store replaces the file (a new
// inode), and an edit in place changes its change time: any write since shows.
std::string documentStamp(const std::string& id) {
  auto book = Store::openBook(id);
  if (!book) return "";
  return Store::documentStamp(*book).value_or("");
}

std::string documentKey(const std::string& id) { return (Store::bookDir(id, false) / "project.json").string(); }

void noteSeen(const std::string& id, std::string stamp) { seenStamps().note(documentKey(id), std::move(stamp)); }

// True when the page holds a version of the book and the one on disk is another.
bool changedSinceSeen(const std::string& id) {
  std::optional<std::string> seen = seenStamps().of(documentKey(id));
  return seen && documentStamp(id) != *seen;
}

// Why a store failed, as the page names it to the person: "diskFull", "readOnly" (the library
// may not be written), "missing" (the book's folder is gone, moved or in the Trash) or "error".
std::string storeFailure(const Store::StoreResult& r) {
  if (isDiskFull(r.error)) return "diskFull";
  if (r.error == std::errc::read_only_file_system || Store::isDenied(r.error)) return "readOnly";
  if (r.error == std::errc::no_such_file_or_directory || r.error == std::errc::not_a_directory) return "missing";
  return "error";
}

}  // namespace

void registerLibraryOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  // A book folder that comes into the books folder or leaves it while the studio runs (brought
  // back from the Trash, moved there by hand) is told to the page, which lists the library again,
  // as it hears of an engine placed by hand. What changes inside a book is the page's own doing.
  ctx.booksWatch = std::make_shared<FolderWatch>(
      Store::books(), std::chrono::milliseconds(500),
      [b = &bridge] {
        b->sendObj(Json{{"event", "booksChanged"}});
      },
      false);

  bridge.add("bookList", [](const Call& call) {
    Store::BookList list = Store::listBooks();
    Json reply = {{"books", list.books}};
    if (list.denied) reply["denied"] = true;
    call.reply(reply);
  });

  bridge.add("bookLoad", [](const Call& call) {
    const std::string id = call.argText("id");
    // Taken before the read: a write in between shows as a change, never hides one.
    std::string stamp = documentStamp(id);
    std::optional<std::string> doc = Store::loadBook(id);
    if (doc) {
      noteSeen(id, std::move(stamp));
      return call.reply(Json(std::move(*doc)));
    }
    // A damaged document is no empty book: one stored over it would take the person's copy.
    const Store::BookDamage damage = Store::bookDamageOf(id);
    if (damage.reason.empty()) return call.reply(Json::object());
    Json reply{{"damaged", damage.reason}};
    if (!damage.field.empty()) reply["field"] = damage.field;
    call.reply(reply);
  });

  // {"conflict": true} when the document changed on disk since the page read or wrote it
  // (another program, a copy synced in), with "missing": true when it is gone (its folder moved
  // or removed): the page asks, and "force" stores over it; a forced store keeps a line as
  // narrated only where its take is ({"ok": true, "unnarrated": count} when some were not). A
  // damaged document the page never read is kept the same way ({"damaged": reason}); a linked
  // folder is never written. A store that failed says why: {"ok": false, "reason", "detail",
  // "folder", "trashed"} (see storeFailure).
  bridge.add("bookSave", [b = &bridge](const Call& call) {
    const std::string id = call.argText("id");
    const std::string& json = call.args().at("json").get_ref<const std::string&>();
    const bool force = call.argBool("force", false);
    const std::optional<std::string> seen = seenStamps().of(documentKey(id));
    if (!force && seen) {
      if (const std::string now = documentStamp(id); now != *seen) {
        Json reply{{"ok", false}, {"conflict", true}};
        if (now.empty()) reply["missing"] = true;
        return call.reply(reply);
      }
    }
    if (!Store::bookReachable(id)) return call.reply(Json{{"ok", false}, {"damaged", "link"}});
    if (!force && !seen) {
      if (std::string damage = Store::bookDamage(id); !damage.empty())
        return call.reply(Json{{"ok", false}, {"damaged", damage}});
    }
    // The store keeps a damaged document by itself; the person's "force" (or a document the
    // page read whole) lets it go.
    Store::StoreOptions options;
    options.replaceDamaged = force || seen.has_value();
    options.narratedOnlyWithTakes = force;
    const Store::StoreResult stored = Store::storeBook(id, json, options);
    if (stored.stored) {
      noteSeen(id, documentStamp(id));
      Json reply{{"ok", true}};
      if (stored.unnarrated > 0) reply["unnarrated"] = stored.unnarrated;
      return call.reply(reply);
    }
    // A document the listing would call damaged is refused with why, and nothing is stored.
    if (!stored.refused.reason.empty()) {
      Json reply{{"ok", false}, {"refused", stored.refused.reason}};
      if (!stored.refused.field.empty()) reply["field"] = stored.refused.field;
      return call.reply(reply);
    }
    // The stored book stays as it was; the person hears why this change was not kept.
    const bool trashed = Store::trashed().count(id) && !present(Store::bookDir(id, false));
    const std::string folder = Store::bookDir(id, false).string();
    const std::string reason = storeFailure(stored);
    std::fprintf(stderr, "orvane-studio: cannot store the book in %s: %s\n", folder.c_str(), stored.detail.c_str());
    if (reason == "diskFull") b->sendObj(Json{{"event", "diskFull"}, {"folder", folder}});
    call.reply(Json{
        {"ok", false}, {"trashed", trashed}, {"reason", reason}, {"detail", stored.detail}, {"folder", folder}});
  });

  bridge.add("bookTrash", [](const Call& call) {
    const std::string id = call.argText("id");
    std::string detail, reason;
    const bool ok = Store::trashBook(id, &detail, &reason);
    if (ok) {
      seenStamps().forget(documentKey(id));
      // Its narration goes with it: nothing more is spoken into the folder now in the Trash, and
      // the runs of other books waiting behind it go on.
      if (!id.empty()) {
        VoiceEngine::shared().cancelPrefixed(id + "/");
        VoiceEngine::fast().cancelPrefixed(id + "/");
      }
    }
    call.reply(ok ? Json{{"ok", true}} : Json{{"ok", false}, {"reason", reason}, {"detail", detail}});
  });

  bridge.add("bookPaths", [](const Call& call) {
    fs::path d = Store::bookDir(call.argText("id"), false);
    call.reply(Json{{"dir", d.string()}, {"audio", (d / "audio").string()}});
  });

  bridge.add("bookClean", [](const Call& call) {
    // Without a usable list the page's view of the takes is unknown: nothing is removed,
    // rather than every take of the book.
    const Json& args = call.args();
    auto it = args.find("keep");
    if (it == args.end() || !it->is_array()) return call.reply(Json{{"removed", 0}});
    std::vector<std::string> keep = call.argTexts("keep");
    if (keep.size() != it->size()) return call.reply(Json{{"removed", 0}});
    const std::string id = call.argText("id");
    // A list made from an older version of the book would take the newer one's takes.
    if (changedSinceSeen(id)) return call.reply(Json{{"removed", 0}, {"conflict", true}});
    // The store reaches the takes through the folders it holds open: no link is followed.
    const Store::CleanedTakes cleaned = Store::cleanAudio(id, {keep.begin(), keep.end()});
    Json reply{{"removed", cleaned.removed}};
    if (cleaned.failed > 0) reply["failed"] = cleaned.failed;
    call.reply(reply);
  });

  bridge.add("bookReveal", [c](const Call& call) {
    c->host.reveal(Store::bookDir(call.argText("id"), false).string());
    call.reply(Json{{"ok", true}});
  });

  bridge.add("bookCover", [c](const Call& call) {
    std::string id = call.argText("id");
    if (!c->panels) return call.reply(Json{{"path", ""}});
    static const std::vector<std::string> kPictures = {"jpg", "jpeg", "png", "heic", "heif", "webp", "gif",
                                                       "tif", "tiff", "bmp"};
    c->panels->openFiles("Choose a cover picture", "Choose", kPictures, false, [call, id](std::vector<fs::path> files) {
      if (files.empty()) return call.reply(Json{{"path", ""}});
      call.reply(Json{{"path", Store::setCover(id, files[0]).value_or("")}});
    });
  });

  // Takes of a book (plain names), or preview files: nothing else on disk is the page's to
  // probe, and asking makes no folder.
  bridge.add("filesExist", [](const Call& call) {
    std::vector<std::string> files = call.argTexts("files");
    const Json& args = call.args();
    std::optional<std::string> book;
    if (auto it = args.find("book"); it != args.end() && it->is_string()) book = it->get<std::string>();
    Json out = Json::object();
    for (const std::string& f : files) {
      std::optional<fs::path> p = book ? takeFile(*book, f, false) : previewFile(f);
      out[f] = p && present(*p);
    }
    call.reply(out);
  });

  // Audio the page made, kept as a take of a book or as a preview file; nowhere else.
  bridge.add("audioSave", [](const Call& call) {
    const Json& args = call.args();
    auto book = args.find("book");
    auto file = args.find("file");
    auto path = args.find("path");
    auto data = decodeBase64(call.argText("b64"));
    const bool take = book != args.end() && file != args.end() && book->is_string() && file->is_string();
    if (take) {
      // Written through the book's folders held open: a folder swapped for a link meanwhile is
      // never written through.
      const std::string name = file->get<std::string>();
      if (!isPlainFileName(name)) return call.reply(Json{{"ok", false}});
      auto folder = Store::openBook(book->get<std::string>(), true);
      auto audio = folder ? folder->trySub("audio", true) : std::nullopt;
      if (!audio) return call.reply(Json{{"ok", false}});
      if (!data || data->empty()) return call.reply(Json{{"ok", false}});
      bool ok = true;
      try {
        audio->writeFile(name, *data);
      } catch (const std::exception&) {
        ok = false;
      }
      return call.reply(Json{{"ok", ok}, {"path", (audio->path() / name).string()}});
    }
    std::optional<fs::path> target;
    if (path != args.end() && path->is_string()) target = previewFile(path->get<std::string>());
    if (!target) return call.reply(Json{{"ok", false}});
    if (!data || data->empty()) return call.reply(Json{{"ok", false}});
    bool ok = true;
    try {
      atomicWrite(*target, *data);
    } catch (const std::exception&) {
      ok = false;
    }
    call.reply(Json{{"ok", ok}, {"path", target->string()}});
  });

  // The preview file of a voice, a language and a style; "" when they would not make a plain
  // file name in the previews folder.
  bridge.add("previewPath", [](const Call& call) {
    std::string id = call.argText("id");
    for (char& ch : id)
      if (ch == ':') ch = '-';
    std::string name = id + "-" + call.argText("lang") + "-" + call.argText("style") + ".wav";
    if (!isPlainFileName(name)) return call.reply(Json{{"path", ""}});
    call.reply(Json{{"path", (Store::previews() / name).string()}});
  });

  bridge.add("keepSource", [](const Call& call) {
    fs::path source = call.argText("path");
    std::string id = call.argText("id");
    GlobalPool::async([call, source, id] {
      bool ok = keepCopy(source, id);
      MainQueue::post([call, ok] { call.reply(Json{{"ok", ok}}); });
    });
  });

  // The book's original file where it is, else the copy kept in the book. A path outside the
  // library is shown only when it is this book's source: read or chosen during this run, or
  // the one its stored document names.
  bridge.add("revealSources", [c](const Call& call) {
    std::string id = call.argText("id");
    std::optional<std::string> storedSource;
    if (auto doc = Store::loadBook(id)) {
      if (auto parsed = parseJson(*doc); parsed && parsed->is_object()) storedSource = jsonString(*parsed, "source");
    }
    int found = 0, copies = 0;
    for (const std::string& p : call.argTexts("paths")) {
      const bool ours = isNotedSource(p) || (storedSource && !storedSource->empty() && *storedSource == p);
      if (ours && present(p)) {
        c->host.reveal(p);
        ++found;
        continue;
      }
      if (fs::path(p).filename().empty()) continue;
      fs::path copy = Store::bookDir(id, false) / "original" / fs::path(p).filename();
      if (isPlainFileName(copy.filename().string()) && reachedWithoutLinks(copy, Store::books()) && present(copy)) {
        c->host.reveal(copy.string());
        ++found;
        ++copies;
      }
    }
    call.reply(Json{{"found", found}, {"copies", copies}});
  });

  bridge.add("locateSource", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"path", ""}});
    c->panels->openFiles("Choose the original file of this book", "Choose", kManuscriptExts, false,
                         [call](std::vector<fs::path> files) {
                           if (!files.empty()) noteSourceFile(files[0]);
                           call.reply(Json{{"path", files.empty() ? std::string() : files[0].string()}});
                         });
  });
}

}  // namespace ov::shell
