// The page's library: books and their documents, takes, covers and the source files a book
// was made from.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "library/app_globals.h"
#include "library/store.h"
#include "platform/disk_full.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "platform/regular_file.h"
#include "page_paths.h"
#include "path_within.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

constexpr std::uintmax_t kKeepMax = 299'999'999;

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
// the book is served to the page.
bool keepCopy(const fs::path& source, const std::string& id) {
  if (source.filename().empty() || !isNotedSource(source)) return false;
  const fs::path folder = Store::bookDir(id, false) / "original";
  const fs::path dest = folder / source.filename();
  if (!reachedWithoutLinks(dest, Store::books())) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!reachedWithoutLinks(dest, Store::books())) return false;
  if (present(dest)) {
    // Another file of the same name is not this source: the book must not claim it.
    return fs::equivalent(source, dest, ec) || sameRegularContent(source, dest, kKeepMax);
  }
  try {
    copyRegularFile(source, dest, kKeepMax);
  } catch (const std::exception&) {
    return false;
  }
  return present(dest);
}

// What the page last read or wrote of each book's document (by its path), as the file's
// stamp: a save over a document that changed on disk since then asks the person first.
std::map<std::string, std::string>& seenStamps() {
  static std::map<std::string, std::string> stamps;
  return stamps;
}

// Device, inode, size and modification time of the book's document; "" when there is none. Every
// store replaces the file (a new inode), so any write since shows.
std::string documentStamp(const std::string& id) {
  struct stat st {};
  const fs::path doc = Store::bookDir(id, false) / "project.json";
  if (::lstat(doc.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string documentKey(const std::string& id) { return (Store::bookDir(id, false) / "project.json").string(); }

void noteSeen(const std::string& id, std::string stamp) { seenStamps()[documentKey(id)] = std::move(stamp); }

// True when the page holds a version of the book and the one on disk is another.
bool changedSinceSeen(const std::string& id) {
  auto it = seenStamps().find(documentKey(id));
  return it != seenStamps().end() && documentStamp(id) != it->second;
}

// The card summary of a long book just stored, made again off the main thread, one book's at a
// time: stores that arrive meanwhile (a narration run stores often) ask for one more pass.
void refreshSummarySoon(const std::string& id) {
  static std::mutex mutex;
  static std::map<std::string, bool> again;
  {
    std::lock_guard lock(mutex);
    auto [it, fresh] = again.try_emplace(id, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  GlobalPool::async([id] {
    for (;;) {
      Store::refreshBookSummary(id);
      std::lock_guard lock(mutex);
      auto it = again.find(id);
      if (!it->second) {
        again.erase(it);
        return;
      }
      it->second = false;
    }
  });
}

}  // namespace

void registerLibraryOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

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
  // (another program, a copy synced in): the page asks, and "force" stores over it. A damaged
  // document the page never read is kept the same way ({"damaged": reason}); a linked
  // folder is never written.
  bridge.add("bookSave", [b = &bridge](const Call& call) {
    std::string id = call.argText("id");
    const bool force = call.argBool("force", false);
    if (!force && changedSinceSeen(id)) return call.reply(Json{{"ok", false}, {"conflict", true}});
    if (!Store::bookReachable(id)) return call.reply(Json{{"ok", false}, {"damaged", "link"}});
    if (!force && !seenStamps().count(documentKey(id))) {
      if (std::string damage = Store::bookDamage(id); !damage.empty())
        return call.reply(Json{{"ok", false}, {"damaged", damage}});
    }
    std::error_code writeError;
    const std::string json = call.argText("json");
    if (Store::saveBook(id, json, &writeError)) {
      noteSeen(id, documentStamp(id));
      if (json.size() > Store::kSummaryOnSaveBytes) refreshSummarySoon(id);
      return call.reply(Json{{"ok", true}});
    }
    bool trashed = Store::trashed().count(id) && !present(Store::bookDir(id, false));
    Json reply{{"ok", false}, {"trashed", trashed}};
    if (isDiskFull(writeError)) {
      // The stored book stays as it was; the person hears why this change was not kept.
      const std::string folder = Store::bookDir(id, false).string();
      reply["reason"] = "diskFull";
      reply["folder"] = folder;
      b->sendObj(Json{{"event", "diskFull"}, {"folder", folder}});
    }
    call.reply(reply);
  });

  bridge.add("bookTrash", [](const Call& call) {
    const std::string id = call.argText("id");
    const bool ok = Store::trashBook(id);
    if (ok) seenStamps().erase(documentKey(id));
    call.reply(Json{{"ok", ok}});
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
    // A link planted for "audio" (or the book's folder) would lead the removal elsewhere.
    if (!reachedWithoutLinks(Store::bookDir(id, false) / "audio", Store::books()))
      return call.reply(Json{{"removed", 0}});
    call.reply(Json{{"removed", Store::cleanAudio(id, {keep.begin(), keep.end()})}});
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
    std::optional<fs::path> target;
    auto book = args.find("book");
    auto file = args.find("file");
    auto path = args.find("path");
    if (book != args.end() && file != args.end() && book->is_string() && file->is_string()) {
      target = takeFile(book->get<std::string>(), file->get<std::string>(), true);
    } else if (path != args.end() && path->is_string()) {
      target = previewFile(path->get<std::string>());
    }
    if (!target) return call.reply(Json{{"ok", false}});
    auto data = decodeBase64(call.argText("b64"));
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
