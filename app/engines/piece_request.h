#pragma once
// One engine piece fetched over HTTP(S) with libcurl on a thread of its own. The body goes
// to a temporary file beside the engine files; progress and the outcome are posted to the
// main queue. A transfer cut off midway leaves resume data, so the next request for the same
// URL asks only for the missing bytes (Range, guarded by If-Range when the server gave an
// ETag).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ov {

// A temporary body file; removed with its last holder.
struct PieceBody {
  explicit PieceBody(std::filesystem::path p) : path(std::move(p)) {}
  ~PieceBody();
  PieceBody(const PieceBody&) = delete;
  PieceBody& operator=(const PieceBody&) = delete;
  std::filesystem::path path;
};

// What an interrupted transfer leaves behind to be continued.
struct PieceResume {
  std::string url;
  std::shared_ptr<PieceBody> body;  // the bytes received so far
  std::string etag;                 // validator of the response they came from, if any
};

struct PieceOutcome {
  long status = 0;                    // HTTP status of the last response; 0 without one
  std::shared_ptr<PieceBody> body;    // the downloaded bytes (set when error is empty)
  // "curl <code> <description>" for a failed transfer; "too long: ..." for a body cut off at
  // the declared size.
  std::optional<std::string> error;
  std::optional<PieceResume> resume;  // set with error when the bytes so far can be continued
};

class PieceRequest {
 public:
  // Both callbacks run on the main thread: progress with the bytes of the body so far,
  // done exactly once at the end (not at all after cancel()).
  using Progress = std::function<void(int64_t written)>;
  using Done = std::function<void(PieceOutcome outcome)>;

  // A fresh request for url, its body in a new temporary file in folder.
  PieceRequest(std::string url, std::filesystem::path folder);
  // A request that continues an interrupted one.
  explicit PieceRequest(PieceResume resume);
  ~PieceRequest();  // cancels and waits for the thread
  PieceRequest(const PieceRequest&) = delete;
  PieceRequest& operator=(const PieceRequest&) = delete;

  // The body may hold at most this many bytes (the piece's declared size): a server that
  // keeps sending is cut off there instead of filling the disk. Call before start().
  void limitTo(int64_t maxBytes) { maxBytes_ = maxBytes; }
  void start(Progress progress, Done done);
  void cancel() { shared_->cancelled = true; }
  const std::string& url() const { return url_; }

  struct Shared {
    std::atomic<bool> cancelled{false};
  };

 private:
  std::string url_;
  std::shared_ptr<PieceBody> body_;
  std::string etag_;
  bool resuming_ = false;
  int64_t maxBytes_ = -1;  // none
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace ov
