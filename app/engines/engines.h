#pragma once
// The engine download manager: the manifest of engine files ("web/engines.json"), where
// they live on disk, whether each is installed and usable, and the queue that fetches them
// piece by piece, checks and installs them (engine_downloads.cpp, engine_transfer.cpp,
// engine_verify.cpp). Everything here runs on the main thread.
#include "platform/json.h"
#include "platform/timer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov {

class PieceRequest;
struct PieceOutcome;
struct PieceResume;

class Engines {
 public:
  struct Spec {
    std::string id;
    std::string group;
    std::string file;
    int64_t bytes = 0;
    std::string sha256;
    std::vector<std::string> parts;  // piece URLs in file order
    int64_t partBytes = kDefaultPartBytes;
    std::optional<std::string> fallback;
    std::optional<std::string> unzip;
  };
  static constexpr int64_t kDefaultPartBytes = 268435456;  // 256 MiB
  // The root of the download server under which the shipped manifest's piece URLs lie;
  // OV_ENGINES_BASE replaces it.
  static constexpr const char* kDownloadBase = "https://downloads.orvane.app/engines/";

  explicit Engines(const std::filesystem::path& manifest);
  ~Engines();
  // Callbacks from the download thread and the verification find the manager by address.
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  static std::filesystem::path dir();
  static std::string testHost(const std::string& text);

  const std::vector<std::string>& ids() const { return order_; }
  std::vector<std::string> ids(const std::string& group) const;
  const Spec* spec(const std::string& id) const;
  std::optional<std::filesystem::path> path(const std::string& id) const;
  bool installed(const std::string& id) const;
  bool usable(const std::string& id) const;
  // Whether the manifest says enough to fetch the file: a size, a checksum and pieces.
  bool downloadable(const std::string& id) const;
  bool groupInstalled(const std::string& group) const;
  bool allInstalled() const { return groupInstalled("voice"); }
  int64_t total(const std::vector<std::string>& ids) const;
  int64_t have(const std::vector<std::string>& ids) const;
  int64_t totalBytes() const { return total(ids("voice")); }
  int64_t haveBytes() const { return have(ids("voice")); }
  int64_t partialSize(const Spec& spec) const;
  // At start-up, what a studio that was killed left in the engines folder: the bodies of its
  // piece transfers (".piece-<uuid>", whose resume data died with it) go; a partial file
  // stays for the next download of its entry to go on from, unless no entry can take it up
  // (unknown, installed, or longer than the file it grows into). Returns the files removed.
  int sweepLeftovers() const;
  std::optional<std::string> currentGroup() const;
  Json status() const;

  // The download queue (main thread only).
  void start(const std::string& group);
  void startAll() { start("voice"); }
  void cancel();
  void next();
  void retryOrFail(const Spec& spec, const std::string& reason);
  // Gives up on this engine entry's group: the event carries extra, and "reason" in words
  // when extra names none.
  void fail(const Spec& spec, const std::string& reason, const Json& extra = Json::object());
  static std::string failureInWords(const std::string& reason);
  void send(const std::string& state, const std::optional<std::string>& group = std::nullopt,
            const Json& extra = Json::object());
  int64_t spaceNeeded(const std::vector<std::string>& ids) const;
  int64_t freeSpace() const;
  void log(const std::string& message) const;
  // "logs/download.log" beside the engines folder.
  static std::filesystem::path logPath();

  // Checking, installing and removing files.
  void verify(const Spec& spec);
  void remove(const std::string& group);
  void remove() { remove("voice"); }

  // Size of piece i of a spec; it starts at i × partBytes in the partial file.
  static int64_t pieceSize(const Spec& spec, int piece);

  std::function<void(const Json&)> onEvent;
  std::string state = "idle";

  // Download progress, driven by the download queue.
  std::optional<std::pair<std::string, int>> current;  // file id and piece index
  std::vector<std::string> queue;                       // the first is being worked on
  int attempts = 0;                                     // consecutive failed attempts
  bool cancelled = false;
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
  int64_t startedBytes = 0;
  std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::time_point::min();
  std::optional<std::string> lastGroup;  // group of the file last begun
  bool verifying = false;
  bool writeFailed = false;
  std::optional<std::string> badPiece;  // why the last finished piece was refused

  // Waits before the 1st, 2nd, ... retry, in seconds; the last entry repeats. Tests shorten them.
  std::vector<double> retryWaits = {2, 4, 8, 15, 30, 45, 60, 90};
  // Free bytes of the volume holding the folder, nullopt when unknown; tests stage shortages.
  std::function<std::optional<int64_t>(const std::filesystem::path&)> volumeFreeBytes;

  // A piece request is in flight.
  bool busy() const { return task_ != nullptr; }

 private:
  struct Anchor {
    Engines* self;
  };
  void readManifest(const std::filesystem::path& manifest);
  void startRequest(const Spec& spec, int piece);
  // The three callbacks of a piece request, on the main thread.
  void pieceProgress(uint64_t request, int64_t written);
  void pieceFinished(uint64_t request, const PieceOutcome& outcome);
  void pieceComplete(uint64_t request, PieceOutcome& outcome);
  const Spec* requestSpec(uint64_t request) const;
  void verified(const Spec& spec);
  void removeFiles(const Spec& spec) const;

  // How often each group was removed; a background install started before a removal of its
  // group must not put the file back. Read from the verification thread, hence the lock.
  struct Removals {
    std::mutex lock;
    std::map<std::string, uint64_t> count;
    uint64_t of(const std::string& group) {
      std::lock_guard guard(lock);
      return count[group];
    }
    void bump(const std::string& group) {
      std::lock_guard guard(lock);
      ++count[group];
    }
  };
  std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();

  std::map<std::string, Spec> specs_;
  std::vector<std::string> order_;
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(Anchor{this});
  std::unique_ptr<PieceRequest> task_;  // the piece request in flight
  uint64_t taskSerial_ = 0;             // tells a stale callback from the request in flight
  std::unique_ptr<PieceResume> resumeData_;
  Timer retryTimer_;
  // A progress report held back by the rate limit goes out when the limit allows, so a
  // transfer that slows down still shows where it stands.
  Timer progressTimer_;
  std::pair<uint64_t, int64_t> heldProgress_{0, 0};
};

}  // namespace ov
