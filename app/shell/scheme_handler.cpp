#include "scheme_handler.h"
#include "path_within.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>

namespace ov::shell {

const std::string* SchemeReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string schemeMimeType(const fs::path& file) {
  static const std::map<std::string, std::string> table = {
      {"html", "text/html"},     {"js", "text/javascript"}, {"css", "text/css"},
      {"otf", "font/otf"},       {"ttf", "font/ttf"},       {"svg", "image/svg+xml"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},    {"json", "application/json"},
      {"m4a", "audio/mp4"},      {"wav", "audio/wav"},
  };
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> percentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

struct ParsedUri {
  std::optional<std::string> host;
  std::string path;  // still escaped
};

// "ov://host/path?query#fragment"; the scheme itself is WebKit's concern.
ParsedUri parseUri(const std::string& uri) {
  ParsedUri out;
  std::string rest = uri;
  auto colon = rest.find(':');
  if (colon != std::string::npos) rest.erase(0, colon + 1);
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.erase(cut);
  if (rest.rfind("//", 0) == 0) {
    rest.erase(0, 2);
    auto slash = rest.find('/');
    out.host = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "" : rest.substr(slash);
  } else {
    out.path = rest;
  }
  return out;
}

SchemeReply failure(int code) {
  SchemeReply r;
  r.error = code;
  return r;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool readAt(int fd, std::string& out, std::uintmax_t offset, std::uintmax_t length) {
  out.resize(length);
  std::uintmax_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uintmax_t>(n);
  }
  return true;
}

// A single "bytes=first-last", "bytes=first-" or "bytes=-suffix". nullopt: no usable range
// (absent, malformed or several ranges), which serves the whole file.
struct ByteRange {
  bool satisfiable = true;
  std::uintmax_t first = 0, last = 0;
};
std::optional<ByteRange> parseRange(const std::optional<std::string>& header, std::uintmax_t size) {
  if (!header) return std::nullopt;
  std::string h = *header;
  h.erase(std::remove_if(h.begin(), h.end(), [](unsigned char c) { return std::isspace(c); }), h.end());
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  h.erase(0, 6);
  if (h.find(',') != std::string::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = h.substr(0, dash), b = h.substr(dash + 1);
  auto number = [](const std::string& s, std::uintmax_t& v) {
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    v = std::stoull(s);
    return true;
  };
  ByteRange r;
  if (a.empty()) {
    std::uintmax_t suffix;
    if (!number(b, suffix)) return std::nullopt;
    if (suffix == 0 || size == 0) return ByteRange{false, 0, 0};
    r.first = suffix >= size ? 0 : size - suffix;
    r.last = size - 1;
    return r;
  }
  if (!number(a, r.first)) return std::nullopt;
  if (b.empty()) {
    r.last = size == 0 ? 0 : size - 1;
  } else {
    if (!number(b, r.last) || r.last < r.first) return std::nullopt;
    r.last = std::min<std::uintmax_t>(r.last, size == 0 ? 0 : size - 1);
  }
  if (r.first >= size) return ByteRange{false, 0, 0};
  return r;
}

// Reads the open file whole, or the asked range of it, into a reply; a large whole file is
// handed over open instead, to be streamed.
SchemeReply serveOpen(int fd, const fs::path& name, const std::optional<std::string>& rangeHeader) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failure(404);
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  SchemeReply r;
  r.contentType = schemeMimeType(name);
  auto range = parseRange(rangeHeader, size);
  if (range && !range->satisfiable) {
    r.status = 416;
    r.headers = {{"Content-Type", r.contentType},
                 {"Content-Length", "0"},
                 {"Content-Range", "bytes */" + std::to_string(size)},
                 {"Cache-Control", "no-store"},
                 {"Access-Control-Allow-Origin", "ov://app"}};
    return r;
  }
  // What is read at once is capped: a long range is answered in part, and a whole file past
  // the cap is handed over open to be streamed, so a huge (or sparse) file in a book folder
  // cannot exhaust memory; past the streaming limit it is answered in part too.
  if (!range && size > SchemeHandler::kMaxStreamBytes) range = ByteRange{true, 0, size - 1};
  std::uintmax_t first = 0, length = size;
  if (range) {
    first = range->first;
    length = std::min<std::uintmax_t>(range->last - range->first + 1, SchemeHandler::kMaxRangeBytes);
  }
  if (!range && size > SchemeHandler::kMaxRangeBytes) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return failure(404);
    r.file = std::shared_ptr<int>(new int(own), [](int* p) {
      ::close(*p);
      delete p;
    });
  } else if (!readAt(fd, r.body, first, length)) {
    return failure(404);
  }
  r.headers = {{"Content-Type", r.contentType},
               {"Content-Length", std::to_string(length)},
               {"Cache-Control", "no-store"},
               {"Access-Control-Allow-Origin", "ov://app"},
               {"Accept-Ranges", "bytes"}};
  if (range) {
    r.status = 206;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(first + length - 1) + "/" + std::to_string(size)});
  }
  return r;
}

}  // namespace

SchemeHandler::SchemeHandler(fs::path webRoot, RootsFn libraryRoots)
    : root_(std::move(webRoot)), roots_(std::move(libraryRoots)) {}

SchemeReply SchemeHandler::handle(const SchemeRequest& request) const {
  // Nothing a request meets (a full disk, memory running out, a failing file system) may
  // escape into the main loop: it ends as a failed load.
  try {
    ParsedUri uri = parseUri(request.uri);
    if (uri.host && *uri.host == "file") return serveFile(uri.path, request);
    return serveApp(uri.path, request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-studio: %s failed: %s\n", request.uri.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "orvane-studio: %s failed\n", request.uri.c_str());
  }
  return failure(404);
}

SchemeReply SchemeHandler::serveApp(const std::string& rawPath, const SchemeRequest& request) const {
  auto decoded = percentDecode(rawPath);
  if (!decoded || decoded->find('\0') != std::string::npos) return failure(404);
  std::string path = *decoded;
  if (path.empty() || path == "/") path = "/index.html";
  fs::path root = root_.lexically_normal();
  fs::path file = (root_ / fs::path(path.substr(1))).lexically_normal();
  if (!within(file, root)) return failure(404);
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return failure(404);
  return serveOpen(fd.fd, file, request.range);
}

SchemeReply SchemeHandler::serveFile(const std::string& rawPath, const SchemeRequest& request) const {
  auto once = percentDecode(rawPath);
  if (!once) return failure(404);
  std::string path = percentDecode(*once).value_or(*once);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return failure(403);

  std::vector<fs::path> allowed;
  for (const fs::path& root : roots_()) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (!ec) allowed.push_back(resolved);
  }
  auto inRoots = [&](const fs::path& p) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& r) { return within(p, r); });
  };

  // The path is resolved once; that resolved path is both checked and opened, so a link
  // followed by ".." cannot lead the read somewhere the check never saw.
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec || !inRoots(target)) return failure(403);
  // O_NONBLOCK: a FIFO without a writer would otherwise hold the main thread in open().
  Fd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return failure(404);
  // A link swapped in between the check and the open would show here: the file actually
  // opened must lie inside the roots too.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.fd), ec);
  if (ec || !inRoots(opened)) return failure(403);
  return serveOpen(fd.fd, target, request.range);
}

}  // namespace ov::shell

namespace ov::shell {
bool isAppPageUri(const std::string& uri) { return uri == "ov://app" || uri.rfind("ov://app/", 0) == 0; }
}  // namespace ov::shell
