// The share server: one thread polls the listener and every connection without blocking,
// so a slow phone never holds up another, and stop() takes effect at once.
#include "phone_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/main_queue.h"
#include "platform/timer.h"

namespace ov {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Connection {
  int fd = -1;
  bool reading = true;  // no request read yet
  std::string out;      // what is still to send of the current piece
  size_t sent = 0;
  int file = -1;  // the body's source, until its end
  uint64_t generation = 0;  // the share it was accepted for
  SteadyClock::time_point opened = SteadyClock::now();
  SteadyClock::time_point last = opened;
};

// abort: what the kernel still holds to send is dropped too, so the phone's download ends
// at once instead of draining the socket's buffer.
void closeConnection(Connection& c, bool abort = false) {
  if (abort && c.fd >= 0) {
    const linger now{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  if (c.file >= 0) ::close(c.file);
  if (c.fd >= 0) ::close(c.fd);
  c.file = c.fd = -1;
}

// The path of a request: the second space-separated piece of its text.
std::string requestPath(const std::string& request) {
  size_t i = 0, piece = 0;
  while (i < request.size()) {
    while (i < request.size() && request[i] == ' ') ++i;
    const size_t start = i;
    while (i < request.size() && request[i] != ' ') ++i;
    if (i > start && ++piece == 2) return request.substr(start, i - start);
  }
  return "";
}

}  // namespace

struct PhoneShare::Server {
  std::mutex mu;  // guards everything up to the thread's own state below
  int listenFd = -1;
  std::optional<fs::path> file;
  std::string token;
  uint64_t generation = 0;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  std::function<void(size_t)> chunkObserver;
  std::chrono::milliseconds autoStop{1800 * 1000};
  std::chrono::milliseconds requestWait{5 * 1000};  // from connecting to the request
  std::chrono::milliseconds idle{30 * 1000};        // a download that makes no progress
  size_t maxConnections = 16;

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  Timer stopTimer;  // main thread
  std::thread thread;

  // Thread-only state.
  std::vector<Connection> connections;

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(fn));
    }
    wake();
  }

  void run();
  void accept(int fd, uint64_t current);
  void serve(Connection& c, const std::string& request);
  bool pump(Connection& c);
};

void PhoneShare::Server::run() {
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd, POLLIN, 0});
    int polledListener;
    std::chrono::milliseconds idleLimit, requestLimit;
    {
      std::lock_guard lock(mu);
      if (quit) break;
      polledListener = listenFd;
      idleLimit = idle;
      requestLimit = requestWait;
    }
    if (polledListener >= 0) fds.push_back({polledListener, POLLIN, 0});
    const size_t first = fds.size();
    for (const Connection& c : connections) fds.push_back({c.fd, short(c.reading ? POLLIN : POLLOUT), 0});
    ::poll(fds.data(), nfds_t(fds.size()), 200);

    uint64_t count;
    while (::read(wakeFd, &count, sizeof count) > 0) {
    }
    std::deque<std::function<void()>> due;
    uint64_t current;
    {
      std::lock_guard lock(mu);
      if (quit) break;
      due.swap(tasks);
      current = generation;
    }
    for (auto& fn : due) fn();

    const auto now = SteadyClock::now();
    for (size_t k = 0; k < connections.size(); ++k) {
      Connection& c = connections[k];
      const short ev = fds[first + k].revents;
      if (c.generation != current) {
        // The share was stopped or replaced: its downloads end with it.
        closeConnection(c, true);
      } else if (c.reading && (ev & (POLLIN | POLLHUP | POLLERR))) {
        // Only the first piece of a request is read: the path is all that matters.
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        c.last = now;
        serve(c, n > 0 ? std::string(buf, size_t(n)) : std::string());
      } else if (!c.reading && (ev & (POLLOUT | POLLHUP | POLLERR))) {
        c.last = now;
        if (!pump(c)) closeConnection(c);
      } else if (c.reading ? now - c.opened > requestLimit : now - c.last > idleLimit) {
        closeConnection(c);
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });

    if (polledListener >= 0 && fds.size() > 1 && (fds[1].revents & POLLIN)) {
      std::lock_guard lock(mu);
      // stop() may have closed it since the poll; its number may even be reused.
      if (listenFd == polledListener) accept(listenFd, generation);
    }
  }
  for (Connection& c : connections) closeConnection(c);
  connections.clear();
}

// Full, a newcomer takes the place of the connection that has waited longest for its request:
// a crowd of silent or reconnecting clients only ever pushes out one another, while a phone
// that asks at once is served, and downloads under way are never cut for a newcomer.
void PhoneShare::Server::accept(int fd, uint64_t current) {
  while (true) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) return;
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    if (connections.size() >= maxConnections) {
      Connection* idlest = nullptr;
      for (Connection& c : connections)
        if (c.reading && (!idlest || c.opened < idlest->opened)) idlest = &c;
      if (!idlest) {
        ::close(conn);
        continue;
      }
      closeConnection(*idlest);
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    Connection c;
    c.fd = conn;
    c.generation = current;
    connections.push_back(c);
  }
}

void PhoneShare::Server::serve(Connection& c, const std::string& request) {
  c.reading = false;
  std::optional<fs::path> shared;
  std::string tok;
  {
    std::lock_guard lock(mu);
    shared = file;
    tok = token;
  }
  const std::string path = requestPath(request);
  if (shared && !tok.empty() && path.rfind("/" + tok + "/", 0) == 0) {
    // Not blocking: a FIFO put in the file's place must not hold the server.
    const int f = ::open(shared->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode)) {
      c.file = f;
      c.out = header(*shared, uint64_t(st.st_size));
      return;
    }
    if (f >= 0) ::close(f);
  }
  c.out = kNotFound;
}

// Sends what it can of the current piece; once it is out, reads the file's next chunk.
// False when the connection is finished (all sent, or the phone went away).
bool PhoneShare::Server::pump(Connection& c) {
  while (true) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.sent += size_t(n);
    }
    if (c.file < 0) return false;
    c.out.resize(kChunk);
    const ssize_t n = ::read(c.file, c.out.data(), kChunk);
    if (n <= 0) return false;
    c.out.resize(size_t(n));
    c.sent = 0;
    std::function<void(size_t)> observer;
    {
      std::lock_guard lock(mu);
      observer = chunkObserver;
    }
    if (observer) observer(size_t(n));
  }
}

PhoneShare::PhoneShare() : server_(std::make_unique<Server>()) {
  server_->thread = std::thread([s = server_.get()] { s->run(); });
}

PhoneShare::~PhoneShare() {
  {
    std::lock_guard lock(server_->mu);
    server_->quit = true;
    if (server_->listenFd >= 0) ::close(server_->listenFd);
    server_->listenFd = -1;
  }
  server_->wake();
  server_->thread.join();
  ::close(server_->wakeFd);
}

PhoneShare& PhoneShare::shared() {
  static PhoneShare share;
  return share;
}

void PhoneShare::start(const fs::path& file, const fs::path& qrTo, Done done) {
  stop();
  const std::optional<std::string> ip = lanIP();
  if (!ip) return done(Json{{"ok", false}, {"reason", "network"}});

  const std::string token = newToken();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const int yes = 1;
  const bool made = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                    ::inet_pton(AF_INET, ip->c_str(), &addr.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!made) {
    if (fd >= 0) ::close(fd);
    return done(Json{{"ok", false}, {"reason", "server"}});
  }
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string name = file.filename().string();
  const std::string link = "http://" + *ip + ":" + port + "/" + token + "/" + linkName(name);

  uint64_t generation;
  {
    std::lock_guard lock(server_->mu);
    server_->listenFd = fd;
    server_->file = file;
    server_->token = token;
    generation = ++server_->generation;
  }
  Server* s = server_.get();
  s->post([this, s, generation, link, qrTo, name, done = std::move(done)] {
    const bool written = qr(link, qrTo);
    MainQueue::post([this, s, generation, written, link, qrTo, name, done] {
      std::chrono::milliseconds autoStop;
      {
        std::lock_guard lock(s->mu);
        if (s->generation != generation) return;  // stopped or replaced meanwhile
        autoStop = s->autoStop;
      }
      s->stopTimer.start<bool>(autoStop, s->alive, [this](bool&) { stop(); });
      done(Json{{"ok", written}, {"link", link}, {"qr", qrTo.string()}, {"name", name}});
    });
  });
}

void PhoneShare::stop() {
  {
    std::lock_guard lock(server_->mu);
    if (server_->listenFd >= 0) {
      // Shutting it down first refuses new connections at once, even while the server's
      // poll still holds the socket.
      ::shutdown(server_->listenFd, SHUT_RDWR);
      ::close(server_->listenFd);
    }
    server_->listenFd = -1;
    server_->file.reset();
    ++server_->generation;
  }
  server_->stopTimer.cancel();
  server_->wake();
}

void PhoneShare::setChunkObserverForTesting(std::function<void(size_t)> observer) {
  std::lock_guard lock(server_->mu);
  server_->chunkObserver = std::move(observer);
}

void PhoneShare::setLimitsForTesting(std::chrono::milliseconds autoStop, std::chrono::milliseconds requestWait,
                                     std::chrono::milliseconds idle, size_t maxConnections) {
  std::lock_guard lock(server_->mu);
  server_->autoStop = autoStop;
  server_->requestWait = requestWait;
  server_->idle = idle;
  server_->maxConnections = maxConnections;
}

}  // namespace ov
