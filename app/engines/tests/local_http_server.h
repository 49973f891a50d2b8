#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 for the download tests: serves the files of a
// folder, honours "Range: bytes=A-" and "bytes=A-B", and on demand fails the next requests
// for a path (drop the connection, cut the body short, answer another status, redirect, or
// send 10 bytes, 10 more after half a second, and stall until the client goes; or flood: keep
// sending past the file's end until the client goes).
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

class LocalHttpServer {
 public:
  struct Fault {
    enum Kind { drop, cut, status, stall, redirect, flood } kind;
    // cut: body bytes sent before closing; status: the status code sent; flood: the
    // Content-Length declared (none when 0)
    long value = 0;
    std::string location;  // redirect: where a 302 answer points
  };
  struct Request {
    std::string path;
    std::string range;    // the Range header, "" when none
    std::string ifRange;  // the If-Range header, "" when none
  };

  explicit LocalHttpServer(std::filesystem::path root);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string base() const;
  // The next requests for path ("/name") meet these faults, one each, in order.
  void fail(const std::string& path, std::vector<Fault> faults);
  // Every request for path fails this way until cleared.
  void failAlways(const std::string& path, Fault fault);
  void clearFaults();
  std::vector<Request> requests() const;
  bool stalled() const { return stalled_; }
  // Body bytes the last flood got out before the client went (at most kFloodBytes).
  long long flooded() const { return flooded_; }
  static constexpr long long kFloodBytes = 1ll << 30;

 private:
  void loop();
  void serve(int fd);
  std::filesystem::path root_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<long long> flooded_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, Fault> always_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace ov::test
