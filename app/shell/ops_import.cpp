// Manuscripts into books: one file, several files merged into one book, or files added to
// an open book. Reading runs off the main thread; replies and events go out from it.
#include <algorithm>
#include <cctype>

#include "library/app_globals.h"
#include "library/link_import.h"
#include "library/manuscript.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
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

std::optional<Json> readManuscript(const fs::path& file) {
  try {
    Json m = Manuscript::read(file);
    if (m.is_object()) return m;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Json fileResult(const fs::path& file) {
  std::string name = file.filename().string();
  auto m = readManuscript(file);
  if (!m) return Json{{"ok", false}, {"file", name}, {"path", file.string()}};
  (*m)["ok"] = true;
  (*m)["file"] = name;
  (*m)["path"] = file.string();
  return *m;
}

Json textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? *it : Json("");
}

}  // namespace

Json mergeManuscripts(const std::vector<fs::path>& files) {
  Json chapters = Json::array(), paths = Json::array();
  std::string pages, title, author;
  auto flushPages = [&] {
    if (pages.empty()) return;
    chapters.push_back(Json{{"title", ""}, {"text", pages}});
    pages.clear();
  };
  for (const fs::path& file : files) {
    auto m = readManuscript(file);
    if (!m) continue;
    paths.push_back(file.string());
    const bool scan = m->contains("scan") && (*m)["scan"].is_boolean() && (*m)["scan"].get<bool>();
    if (title.empty()) title = scan ? file.parent_path().filename().string() : textOf(*m, "title").get<std::string>();
    if (author.empty()) author = textOf(*m, "author").get<std::string>();
    Json c = Json::array();
    if (auto it = m->find("chapters"); it != m->end() && it->is_array() &&
                                       std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_object(); }))
      c = *it;
    if (scan) {
      std::string t = c.empty() ? std::string() : textOf(c[0], "text").get<std::string>();
      if (!pages.empty()) pages += "\n\n";
      pages += t;
      continue;
    }
    flushPages();
    std::string name = file.stem().string();
    std::string text = c.size() == 1 ? textOf(c[0], "text").get<std::string>() : std::string();
    if (c.size() == 1 && textOf(c[0], "title").get<std::string>().empty() && text.rfind("# ", 0) != 0) {
      chapters.push_back(Json{{"title", ""}, {"text", "# " + name + "\n\n" + text}});
    } else {
      for (const Json& ch : c) chapters.push_back(ch);
    }
  }
  flushPages();
  if (chapters.empty()) return Json{{"ok", false}};
  return Json{{"ok", true},      {"title", title}, {"author", author},
              {"chapters", chapters}, {"paths", paths},
              {"file", files.empty() ? std::string() : files[0].filename().string()}};
}

void importManuscript(ShellContext& ctx, const fs::path& file, std::function<void(const Json&)> reply) {
  ctx.bridge.sendObj(Json{{"event", "importing"}, {"name", file.filename().string()}});
  GlobalPool::async([file, reply = std::move(reply)] {
    Json result = fileResult(file);
    if (!result["ok"].get<bool>()) result.erase("path");
    MainQueue::post([reply, result] { reply(result); });
  });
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
                           GlobalPool::async([call, files] {
                             Json merged = mergeManuscripts(files);
                             MainQueue::post([call, merged] { call.reply(merged); });
                           });
                         });
  });

  bridge.add("importDocs", [c](const Call& call) {
    if (!c->panels) return call.reply(Json{{"docs", Json::array()}});
    c->panels->openFiles("Choose one or more files to add to this book", "Add", kManuscriptExts, true,
                         [call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"docs", Json::array()}});
                           GlobalPool::async([call, files] {
                             Json docs = Json::array();
                             for (const fs::path& f : files) docs.push_back(fileResult(f));
                             MainQueue::post([call, docs] { call.reply(Json{{"docs", docs}}); });
                           });
                         });
  });

  bridge.add("importLink", [](const Call& call) {
    const std::string link = call.argText("url");
    GlobalPool::async([call, link] {
      Json reply;
      try {
        reply = Scan::importLink(link);
        reply["ok"] = true;
        reply["link"] = link;
      } catch (const std::exception&) {
        reply = Json{{"ok", false}};
      }
      MainQueue::post([call, reply] { call.reply(reply); });
    });
  });

  bridge.add("importPath", [c](const Call& call) {
    importManuscript(*c, fs::path(call.argText("path")), [call](const Json& r) { call.reply(r); });
  });
}

}  // namespace ov::shell
