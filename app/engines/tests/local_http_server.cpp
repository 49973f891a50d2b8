/*
 * Answers HTTP requests for the files under one folder from a single background thread, and spoils
 * chosen answers so that clients can be tested against a bad network. The loop accepts a
 * connection, serves one request on it and closes it before taking the next, so a stalled or
 * flooding answer holds up later clients. Tests steer it from their own thread: faults and the
 * request log sit behind the mutex, while the stop flag and the stall and flood readings are
 * atomics.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace ov::test {

namespace fs = std::filesystem;

namespace {

// One send may take only part of the data, so this repeats until all of it is out. MSG_NOSIGNAL
// turns a client that has hung up into a false return; without it SIGPIPE could end the whole test
// process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::string header(const std::string& head, const char* name) {
  std::istringstream in(head);
  std::string line;
  const size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    // The name must open the line and be followed at once by a colon, so a search for Range passes
    // over If-Range. getline leaves the carriage return in place, hence the trimming below.
    if (line.size() > len && strncasecmp(line.c_str(), name, len) == 0 && line[len] == ':') {
      std::string v = line.substr(len + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return "";
}

}  // namespace

LocalHttpServer::LocalHttpServer(fs::path root) : root_(std::move(root)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // getsockname then tells which one it was.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listener as soon as it runs.
  thread_ = std::thread([this] { loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  // The flag must be up before the join, or the loop would never end. The listener is closed after
  // the join, since until then the thread may still be polling it.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LocalHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void LocalHttpServer::fail(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  // New faults go behind those still waiting for this path.
  for (auto& f : faults) faults_[path].push_back(f);
}

void LocalHttpServer::failAlways(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  always_.insert_or_assign(path, fault);
}

void LocalHttpServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  always_.clear();
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalHttpServer::loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void LocalHttpServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers. A client silent for 2 seconds is dropped
  // without an answer or a log entry.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<size_t>(got));
  }
  std::istringstream first(head);
  std::string method, path;
  first >> method >> path;
  Request req{path, header(head, "Range"), header(head, "If-Range")};
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Logged before a fault is applied, so dropped requests are listed too. A queued fault is used
    // up and takes precedence over a lasting one.
    requests_.push_back(req);
    if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.pop_front();
    } else if (auto a = always_.find(path); a != always_.end()) {
      fault = a->second;
    }
  }
  if (fault && fault->kind == Fault::drop) return;
  if (fault && fault->kind == Fault::flood) {
    std::string reply = "HTTP/1.1 200 OK\r\n" +
                        (fault->value > 0 ? "Content-Length: " + std::to_string(fault->value) + "\r\n" : "") +
                        "Connection: close\r\n\r\n";
    if (!sendAll(fd, reply.data(), reply.size())) return;
    const std::string chunk(65536, 'x');
    // Counts whole chunks handed to the socket, at most 16384 of them, including bytes the client
    // may never have read.
    flooded_ = 0;
    while (!stop_ && flooded_ < kFloodBytes && sendAll(fd, chunk.data(), chunk.size())) flooded_ += 65536;
    return;
  }
  if (fault && fault->kind == Fault::redirect) {
    std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + fault->location +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, reply.data(), reply.size());
    return;
  }

  std::string body;
  bool found = false;
  {
    std::ifstream in(root_ / path.substr(1), std::ios::binary);
    if (in && !path.empty() && path.find("..") == std::string::npos) {
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      found = true;
    }
  }
  long status = found ? 200 : 404;
  std::string extra;
  const size_t total = body.size();
  if (found && !req.range.empty()) {
    unsigned long long a = 0, b = 0;
    int n = std::sscanf(req.range.c_str(), "bytes=%llu-%llu", &a, &b);
    if (n >= 1) {
      // An open or too long range ends at the last byte. With 20 bytes, "bytes=5-" and
      // "bytes=5-99" both give b = 19, so 15 bytes go out as 5-19/20, while "bytes=20-" gets a
      // 416.
      if (n == 1 || b >= total) b = total ? total - 1 : 0;
      if (a >= total) {
        status = 416;
        body.clear();
        extra = "Content-Range: bytes */" + std::to_string(total) + "\r\n";
      } else {
        status = 206;
        extra = "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(total) +
                "\r\n";
        body = body.substr(a, b - a + 1);
      }
    }
  }
  // Replaces the code alone; the body and any Content-Range go out as worked out above.
  if (fault && fault->kind == Fault::status) status = fault->value;
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nETag: \"v1\"\r\nConnection: close\r\n" + extra + "\r\n";
  if (!sendAll(fd, reply.data(), reply.size())) return;
  if (fault && fault->kind == Fault::cut) {
    // The header has already promised the full length, so closing here leaves the client short.
    sendAll(fd, body.data(), std::min<size_t>(body.size(), static_cast<size_t>(fault->value)));
    return;
  }
  if (fault && fault->kind == Fault::stall) {
    sendAll(fd, body.data(), std::min<size_t>(body.size(), 10));
    stalled_ = true;
    // Ten more bytes after half a second, so a client that throttles its progress reports
    // sees the stalled transfer move once more.
    for (int i = 0; i < 25 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (body.size() > 10) sendAll(fd, body.data() + 10, std::min<size_t>(body.size() - 10, 10));
    // Hold the connection open until the client goes away or the server stops.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        // Readable with nothing to read means the client has closed; anything it does send is
        // discarded.
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
      }
    }
    stalled_ = false;
    return;
  }
  sendAll(fd, body.data(), body.size());
}

}  // namespace ov::test
