// Manuscripts into books: one file, several files merged into one book, or files added to
// an open book. Reading runs off the main thread; replies and events go out from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>

#include "audio/studio.h"
#include "file_opens.h"
#include "library/app_globals.h"
#include "library/link_import.h"
#include "library/manuscript.h"
#include "library/project.h"
#include "library/read_failure.h"
#include "platform/dir_handle.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "page_paths.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

// The file-manager order: digit runs compare by value ("page 2" before "page 10"), letters
// without regard to case.
bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char x = a[i], y = b[j];
    if (std::isdigit(x) && std::isdigit(y)) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && a[i2] == '0') ++i2;
      while (j2 < b.size() && b[j2] == '0') ++j2;
      size_t ie = i2, je = j2;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      if (ie - i2 != je - j2) return ie - i2 < je - j2;
      int cmp = a.compare(i2, ie - i2, b, j2, je - j2);
      if (cmp != 0) return cmp < 0;
      i = ie;
      j = je;
      continue;
    }
    int lx = std::tolower(x), ly = std::tolower(y);
    if (lx != ly) return lx < ly;
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// A file's own name: "Story.rtfd/" names the folder-form document "Story.rtfd".
fs::path ownName(const fs::path& file) { return file.has_filename() ? file.filename() : file.parent_path().filename(); }

// The readings under way, each with its stop; "importCancel" stops them all.
class RunningImports {
 public:
  int add(const std::stop_source& stop) {
    std::lock_guard lock(mutex_);
    running_.emplace(++last_, stop);
    return last_;
  }
  void remove(int id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  void stopAll() {
    std::lock_guard lock(mutex_);
    for (auto& [id, stop] : running_) stop.request_stop();
  }

 private:
  std::mutex mutex_;
  std::map<int, std::stop_source> running_;
  int last_ = 0;
};

// Never destroyed: a reading on a pool thread may still end while the process exits.
RunningImports& runningImports() {
  static auto* imports = new RunningImports;
  return *imports;
}

// One reading: registered for Cancel while it lives, from before its task is queued (a Cancel
// while the task waits for a thread stops it too); its OCR reports the pages read to the page
// as {"event": "importProgress", "name", "done", "total"}.
class ImportRun {
 public:
  explicit ImportRun(Bridge* bridge) : bridge_(bridge), id_(runningImports().add(stop_)) {}
  ~ImportRun() { runningImports().remove(id_); }
  ImportRun(const ImportRun&) = delete;
  ImportRun& operator=(const ImportRun&) = delete;

  Scan::OcrControl control(const fs::path& file) const {
    Scan::OcrControl c;
    c.stop = stop_.get_token();
    Bridge* bridge = bridge_;
    const std::string name = ownName(file).string();
    c.progress = [bridge, name](int done, int total) {
      MainQueue::post([bridge, name, done, total] {
        bridge->sendObj(Json{{"event", "importProgress"}, {"name", name}, {"done", done}, {"total", total}});
      });
    };
    return c;
  }
  bool cancelled() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  Bridge* bridge_;
  std::stop_source stop_;
  int id_;
};

// A manuscript, or the reason code of its failure.
struct Reading {
  std::optional<Json> manuscript;
  std::string reason;
};

Reading readManuscript(const fs::path& file, const Scan::OcrControl& control,
                       const std::optional<fs::path>& readFrom = std::nullopt) {
  if (control.stop.stop_requested()) return {std::nullopt, "cancelled"};
  try {
    Json m = readFrom ? Manuscript::read(*readFrom, control, file) : Manuscript::read(file, control);
    if (m.is_object()) return {std::move(m), ""};
    return {std::nullopt, "unreadable"};
  } catch (const std::exception& e) {
    std::string reason = failureReason(e);
    std::error_code ec;
    // Readers that open files themselves say only that they could not read one.
    if (reason == "unreadable" && !fs::exists(file, ec) && !ec) reason = "missing";
    return {std::nullopt, reason};
  }
}

// {"ok": false, "reason"}, with "cancelled": true when the user stopped the reading.
Json failure(const std::string& reason) {
  Json out{{"ok", false}, {"reason", reason}};
  if (reason == "cancelled") out["cancelled"] = true;
  return out;
}

// A manuscript opened once, before it is judged: the file read is the one checked.
class OpenedManuscript {
 public:
  explicit OpenedManuscript(int fd) : fd_(fd) { ::fstat(fd_, &st_); }
  ~OpenedManuscript() { ::close(fd_); }
  OpenedManuscript(const OpenedManuscript&) = delete;
  OpenedManuscript& operator=(const OpenedManuscript&) = delete;
  // The open file as readers that open by name can reach it, whatever its name leads to now.
  fs::path readPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
  const struct stat& identity() const { return st_; }

 private:
  int fd_;
  struct stat st_ {};
};

// The file the page names for "importPath", opened: one reached inside the library without a
// link, or one whose identity the person chose (a link on the way is followed, as when they
// chose it). None with the reason otherwise.
std::shared_ptr<OpenedManuscript> openForImport(const fs::path& file, std::string& reason) {
  if (int fd = openInLibrary(file); fd >= 0) return std::make_shared<OpenedManuscript>(fd);
  reason = "notChosen";
  if (file.empty() || !file.is_absolute() || hasNul(file.native())) return nullptr;
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && wasNotedByName(file)) reason = "missing";
    return nullptr;
  }
  auto opened = std::make_shared<OpenedManuscript>(fd);
  const struct stat& st = opened->identity();
  if (!isNotedSource(st)) return nullptr;
  // A FIFO or a device would hold the reader; an RTFD document is a folder.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    reason = "notAFile";
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

Json fileResult(const fs::path& file, const Scan::OcrControl& control,
                const std::shared_ptr<OpenedManuscript>& opened = nullptr) {
  std::string name = ownName(file).string();
  Reading r = opened ? readManuscript(file, control, opened->readPath()) : readManuscript(file, control);
  auto& m = r.manuscript;
  if (!m) {
    Json out = failure(r.reason);
    out["file"] = name;
    out["path"] = file.string();
    return out;
  }
  (*m)["ok"] = true;
  (*m)["file"] = name;
  (*m)["path"] = file.string();
  if (opened)
    noteSourceFile(opened->identity());
  else
    noteSourceFile(file);
  return *m;
}

Json textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? *it : Json("");
}

}  // namespace

Json mergeManuscripts(const std::vector<fs::path>& files,
                      const std::function<Scan::OcrControl(const fs::path&)>& control) {
  Json chapters = Json::array(), paths = Json::array(), leftOut = Json::array();
  std::string pages, pagesFile, title, author, firstReason;
  auto flushPages = [&] {
    if (pages.empty()) return;
    chapters.push_back(Json{{"title", ""}, {"text", pages}, {"file", pagesFile}});
    pages.clear();
  };
  for (const fs::path& file : files) {
    Reading r = readManuscript(file, control ? control(file) : Scan::OcrControl{});
    if (r.reason == "cancelled") return failure(r.reason);
    auto& m = r.manuscript;
    const std::string fileName = ownName(file).string();
    if (!m) {
      // The book is made of the files that could be read; the others are named, not dropped.
      if (firstReason.empty()) firstReason = r.reason;
      leftOut.push_back(Json{{"file", fileName}, {"reason", r.reason}});  // no part: the whole file
      continue;
    }
    if (auto it = m->find("leftOut"); it != m->end() && it->is_array()) {
      for (Json part : *it) {
        part["file"] = fileName;
        leftOut.push_back(std::move(part));
      }
    }
    paths.push_back(file.string());
    noteSourceFile(file);
    const bool scan = m->contains("scan") && (*m)["scan"].is_boolean() && (*m)["scan"].get<bool>();
    if (title.empty()) title = scan ? file.parent_path().filename().string() : textOf(*m, "title").get<std::string>();
    if (author.empty()) author = textOf(*m, "author").get<std::string>();
    Json c = Json::array();
    if (auto it = m->find("chapters"); it != m->end() && it->is_array() &&
                                       std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_object(); }))
      c = *it;
    if (scan) {
      std::string t = c.empty() ? std::string() : textOf(c[0], "text").get<std::string>();
      if (pages.empty()) pagesFile = ownName(file).string();
      if (!pages.empty()) pages += "\n\n";
      pages += t;
      continue;
    }
    flushPages();
    std::string name = ownName(file).stem().string();
    std::string text = c.size() == 1 ? textOf(c[0], "text").get<std::string>() : std::string();
    // Each chapter names its file: the page reads a plain text's or Markdown's lines apart from
    // a document's.
    if (c.size() == 1 && textOf(c[0], "title").get<std::string>().empty() && text.rfind("# ", 0) != 0) {
      chapters.push_back(Json{{"title", ""}, {"text", "# " + name + "\n\n" + text}, {"file", fileName}});
    } else {
      for (Json ch : c) {
        ch["file"] = fileName;
        chapters.push_back(std::move(ch));
      }
    }
  }
  flushPages();
  if (chapters.empty()) return failure(firstReason.empty() ? "unreadable" : firstReason);
  Json merged{{"ok", true},       {"title", title},
              {"author", author}, {"chapters", chapters},
              {"paths", paths},   {"file", files.empty() ? std::string() : ownName(files[0]).string()}};
  if (!leftOut.empty()) merged["leftOut"] = std::move(leftOut);
  return merged;
}

namespace {
void readInBackground(ShellContext& ctx, const fs::path& file, std::shared_ptr<OpenedManuscript> opened,
                      std::function<void(const Json&)> reply) {
  ctx.bridge.sendObj(Json{{"event", "importing"}, {"name", ownName(file).string()}});
  auto run = std::make_shared<ImportRun>(&ctx.bridge);
  GlobalPool::async([file, opened, reply = std::move(reply), run] {
    Json result = fileResult(file, run->control(file), opened);
    if (!result["ok"].get<bool>()) result.erase("path");
    MainQueue::post([reply, result] { reply(result); });
  });
}
}  // namespace

void importManuscript(ShellContext& ctx, const fs::path& file, std::function<void(const Json&)> reply) {
  readInBackground(ctx, file, nullptr, std::move(reply));
}

void registerImportOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  bridge.add("importDoc", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->openFiles("Choose a manuscript, or several files (photos of pages too) to make one book", "Choose",
                         kManuscriptExts, true, [c, call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
                           if (files.size() == 1)
                             return importManuscript(*c, files[0], [call](const Json& r) { call.reply(r); });
                           std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
                             return naturalLess(a.filename().string(), b.filename().string());
                           });
                           c->bridge.sendObj(Json{{"event", "importing"}, {"name", std::to_string(files.size())}});
                           auto run = std::make_shared<ImportRun>(&c->bridge);
                           GlobalPool::async([call, files, run] {
                             Json merged =
                                 mergeManuscripts(files, [&run](const fs::path& f) { return run->control(f); });
                             MainQueue::post([call, merged] { call.reply(merged); });
                           });
                         });
  });

  bridge.add("importDocs", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"docs", Json::array()}});
    c->panels->openFiles("Choose one or more files to add to this book", "Add", kManuscriptExts, true,
                         [c, call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"docs", Json::array()}});
                           auto run = std::make_shared<ImportRun>(&c->bridge);
                           GlobalPool::async([call, files, run] {
                             Json docs = Json::array();
                             for (const fs::path& f : files) docs.push_back(fileResult(f, run->control(f)));
                             MainQueue::post([call, docs] { call.reply(Json{{"docs", docs}}); });
                           });
                         });
  });

  // A link is read while "importCancel" may stop it: the request ends at once, whatever the
  // server sends, and the reply says it was cancelled.
  bridge.add("importLink", [c](const Call& call) {
    const std::string link = call.argText("url");
    auto run = std::make_shared<ImportRun>(&c->bridge);
    GlobalPool::async([call, link, run] {
      Scan::LinkSettings settings = Scan::defaultLinkSettings();
      settings.stop = run->stopToken();
      Json reply;
      try {
        reply = Scan::importLink(link, settings);
        reply["ok"] = true;
        reply["link"] = link;
      } catch (const std::exception& e) {
        reply = failure(failureReason(e));
      }
      MainQueue::post([call, reply] { call.reply(reply); });
    });
  });

  // Stops every manuscript reading under way; each replies {"ok": false, "cancelled": true,
  // "reason": "cancelled"} once its reader has stopped.
  bridge.add("importCancel", [](const Call& call) {
    runningImports().stopAll();
    call.reply(Json{{"ok", true}});
  });

  // The page names a file the person chose (or one in the library): any other is refused
  // before it is read, as reading it would make it a source the page may read back.
  bridge.add("importPath", [c](const Call& call) {
    const fs::path file = call.argText("path");
    std::string reason;
    auto opened = openForImport(file, reason);
    if (!opened) {
      Json refused = failure(reason);
      refused["file"] = ownName(file).string();
      return call.reply(refused);
    }
    readInBackground(*c, file, std::move(opened), [call](const Json& r) { call.reply(r); });
  });

  bridge.add("projectOpen", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->openFiles("Open a project file", "Choose", {Project::ext}, false, [c, call](std::vector<fs::path> files) {
      if (files.empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
      openProject(*c, files[0], [call](const Json& r) { call.reply(r); });
    });
  });

  bridge.add("projectSave", [c](const Call& call) {
    const std::string id = call.argText("id");
    const std::vector<std::string> voices = call.argTexts("voices"), media = call.argTexts("media");
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    const std::string suggested = Studio::safeName(call.argText("name")) + "." + Project::ext;
    c->panels->saveFile("Save the project file", suggested, Project::ext, [c, call, id, voices, media](std::optional<fs::path> chosen) {
      if (!chosen || chosen->empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
      const fs::path dest = withProjectExt(*chosen);
      c->bridge.sendObj(Json{{"event", "projectSaving"}});
      GlobalPool::async([call, id, voices, media, dest] {
        bool ok = true;
        try {
          Project::save(id, voices, media, dest);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "orvane-studio: cannot save the project %s: %s\n", dest.c_str(), e.what());
          ok = false;
        }
        MainQueue::post([call, ok, dest] { call.reply(Json{{"ok", ok}, {"path", dest.string()}}); });
      });
    });
  });

  bridge.add("projectPackage", [c](const Call& call) {
    const std::string id = call.argText("id"), name = call.argText("name"), cover = call.argText("cover");
    const std::vector<std::string> sources = call.argTexts("sources"), media = call.argTexts("media");
    std::vector<std::pair<std::string, std::string>> voices;
    if (auto it = call.args().find("voices"); it != call.args().end() && it->is_array()) {
      bool listsOfTexts = std::all_of(it->begin(), it->end(), [](const Json& v) {
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& t) { return t.is_string(); });
      });
      if (listsOfTexts)
        for (const Json& v : *it)
          if (v.size() == 2) voices.emplace_back(v[0].get<std::string>(), v[1].get<std::string>());
    }
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->chooseFolder("Choose where to put the package folder", [=](std::optional<fs::path> folder) {
      if (!folder) return call.reply(Json{{"ok", false}, {"cancelled", true}});
      c->bridge.sendObj(Json{{"event", "projectSaving"}, {"package", true}});
      GlobalPool::async([=] {
        Json reply;
        try {
          reply = Json{{"ok", true}, {"path", Project::package(id, name, sources, media, voices, cover, *folder).string()}};
        } catch (const std::exception& e) {
          std::fprintf(stderr, "orvane-studio: cannot make the package: %s\n", e.what());
          reply = Json{{"ok", false}};
        }
        MainQueue::post([call, reply] { call.reply(reply); });
      });
    });
  });
}

}  // namespace ov::shell
