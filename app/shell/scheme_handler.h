#pragma once
// The "ov" URL scheme: host "file" serves files inside the library roots by absolute path,
// every other host serves the page's assets from the web folder. Plain C++: the window turns
// a reply into WebKit's scheme response.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::shell {

namespace fs = std::filesystem;

struct SchemeRequest {
  std::string uri;
  std::optional<std::string> range;  // the request's "Range" header, when it has one
};

struct SchemeReply {
  int error = 0;   // 0: served; 403 outside the library roots; 404 missing or unreadable
  int status = 200;  // 206 for a range, 416 for a range past the end
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A whole file too large to hold at once: its open descriptor, to be read from the start
  // as the reply is sent (body stays empty). Closed with the last copy of the reply.
  std::shared_ptr<int> file;
  const std::string* header(const std::string& name) const;
};

// The content type for a file name, by its lower-cased extension.
std::string schemeMimeType(const fs::path& file);

// Decodes %XX escapes; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(const std::string& text);

class SchemeHandler {
 public:
  using RootsFn = std::function<std::vector<fs::path>()>;
  // Ranges larger than this are answered in part (a 206 with the shorter Content-Range), so
  // one request for a long export never pulls the whole file into memory; a whole file
  // larger than this is streamed (see SchemeReply::file).
  static constexpr std::uintmax_t kMaxRangeBytes = 16u << 20;
  // A whole file up to this size is streamed; past it (no page asks for more than an export's
  // length whole) it is answered in part like a long range, so a huge or sparse file planted in
  // a book folder cannot keep the web process reading.
  static constexpr std::uintmax_t kMaxStreamBytes = std::uintmax_t{4} << 30;

  SchemeHandler(fs::path webRoot, RootsFn libraryRoots);
  SchemeReply handle(const SchemeRequest& request) const;

 private:
  SchemeReply serveApp(const std::string& rawPath, const SchemeRequest& request) const;
  SchemeReply serveFile(const std::string& rawPath, const SchemeRequest& request) const;
  fs::path root_;
  RootsFn roots_;
};

}  // namespace ov::shell

namespace ov::shell {
// The page's own pages: only these may be navigated to and may post to the bridge.
bool isAppPageUri(const std::string& uri);
}  // namespace ov::shell
