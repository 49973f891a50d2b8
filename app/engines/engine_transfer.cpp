// The piece transfer of the engine manager: the request for one piece, its progress events,
// the tests of a finished piece, appending it to the partial file, and the hand-off to the
// queue.
#include "engines.h"
#include "piece_request.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyChunk = 8388608;  // 8 MiB: pieces are far too large to hold whole
constexpr double kProgressEvery = 0.4;  // seconds between progress events

// A body that is missing or cannot be measured counts as 0 bytes, so pieceFinished() refuses it by
// its size and no exception leaves the callback.
int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

}  // namespace

// next() passes the index of the first incomplete piece after checking that it lies inside parts;
// it is used here without another test.
void Engines::startRequest(const Spec& s, int piece) {
  current = std::make_pair(s.id, piece);
  state = "downloading";
  const std::string& url = s.parts[static_cast<size_t>(piece)];
  // Resume data continues the transfer it came from; for any other piece it would write
  // one piece's bytes into another's place.
  if (resumeData_ && resumeData_->url == url) {
    task_ = std::make_unique<PieceRequest>(std::move(*resumeData_));
  } else {
    task_ = std::make_unique<PieceRequest>(url, dir());
  }
  resumeData_.reset();
  task_->limitTo(pieceSize(s, piece));
  // Callbacks carry the number of their request. A report still on its way after its request was
  // dropped or replaced fails the test in requestSpec() and changes nothing.
  const uint64_t serial = ++taskSerial_;
  std::weak_ptr<Anchor> weak = anchor_;
  task_->start(
      [weak, serial](int64_t written) {
        if (auto a = weak.lock()) a->self->pieceProgress(serial, written);
      },
      [weak, serial](PieceOutcome outcome) {
        auto a = weak.lock();
        if (!a) return;
        // The platform's order: the body first (only for a transfer that ended), then the end.
        if (!outcome.error) a->self->pieceFinished(serial, outcome);
        if (auto again = weak.lock()) again->self->pieceComplete(serial, outcome);
      });
}

// Null means that no request is in flight, that another one has taken its place, or that no file
// is current; the callback must then return without touching the queue.
const Engines::Spec* Engines::requestSpec(uint64_t request) const {
  if (!task_ || request != taskSerial_ || !current) return nullptr;
  return spec(current->first);
}

void Engines::pieceProgress(uint64_t request, int64_t written) {
  const Spec* s = requestSpec(request);
  if (!s) return;
  const auto now = std::chrono::steady_clock::now();
  if (lastSent != std::chrono::steady_clock::time_point::min()) {
    const double since = std::chrono::duration<double>(now - lastSent).count();
    if (since < kProgressEvery) {
      // The newest report replaces the one held, and a single timer serves them. With the last
      // event 0.1 s ago the wait is 301 ms: the extra millisecond makes up for the fraction cut
      // off, so the timer's call finds the limit passed.
      heldProgress_ = {request, written};
      if (!progressTimer_.active()) {
        const auto wait = std::chrono::milliseconds(static_cast<long long>((kProgressEvery - since) * 1000) + 1);
        progressTimer_.start<Anchor>(wait, anchor_, [](Anchor& a) {
          a.self->pieceProgress(a.self->heldProgress_.first, a.self->heldProgress_.second);
        });
      }
      return;
    }
  }
  progressTimer_.cancel();
  lastSent = now;
  auto members = ids(s->group);
  std::vector<std::string> others;
  for (const auto& id : members)
    if (id != s->id) others.push_back(id);
  // Earlier pieces of this file count in full: with 256 MiB pieces, 10 MiB into piece 2 gives 522
  // MiB, plus what the group's other files have on disk.
  const int64_t received = have(others) + static_cast<int64_t>(current->second) * s->partBytes + written;
  const double elapsed = std::chrono::duration<double>(now - startedAt).count();
  const double speed = elapsed > 3.0 ? static_cast<double>(received - startedBytes) / elapsed : 0.0;
  if (onEvent)
    onEvent({{"event", "engine"},
             {"state", "progress"},
             {"group", s->group},
             {"received", received},
             {"total", total(members)},
             {"speed", speed}});
}

// A refusal is only noted in badPiece; pieceComplete(), which follows for the same request,
// decides whether to retry or give up.
void Engines::pieceFinished(uint64_t request, const PieceOutcome& outcome) {
  const Spec* s = requestSpec(request);
  if (!s) return;
  const int piece = current->second;
  const int64_t size = outcome.body ? fileSize(outcome.body->path) : 0;
  const int64_t expected = pieceSize(*s, piece);
  // A 600 MiB file in 256 MiB pieces must bring exactly 88 MiB for piece 2. An outcome without a
  // body has size 0 and is refused here, before its path is used.
  if ((outcome.status != 200 && outcome.status != 206) || size != expected) {
    badPiece = "HTTP " + std::to_string(outcome.status) + ", " + std::to_string(size) + " of " +
               std::to_string(expected) + " bytes";
    return;
  }
  const fs::path partial = dir() / (s->file + ".partial");
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int in = ::open(outcome.body->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    badPiece = "disk";
    return;
  }
  // Bytes left by an earlier, broken attempt at this piece go.
  const off_t start = static_cast<off_t>(piece) * s->partBytes;
  if (ftruncate(out, start) != 0 || lseek(out, 0, SEEK_END) < 0) { /* the size tests catch what follows */ }
  std::vector<char> chunk(kCopyChunk);
  bool failed = false;
  while (!failed) {
    const ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got <= 0) break;
    ssize_t done = 0;
    // write() may take fewer bytes than it was given, so the rest of the chunk is offered again
    // until all of it is out.
    while (done < got) {
      const ssize_t put = ::write(out, chunk.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write of 0 bytes sets no errno, so a full disk is named as the reason.
        const int err = put < 0 ? errno : ENOSPC;
        // Cutting the piece off again gives its space back before pieceComplete() compares the
        // bytes still needed with the bytes free.
        if (ftruncate(out, start) != 0) { /* the next attempt cuts it again */ }
        badPiece = std::string("write: ") + std::strerror(err);
        writeFailed = true;
        failed = true;
        break;
      }
      done += put;
    }
  }
  ::close(in);
  ::close(out);
}

void Engines::pieceComplete(uint64_t request, PieceOutcome& outcome) {
  const Spec* found = requestSpec(request);
  if (!found) return;
  const Spec s = *found;
  // The request must be gone before next() or a retry runs: start() and the retry timer both take
  // a set task_ as a transfer in flight.
  task_.reset();
  if (cancelled) return;
  if (outcome.error) {
    // The retry asks for the same piece, so startRequest() can go on from these bytes when the
    // transfer left any.
    resumeData_ = outcome.resume ? std::make_unique<PieceResume>(std::move(*outcome.resume)) : nullptr;
    retryOrFail(s, *outcome.error);
    return;
  }
  if (badPiece) {
    const std::string reason = *badPiece;
    badPiece.reset();
    resumeData_.reset();
    if (writeFailed) {
      writeFailed = false;
      // Waiting does not cure a full disk, so a shortage gives up at once with the figures; a
      // write that failed for another reason is retried.
      const int64_t needed = spaceNeeded({s.id});
      const int64_t free = freeSpace();
      if (free < needed) {
        fail(s, reason, {{"reason", "space"}, {"needed", needed}, {"free", free}});
        return;
      }
    }
    retryOrFail(s, reason);
    return;
  }
  // Only failures in a row count towards giving up. next() then finds the following piece from the
  // partial file's new size.
  attempts = 0;
  next();
}

}  // namespace ov
