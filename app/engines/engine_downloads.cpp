// The download queue of the engine manager: starting and cancelling groups, stepping from
// file to file and piece to piece, retries on a fixed schedule, giving up, events and the log.
#include "engines.h"
#include "piece_request.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>

namespace ov {

namespace fs = std::filesystem;

namespace {

// Kept free beyond the bytes still to come, so a download never fills the disk.
constexpr int64_t kSpaceReserve = 314572800;  // 300 MiB

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> statvfsFree(const fs::path& folder) {
  struct statvfs v{};
  if (statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  const unsigned long long bytes = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
  return static_cast<int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

void removeGroup(std::vector<std::string>& queue, const std::string& group,
                 const std::function<const Engines::Spec*(const std::string&)>& specOf) {
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const std::string& id) {
                               const Engines::Spec* s = specOf(id);
                               return s && s->group == group;
                             }),
              queue.end());
}

}  // namespace

// The logged reasons ("HTTP 500, 10 of 500 bytes", "curl 28 Timeout was reached", "checksum"...)
// as a sentence's end the page can show: "The download failed (<this>)."
std::string Engines::failureInWords(const std::string& reason) {
  long status = 0;
  long long got = 0, expected = 0;
  if (std::sscanf(reason.c_str(), "HTTP %ld, %lld of %lld bytes", &status, &got, &expected) == 3) {
    if (status != 200 && status != 206) return "the server answered with status " + std::to_string(status);
    return "the server sent " + std::to_string(got) + " of the " + std::to_string(expected) + " bytes of a piece";
  }
  if (reason.rfind("curl ", 0) == 0) {
    const size_t text = reason.find(' ', 5);
    return "the connection failed: " + (text == std::string::npos ? reason : reason.substr(text + 1));
  }
  if (reason.rfind("too long: ", 0) == 0) return reason.substr(10);
  if (reason.rfind("write: ", 0) == 0) return "the piece could not be written to disk: " + reason.substr(7);
  if (reason == "disk") return "the piece could not be written to disk";
  if (reason == "checksum") return "the downloaded file did not match its checksum";
  if (reason == "unzip") return "the downloaded archive could not be unpacked";
  if (reason == "move") return "the downloaded file could not be put in place";
  if (reason == "pieces missing") return "the list of engine files names too few pieces";
  return reason;
}

int64_t Engines::pieceSize(const Spec& s, int piece) {
  // The last piece holds the rest; a manifest listing more URLs than the size needs does not
  // make the real last piece a full one.
  const int64_t start = static_cast<int64_t>(piece) * s.partBytes;
  return std::max<int64_t>(0, std::min(s.partBytes, s.bytes - start));
}

void Engines::send(const std::string& kind, const std::optional<std::string>& group, const Json& extra) {
  std::string g = group ? *group : currentGroup().value_or("voice");
  auto members = ids(g);
  const int64_t received = have(members);
  const double elapsed = secondsSince(startedAt);
  const double speed = elapsed > 3.0 ? static_cast<double>(received - startedBytes) / elapsed : 0.0;
  Json ev = {{"event", "engine"}, {"state", kind},   {"group", g},
             {"received", received}, {"total", total(members)}, {"speed", speed}};
  for (auto it = extra.begin(); it != extra.end(); ++it) ev[it.key()] = it.value();
  if (onEvent) onEvent(ev);
}

int64_t Engines::spaceNeeded(const std::vector<std::string>& list) const {
  int64_t needed = kSpaceReserve;
  for (const auto& id : list) {
    const Spec* s = spec(id);
    if (!s || installed(id)) continue;
    needed += s->bytes - std::min(partialSize(*s), s->bytes);
  }
  return needed;
}

int64_t Engines::freeSpace() const {
  auto probe = volumeFreeBytes ? volumeFreeBytes : statvfsFree;
  auto free = probe(dir());
  if (free && *free >= 0) return *free;
  return INT64_MAX;  // unknown: never a shortage
}

fs::path Engines::logPath() { return dir().parent_path() / "logs" / "download.log"; }

void Engines::log(const std::string& message) const {
  const fs::path p = logPath();
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::app);
  if (!out) return;
  out << utcStamp() << ' ' << message << '\n';
}

void Engines::start(const std::string& group) {
  std::vector<std::string> missing;
  for (const auto& id : ids(group))
    if (!installed(id) && std::find(queue.begin(), queue.end(), id) == queue.end()) missing.push_back(id);

  if (missing.empty()) {
    if (!task_ && queue.empty()) {
      send("done", group);
      return;
    }
  } else {
    // An entry that names no size, checksum or pieces could only fail later, after the
    // rest of its group was fetched; refuse the group before anything moves.
    for (const auto& id : missing)
      if (!downloadable(id)) {
        log(spec(id)->file + ": gave up: not downloadable");
        send("error", group, {{"reason", "notDownloadable"}, {"which", id}});
        return;
      }
    const int64_t needed = spaceNeeded(missing);
    const int64_t free = freeSpace();
    if (free < needed) {
      send("error", group, {{"reason", "space"}, {"needed", needed}, {"free", free}});
      return;
    }
  }
  queue.insert(queue.end(), missing.begin(), missing.end());

  if (!task_ && !verifying) {
    cancelled = false;
    startedAt = std::chrono::steady_clock::now();
    startedBytes = 0;
    if (!queue.empty())
      if (const Spec* s = spec(queue.front())) startedBytes = have(ids(s->group));
    attempts = 0;
    next();
  } else {
    cancelled = false;
    send("queued", group);
  }
}

void Engines::next() {
  if (cancelled || verifying) return;
  if (queue.empty() || !spec(queue.front())) {
    state = "done";
    current.reset();
    return;
  }
  const Spec s = *spec(queue.front());
  if (lastGroup && *lastGroup != s.group) {
    send("done", *lastGroup);
    startedAt = std::chrono::steady_clock::now();
    startedBytes = have(ids(s.group));
  }
  lastGroup = s.group;

  if (installed(s.id)) {
    queue.erase(queue.begin());
    next();
    return;
  }
  const int64_t size = partialSize(s);
  if (size >= s.bytes) {
    verify(s);
    return;
  }
  const int64_t piece = size / s.partBytes;
  const int64_t whole = piece * s.partBytes;
  if (size != whole) {
    // A download always resumes at the start of the first incomplete piece.
    int fd = ::open((dir() / (s.file + ".partial")).c_str(), O_WRONLY);
    if (fd >= 0) {
      if (ftruncate(fd, whole) != 0) { /* the piece request cuts it again before appending */ }
      ::close(fd);
    }
  }
  if (piece < static_cast<int64_t>(s.parts.size())) {
    startRequest(s, static_cast<int>(piece));
  } else {
    fail(s, "pieces missing");
  }
}

void Engines::cancel() {
  auto g = currentGroup();
  cancelled = true;
  queue.clear();
  retryTimer_.cancel();
  task_.reset();
  current.reset();
  state = "idle";
  send("cancelled", g);
}

void Engines::retryOrFail(const Spec& s, const std::string& reason) {
  ++attempts;
  log(s.file + " piece " + std::to_string(current ? current->second : -1) + ": " + reason + " (attempt " +
      std::to_string(attempts) + ")");
  task_.reset();
  if (attempts > 8) {
    fail(s, reason);
    return;
  }
  state = "retrying";
  double wait = 0;
  if (!retryWaits.empty()) wait = retryWaits[std::min<size_t>(attempts - 1, retryWaits.size() - 1)];
  send("retrying", std::nullopt, {{"wait", wait}});
  retryTimer_.start<Anchor>(std::chrono::milliseconds(static_cast<long long>(wait * 1000)), anchor_, [](Anchor& a) {
    Engines& e = *a.self;
    if (!e.cancelled && !e.task_) e.next();
  });
}

void Engines::fail(const Spec& s, const std::string& reason, const Json& extra) {
  log(s.file + ": gave up: " + reason);
  state = "error";
  task_.reset();
  current.reset();
  removeGroup(queue, s.group, [this](const std::string& id) { return spec(id); });
  lastGroup.reset();
  Json details = extra;
  // A reason code of the page's own ("space") stays; any other failure is told in words.
  if (!details.contains("reason")) details["reason"] = failureInWords(reason);
  send("error", s.group, details);
  if (!queue.empty()) {
    attempts = 0;
    next();
  }
}

}  // namespace ov
