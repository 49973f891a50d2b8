#include "engines/voice_engine.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "audio/busy.h"
#include "engines/worker_client.h"
#include "engines/worker_launch.h"
#include "platform/disk_full.h"
#include "platform/regular_file.h"

namespace ov {

namespace {
constexpr size_t kKeptErrorChars = 400;

// An engine's install stamp; empty when it is missing or is no small regular file (a FIFO put
// there must not block the narration's start).
std::string readStamp(const fs::path& path) {
  try {
    return readRegularFile(path, 4096);
  } catch (const std::exception&) {
    return {};
  }
}

// The last n characters (code points) of valid UTF-8 text.
std::string lastChars(const std::string& text, size_t n) {
  const char* begin = text.c_str();
  const char* p = begin + text.size();
  for (size_t i = 0; i < n && p > begin; ++i) p = g_utf8_prev_char(p);
  return std::string(p, static_cast<size_t>(begin + text.size() - p));
}

bool isAlwaysOrBake(const Json& request) {
  if (!request.is_object()) return false;
  auto cmd = request.find("cmd");
  if (cmd != request.end() && cmd->is_string() && cmd->get<std::string>() == "bake") return true;
  auto always = request.find("always");
  return always != request.end() && always->is_boolean() && always->get<bool>();
}

Json valueOr(const Json& obj, const char* key, Json fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  return fallback;
}
}  // namespace

std::string requestId(const Json& request) { return jsonString(request, "id", ""); }

struct VoiceEngine::Policy {
  const char* busyToken;
  const char* name;  // in the reasons the client gives
  std::optional<fs::path> (*executable)();
  // A cancelled take: the fast worker is cheap to keep, so it finishes the abandoned take and
  // its late reply is swallowed; the cloned-voice worker is stopped so it gives up the long take.
  bool keepsWorkerOnCancel;
  std::map<std::string, std::string> (*environment)();
  TimeLimits limits;
};

namespace {
std::map<std::string, std::string> noEnvironment() { return {}; }
using std::chrono::minutes;
// The fast worker loads its default pack in seconds and speaks a line in about as long as it
// takes to say; the cloned-voice worker loads two model files of gigabytes and, on a slow
// processor, may need several minutes for one long line or for making a voice.
const VoiceEngine::Policy kFastPolicy{"narrating-fast", "fast voice engine", &VoiceEngine::fastExecutable, true,
                                      &noEnvironment, {minutes(2), minutes(2)}};
const VoiceEngine::Policy kStudioPolicy{"narrating", "cloned voice engine", &VoiceEngine::executable, false,
                                        &voiceEnvironment, {minutes(5), minutes(15)}};
}  // namespace

// --- Worker executables ---

std::optional<fs::path> VoiceEngine::fastExecutable() { return runnableWorker("ovfast"); }

std::optional<fs::path> VoiceEngine::executable() {
  if (const char* bin = std::getenv("OV_VOICE_BIN")) return fs::path(bin);
  return runnableWorker("ovvoice");
}

// --- The client ---

VoiceEngine& VoiceEngine::shared() {
  static VoiceEngine* engine = new VoiceEngine("studio");
  return *engine;
}

VoiceEngine& VoiceEngine::fast() {
  static VoiceEngine* engine = new VoiceEngine("fast");
  return *engine;
}

VoiceEngine::VoiceEngine(std::string kind)
    : kind_(std::move(kind)), policy_(kind_ == "fast" ? kFastPolicy : kStudioPolicy) {
  timeLimits = policy_.limits;
  WorkerClient::Handlers handlers;
  handlers.line = [this](const std::string& line) { handleLine(line); };
  handlers.lineTooLong = [this] { handleLineTooLong(); };
  handlers.keepErrorText = [](std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
           bytes.find("error") != std::string_view::npos;
  };
  handlers.errorText = [this](const std::string& text) { lastError = lastChars(text, kKeptErrorChars); };
  handlers.exited = [this] { handleExit(); };
  worker_ = std::make_unique<WorkerClient>(std::move(handlers));
}

VoiceEngine::~VoiceEngine() = default;

bool VoiceEngine::configured() const { return arguments_.has_value(); }

void VoiceEngine::send(Json event) {
  event["engine"] = kind_;
  if (onEvent) onEvent(event);
}

void VoiceEngine::updateBusy() {
  const bool work = current_.has_value() || (!queue_.empty() && !paused);
  Busy::set(policy_.busyToken, configured() && state != "error" && work);
}

// Its end is reported as asked for: requests in flight go back to the front of the queue.
void VoiceEngine::stopWorker() {
  stopping_ = true;
  worker_->terminate();
}

// Queued work the worker would take now: paused work waits without a worker, unless it is
// work that runs even while paused.
bool VoiceEngine::hasRunnableWork() const {
  if (queue_.empty()) return false;
  return !paused || std::any_of(queue_.begin(), queue_.end(), isAlwaysOrBake);
}

void VoiceEngine::ensureRunning() {
  if (worker_->running() || !arguments_ || restarts_.waiting()) return;
  auto exe = policy_.executable();
  if (!exe) return;

  if (!restarts_.launch(*worker_, exe, *arguments_, policy_.environment())) {
    state = "error";
    send({{"event", "voiceEngine"},
          {"state", "error"},
          {"error", "start"},
          {"reason", std::string("The ") + policy_.name + " program could not be started."}});
    updateBusy();
    return;
  }
  stopping_ = false;  // a stop asked for before this launch had no worker to end
  stopReason.clear();
  state = "loading";
  watch(timeLimits.ready);
  send({{"event", "voiceEngine"}, {"state", "loading"}});
}

void VoiceEngine::watch(std::chrono::milliseconds limit) {
  watch_.start<Anchor>(limit, anchor_, [](Anchor& a) { a.self->timedOut(); });
}

// A worker that keeps the client waiting past its limit is ended: before its ready line as
// a failed start, under a request as a failure of that request only.
void VoiceEngine::timedOut() {
  if (!worker_->running()) return;
  if (state == "loading") {
    restarts_.startFailed("it was not ready within " + durationInWords(timeLimits.ready));
    worker_->terminate();
    return;
  }
  if (!current_) return;
  failCurrent("no answer within " + durationInWords(timeLimits.answer));
  stopWorker();
}

void VoiceEngine::handleLineTooLong() {
  const std::string why = "a reply longer than " + std::to_string(WorkerClient::kMaxLineBytes >> 20) + " MB";
  if (state == "loading") {
    restarts_.startFailed("it sent " + why);
    worker_->terminate();
    return;
  }
  if (current_) failCurrent(why);
  stopWorker();
}

// The request in flight fails now with error; the worker is left as it is.
void VoiceEngine::failCurrent(const std::string& error) {
  Json event{{"event", "voice"}, {"state", "error"}, {"id", valueOr(*current_, "id", "")}, {"error", error}};
  event["cmd"] = valueOr(*current_, "cmd", "synth");
  event["out"] = valueOr(*current_, "out", valueOr(*current_, "dir", ""));
  current_.reset();
  watch_.cancel();
  send(std::move(event));
}

void VoiceEngine::pump() {
  for (;;) {
    updateBusy();
    if (state != "ready" || current_ || queue_.empty() || !worker_->hasInput()) return;

    auto next = queue_.begin();
    if (paused) {
      next = std::find_if(queue_.begin(), queue_.end(), isAlwaysOrBake);
      if (next == queue_.end()) return;
    }
    Json request = std::move(*next);
    queue_.erase(next);
    current_ = request;
    Busy::set(policy_.busyToken, true);

    std::string line;
    try {
      line = request.dump();
    } catch (const Json::exception&) {
      current_.reset();  // a request that cannot be written is dropped without a word
      continue;
    }

    send({{"event", "voice"}, {"state", "start"}, {"id", valueOr(request, "id", "")}});
    watch(timeLimits.answer);
    if (!worker_->writeLine(line)) {
      if (worker_->running()) {
        // A worker that takes no input has ended on its own: its end counts as a crash under
        // the request, which is sent once more to the next launch.
        worker_->terminate();
      } else {
        // Writing to a worker already shut down: no end will come to put it back.
        queue_.push_front(std::move(*current_));
        current_.reset();
      }
    }
    return;
  }
}

void VoiceEngine::handleLine(const std::string& line) {
  auto parsed = parseJson(line);
  if (!parsed || !parsed->is_object()) {
    // A line that cannot be read may be the answer: the request in flight fails now
    // rather than wait for an answer that will never come.
    if (current_) {
      failCurrent("bad reply");
      pump();
    }
    return;
  }
  const Json& reply = *parsed;

  if (jsonString(reply, "event") == "ready") {
    state = "ready";
    restarts_.ready();
    watch_.cancel();
    send({{"event", "voiceEngine"}, {"state", "ready"}});
    pump();
    return;
  }
  auto id = reply.find("id");
  if (id != reply.end() && id->is_string()) {
    auto it = dropped_.find(id->get<std::string>());
    if (it != dropped_.end()) {
      dropped_.erase(it);
      return;
    }
  }

  if (current_ && jsonString(reply, "error") == kDiskFullCode) {
    restarts_.answered();
    diskFull();
    return;
  }

  Json event = reply;
  event["event"] = "voice";
  auto ok = reply.find("ok");
  event["state"] = (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) ? "done" : "error";
  if (current_) {
    event["cmd"] = valueOr(*current_, "cmd", "synth");
    event["out"] = valueOr(*current_, "out", valueOr(*current_, "dir", ""));
    restarts_.answered();
  }
  current_.reset();
  if (state != "loading") watch_.cancel();
  send(std::move(event));
  pump();
}

// No room for the take: every next one would fail the same way, so the work pauses with this
// request put back first, and the page hears of the full disk. Work that runs while paused (a
// preview, a voice being made) fails with the reason instead of waiting.
void VoiceEngine::diskFull() {
  Json request = std::move(*current_);
  current_.reset();
  watch_.cancel();
  const Json out = valueOr(request, "out", valueOr(request, "dir", ""));
  const std::string folder = fs::path(out.is_string() ? out.get<std::string>() : "").parent_path().string();
  if (isAlwaysOrBake(request)) {
    send({{"event", "voice"},
          {"state", "error"},
          {"id", valueOr(request, "id", "")},
          {"error", kDiskFullCode},
          {"reason", diskFullText(folder)},
          {"cmd", valueOr(request, "cmd", "synth")},
          {"out", out}});
  } else {
    queue_.push_front(std::move(request));
    paused = true;
  }
  send({{"event", "diskFull"}, {"folder", folder}, {"paused", paused}});
  pump();
}

void VoiceEngine::handleExit() {
  dropped_.clear();
  watch_.cancel();
  const bool asked = stopping_;
  stopping_ = false;

  if (current_) {
    Json request = std::move(*current_);
    current_.reset();
    const std::string id = requestId(request);
    if (asked) {
      queue_.push_front(std::move(request));
    } else if (retried_.count(id)) {
      send({{"event", "voice"}, {"state", "error"}, {"id", id}, {"error", "engine stopped"}});
    } else {
      retried_.insert(id);
      queue_.push_front(std::move(request));
    }
  }

  const bool wasLoading = state == "loading";
  state = "stopped";
  const WorkerRestarts::Next next = restarts_.ended(asked, wasLoading);
  if (next != WorkerRestarts::Next::Relaunch) {
    giveUp(restarts_.reason(next, policy_.name, "Narrate again to start it once more."),
           next == WorkerRestarts::Next::GiveUpStarting);
    return;
  }

  send({{"event", "voiceEngine"}, {"state", asked ? "stopped" : "crashed"}});
  if (hasRunnableWork()) restarts_.relaunchWhenDue();
  updateBusy();
}

// A worker that cannot start, or that keeps ending, is not launched again by itself: its
// requests fail with the reason, and the next request tries once more.
void VoiceEngine::giveUp(const std::string& why, bool starting) {
  std::string reason = why;
  if (!lastError.empty()) reason += " It said: " + lastError;
  state = starting ? "error" : "stopped";
  stopReason = reason;
  std::deque<Json> failed;
  failed.swap(queue_);
  for (const Json& request : failed)
    send({{"event", "voice"}, {"state", "error"}, {"id", requestId(request)}, {"error", "engine"}, {"reason", reason}});
  send({{"event", "voiceEngine"}, {"state", state}, {"error", starting ? "start" : "ended"}, {"reason", reason}});
  updateBusy();
}

// --- Configuration ---

void VoiceEngine::configure(const std::string& t3, const std::string& s3) {
  auto pair = std::make_pair(t3, s3);
  if (models_ == pair) return;
  models_ = pair;
  arguments_ = voiceArguments(t3, s3, workerThreads(), voiceGpuOffload());
  if (worker_->running()) {
    stopWorker();
  } else if (hasRunnableWork()) {
    ensureRunning();
    pump();
  }
}

void VoiceEngine::configureFast(const std::string& dir, const std::optional<std::string>& arDir) {
  std::string stamp = readStamp(fs::path(dir) / ".ok");
  if (arDir) stamp += "|" + readStamp(fs::path(*arDir) / ".ok");
  if (fastDir_ == dir && fastArDir_ == arDir && fastStamp_ == stamp) return;
  fastDir_ = dir;
  fastArDir_ = arDir;
  fastStamp_ = stamp;
  arguments_ = fastArguments(dir, arDir, workerThreads());
  restarts_.forget();
  if (worker_->running()) stopWorker();
}

void VoiceEngine::unconfigure() {
  if (worker_->running()) stopWorker();
  arguments_.reset();
  models_.reset();
  fastDir_.reset();
  fastArDir_.reset();
  fastStamp_.reset();
  updateBusy();
}

// --- Requests ---

void VoiceEngine::enqueue(const std::vector<Json>& requests, bool front) {
  if (front)
    queue_.insert(queue_.begin(), requests.begin(), requests.end());
  else
    queue_.insert(queue_.end(), requests.begin(), requests.end());
  if (!worker_->running() && hasRunnableWork()) ensureRunning();
  pump();
}

void VoiceEngine::cancel(const std::optional<std::vector<std::string>>& ids) {
  if (ids) {
    const std::set<std::string> drop(ids->begin(), ids->end());
    std::erase_if(queue_, [&](const Json& r) { return drop.count(requestId(r)) > 0; });
    if (current_ && drop.count(requestId(*current_))) dropCurrent();
  } else {
    queue_.clear();
    paused = false;
    if (current_) dropCurrent();
  }
  updateBusy();
}

void VoiceEngine::dropCurrent() {
  if (policy_.keepsWorkerOnCancel && state == "ready" && worker_->running() && current_ && current_->is_object()) {
    auto id = current_->find("id");
    if (id != current_->end() && id->is_string()) {
      dropped_.insert(id->get<std::string>());
      current_.reset();
      pump();
      return;
    }
  }
  current_.reset();
  watch_.cancel();
  if (worker_->running()) stopWorker();
}

void VoiceEngine::pause() {
  paused = true;
  updateBusy();
}

void VoiceEngine::resume() {
  paused = false;
  if (hasRunnableWork() && !worker_->running()) ensureRunning();
  pump();
}

void VoiceEngine::restart() {
  if (worker_->running()) stopWorker();
}

void VoiceEngine::shutdown() {
  stopping_ = true;
  watch_.cancel();
  restarts_.cancelRelaunch();
  std::vector<Json> stopped;
  if (current_) stopped.push_back(std::move(*current_));
  for (Json& r : queue_) stopped.push_back(std::move(r));
  queue_.clear();
  current_.reset();
  dropped_.clear();
  Busy::set(policy_.busyToken, false);

  for (const Json& r : stopped) {
    Json cmd = valueOr(r, "cmd", "synth");
    if (!cmd.is_string()) cmd = "synth";
    send({{"event", "voice"},
          {"state", "error"},
          {"id", requestId(r)},
          {"error", "engine stopped"},
          {"cmd", cmd},
          {"stopped", true}});
  }

  worker_->writeLine("{\"cmd\":\"quit\"}");
  // The input stays: a request written after this finds the worker gone and waits in the queue.
  worker_->release(false);
}

bool VoiceEngine::has(const std::string& id) const {
  if (current_ && requestId(*current_) == id) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Json& r) { return requestId(r) == id; });
}

int VoiceEngine::pending() const { return static_cast<int>(queue_.size()) + (current_ ? 1 : 0); }

std::optional<std::string> VoiceEngine::busyId() const {
  if (!current_ || !current_->is_object()) return std::nullopt;
  auto id = current_->find("id");
  if (id == current_->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace ov
