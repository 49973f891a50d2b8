#pragma once
// An HTTP/1.1 server on 127.0.0.1 for the link-import tests: answers each path with a
// canned response (status, headers, body; or a body that stalls after a few bytes, comes a
// few bytes a second, or is shorter than the length it declares) and
// records every request's path and headers.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::test {

class LoopbackHttpServer {
 public:
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool stall = false;  // send the headers and 10 bytes of the body, then nothing more
    size_t perSecond = 0;  // when set, send the body this many bytes a second
    // The Content-Length sent instead of the body's own; when it is longer, the connection is
    // held open after the body until the client gives up.
    std::optional<uint64_t> declaredLength;
  };
  struct Request {
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base() const;
  // target: the path with its query ("/d/x/export?format=txt"); unknown targets get 404.
  void route(const std::string& target, Response response);
  std::vector<Request> requests() const;

 private:
  void loop();
  void serve(int fd);
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The bytes of text compressed in the gzip format.
std::string gzipped(const std::string& text);

}  // namespace ov::test
