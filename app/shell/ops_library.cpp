// The page's library: books and their documents, takes, covers and the source files a book
// was made from.
#include <cstring>
#include <fstream>

#include "library/app_globals.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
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

bool sameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  char bx[65536], by[65536];
  while (x && y) {
    x.read(bx, sizeof bx);
    y.read(by, sizeof by);
    if (x.gcount() != y.gcount() || std::memcmp(bx, by, size_t(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

bool keepCopy(const fs::path& source, const std::string& id) {
  fs::path folder = Store::bookDir(id) / "original";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path dest = folder / source.filename();
  if (source.filename().empty()) return false;
  if (present(dest)) {
    // Another file of the same name is not this source: the book must not claim it.
    return fs::equivalent(source, dest, ec) || sameContent(source, dest);
  }
  auto size = fs::file_size(source, ec);
  if (ec || size < 1 || size > kKeepMax) return false;
  fs::copy_file(source, dest, fs::copy_options::none, ec);
  return present(dest);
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
    call.reply(Json(Store::loadBook(call.argText("id")).value_or("{}")));
  });

  bridge.add("bookSave", [](const Call& call) {
    std::string id = call.argText("id");
    if (Store::saveBook(id, call.argText("json"))) return call.reply(Json{{"ok", true}});
    bool trashed = Store::trashed().count(id) && !present(Store::bookDir(id, false));
    call.reply(Json{{"ok", false}, {"trashed", trashed}});
  });

  bridge.add("bookTrash", [](const Call& call) { call.reply(Json{{"ok", Store::trashBook(call.argText("id"))}}); });

  bridge.add("bookPaths", [](const Call& call) {
    fs::path d = Store::bookDir(call.argText("id"));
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
    call.reply(Json{{"removed", Store::cleanAudio(call.argText("id"), {keep.begin(), keep.end()})}});
  });

  bridge.add("bookReveal", [c](const Call& call) {
    c->host.reveal(Store::bookDir(call.argText("id")).string());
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

  bridge.add("filesExist", [](const Call& call) {
    std::vector<std::string> files = call.argTexts("files");
    const Json& args = call.args();
    std::optional<std::string> book;
    if (auto it = args.find("book"); it != args.end() && it->is_string()) book = it->get<std::string>();
    Json out = Json::object();
    for (const std::string& f : files) out[f] = present(book ? Store::bookDir(*book) / "audio" / f : fs::path(f));
    call.reply(out);
  });

  bridge.add("audioSave", [](const Call& call) {
    const Json& args = call.args();
    std::optional<fs::path> target;
    auto book = args.find("book");
    auto file = args.find("file");
    if (book != args.end() && file != args.end() && book->is_string() && file->is_string()) {
      std::string f = file->get<std::string>(), b = book->get<std::string>();
      if (f.find('/') == std::string::npos && f.find("..") == std::string::npos &&
          b.find('/') == std::string::npos && isPlainFileName(f))
        target = Store::bookDir(b) / "audio" / f;
    }
    if (!target) {
      auto path = args.find("path");
      std::string prefix = Store::previews().string() + "/";
      if (path != args.end() && path->is_string()) {
        std::string p = path->get<std::string>();
        if (p.find("..") == std::string::npos && p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0)
          target = p;
      }
    }
    if (!target) return call.reply(Json{{"ok", false}});
    auto data = decodeBase64(call.argText("b64"));
    if (!data || data->empty()) return call.reply(Json{{"ok", false}});
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    bool ok = true;
    try {
      atomicWrite(*target, *data);
    } catch (const std::exception&) {
      ok = false;
    }
    call.reply(Json{{"ok", ok}, {"path", target->string()}});
  });

  bridge.add("previewPath", [](const Call& call) {
    std::string id = call.argText("id");
    for (char& ch : id)
      if (ch == ':') ch = '-';
    std::string name = id + "-" + call.argText("lang") + "-" + call.argText("style") + ".wav";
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

  bridge.add("revealSources", [c](const Call& call) {
    std::string id = call.argText("id");
    int found = 0, copies = 0;
    for (const std::string& p : call.argTexts("paths")) {
      if (present(p)) {
        c->host.reveal(p);
        ++found;
        continue;
      }
      fs::path copy = Store::bookDir(id) / "original" / fs::path(p).filename();
      if (!fs::path(p).filename().empty() && present(copy)) {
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
                           call.reply(Json{{"path", files.empty() ? std::string() : files[0].string()}});
                         });
  });
}

}  // namespace ov::shell
