#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace ov::test {

namespace {

// One send may take only part of the data, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a client that has gone into a false return instead of a SIGPIPE that would
// end the test process.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::string gzipped(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer rather than its own
  // format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The bound leaves room for the whole result, so one Z_FINISH call is enough; total_out then
  // trims the spare bytes.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never another address
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("bind");
  // The port was left 0 in the bind, so the system picked a free one; it is read back here, before
  // the accept thread starts.
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // The accept thread is joined first because it is what appends to connections_; after that the
  // vector can be walked without a lock.
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::route(const std::string& target, Response response) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(response);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stop_) return;
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<size_t>(got));
  }
  Request req;
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  // The target lies between the first and last space: in "GET /plain HTTP/1.1" these are at 3 and
  // 10, giving the 6 characters "/plain".
  if (sp1 != std::string::npos && sp2 > sp1) req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, so tests look up "user-agent" however the client wrote it.
      // A repeated header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    at = end + 2;
  }
  Response r;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any byte is sent, so a client holding its answer is already listed in
    // requests(), unknown targets included.
    requests_.push_back(req);
    auto it = routes_.find(req.target);
    if (it != routes_.end()) {
      // Copied so that the lock is not held during a slow send.
      r = it->second;
    } else {
      r.status = 404;
      r.body = "not here";
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // A declared length above the body size makes the client expect bytes that never come.
  const uint64_t declared = r.declaredLength.value_or(r.body.size());
  out += "Content-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  if (r.perSecond > 0) {
    if (!sendAll(fd, out)) return;
    // A few bytes, then a second of nothing, until the body is sent or the client is gone.
    for (size_t sent = 0; sent < r.body.size() && !stop_;) {
      if (!sendAll(fd, r.body.substr(sent, r.perSecond))) return;
      sent += r.perSecond;
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        pollfd p{fd, POLLIN, 0};
        // A readable socket that yields nothing means the client closed, which ends the pacing
        // early.
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
    }
  } else if (!r.stall && declared <= r.body.size()) {
    sendAll(fd, out + r.body);
    return;
  } else if (!sendAll(fd, out + (r.stall ? r.body.substr(0, 10) : r.body))) {
    return;
  }
  // Hold the connection open, sending nothing, until the client gives up or the test ends.
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

}  // namespace ov::test
