#include "engines/voice_engine.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/busy.h"
#include "engines/support_folder.h"
#include "engines/worker_launch.h"
#include "platform/child_process.h"
#include "platform/hardware.h"
#include "platform/main_queue.h"

namespace ov {

namespace {
constexpr size_t kKeptErrorChars = 400;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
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

// --- Worker executables and launch ---

std::optional<fs::path> VoiceEngine::runnable(const std::string& name) {
  auto exe = Bundle::auxiliaryExecutable(name);
  if (!exe) return std::nullopt;
  return runnableCopy(*exe, Bundle::privateFrameworks(), engines::supportFolder(), name);
}

std::optional<fs::path> VoiceEngine::fastExecutable() { return runnable("ovfast"); }

std::optional<fs::path> VoiceEngine::executable() {
  if (const char* bin = std::getenv("OV_VOICE_BIN")) return fs::path(bin);
  return runnable("ovvoice");
}

int VoiceEngine::threads() {
  return clampThreads(physicalCoreCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

bool VoiceEngine::appleSilicon() { return isArm64(); }

// --- The client ---

VoiceEngine& VoiceEngine::shared() {
  static VoiceEngine* engine = new VoiceEngine("studio");
  return *engine;
}

VoiceEngine& VoiceEngine::fast() {
  static VoiceEngine* engine = new VoiceEngine("fast");
  return *engine;
}

VoiceEngine::VoiceEngine(std::string kind) : kind_(std::move(kind)) {}

VoiceEngine::~VoiceEngine() {
  // A worker outlives no client: its input ends and it is asked to stop.
  if (proc_) {
    proc_->detach();
    proc_->closeStdin();
    proc_->terminate();
  }
}

std::string VoiceEngine::token() const { return kind_ == "fast" ? "narrating-fast" : "narrating"; }

bool VoiceEngine::configured() const { return kind_ == "fast" ? fastDir_.has_value() : models_.has_value(); }

std::optional<fs::path> VoiceEngine::workerExecutable() const {
  if (kind_ == "fast") {
    if (!fastDir_) return std::nullopt;
    return fastExecutable();
  }
  if (!models_) return std::nullopt;
  return executable();
}

std::vector<std::string> VoiceEngine::workerArguments() const {
  if (kind_ == "fast") return fastArguments(*fastDir_, fastArDir_, threads());
  return voiceArguments(models_->first, models_->second, threads(), appleSilicon());
}

void VoiceEngine::send(Json event) {
  event["engine"] = kind_;
  if (onEvent) onEvent(event);
}

void VoiceEngine::updateBusy() {
  const bool work = current_.has_value() || (!queue_.empty() && !paused);
  Busy::set(token(), configured() && state != "error" && work);
}

void VoiceEngine::ensureRunning() {
  if (proc_) return;
  auto exe = workerExecutable();
  if (!exe) return;

  const unsigned generation = generation_ + 1;
  std::weak_ptr<int> life = life_;
  // The process callbacks only hand bytes over; the client does its work from the queue.
  auto onStdout = [this, life, generation](std::string_view bytes) {
    MainQueue::post([this, life, generation, text = std::string(bytes)]() mutable {
      if (life.lock()) handleStdout(generation, std::move(text));
    });
  };
  auto onStderr = [this, life, generation](std::string_view bytes) {
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return;
    if (bytes.find("error") == std::string_view::npos) return;
    MainQueue::post([this, life, generation, text = std::string(bytes)] {
      if (life.lock()) handleStderrText(generation, text);
    });
  };
  auto onExit = [this, life, generation](int) {
    MainQueue::post([this, life, generation] {
      if (life.lock()) handleExit(generation);
    });
  };

  ChildProcess::Options options;
  options.executable = exe->string();
  options.args = workerArguments();
  auto process = ChildProcess::spawn(options, onStdout, onStderr, onExit);
  generation_ = generation;
  if (!process) {
    state = "error";
    send({{"event", "voiceEngine"}, {"state", "error"}, {"error", "start"}});
    updateBusy();
    return;
  }
  proc_ = process;
  input_ = process;
  buf_.clear();
  stopping_ = false;  // a stop asked for before this launch had no worker to end
  state = "loading";
  send({{"event", "voiceEngine"}, {"state", "loading"}});
}

void VoiceEngine::pump() {
  for (;;) {
    updateBusy();
    if (state != "ready" || current_ || queue_.empty() || !input_) return;

    auto next = queue_.begin();
    if (paused) {
      next = std::find_if(queue_.begin(), queue_.end(), isAlwaysOrBake);
      if (next == queue_.end()) return;
    }
    Json request = std::move(*next);
    queue_.erase(next);
    current_ = request;
    Busy::set(token(), true);

    std::string line;
    try {
      line = request.dump();
    } catch (const Json::exception&) {
      current_.reset();  // a request that cannot be written is dropped without a word
      continue;
    }

    send({{"event", "voice"}, {"state", "start"}, {"id", valueOr(request, "id", "")}});
    line.push_back('\n');
    if (!input_->write(line)) {
      stopping_ = true;
      if (proc_) {
        // Its end puts the request back at the front and starts a new worker.
        proc_->terminate();
      } else {
        // Writing to a worker already shut down: no end will come to put it back.
        queue_.push_front(std::move(*current_));
        current_.reset();
        stopping_ = false;
      }
    }
    return;
  }
}

void VoiceEngine::handleStdout(unsigned generation, std::string bytes) {
  // Output of a worker we have let go (shut down or replaced) answers nothing of ours.
  if (!proc_ || generation != generation_) return;
  buf_ += bytes;
  size_t nl;
  while (proc_ && generation == generation_ && (nl = buf_.find('\n')) != std::string::npos) {
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    handleLine(line);
  }
}

void VoiceEngine::handleLine(const std::string& line) {
  auto parsed = parseJson(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& reply = *parsed;

  if (jsonString(reply, "event") == "ready") {
    state = "ready";
    failedStarts_ = 0;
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

  Json event = reply;
  event["event"] = "voice";
  auto ok = reply.find("ok");
  event["state"] = (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) ? "done" : "error";
  if (current_) {
    event["cmd"] = valueOr(*current_, "cmd", "synth");
    event["out"] = valueOr(*current_, "out", valueOr(*current_, "dir", ""));
  }
  current_.reset();
  send(std::move(event));
  pump();
}

void VoiceEngine::handleStderrText(unsigned, const std::string& text) { lastError = lastChars(text, kKeptErrorChars); }

void VoiceEngine::handleExit(unsigned generation) {
  if (!proc_ || generation != generation_) return;

  dropped_.clear();
  proc_.reset();
  input_.reset();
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
  if (wasLoading && !asked) {
    ++failedStarts_;
    if (failedStarts_ >= 2) {
      state = "error";
      std::deque<Json> failed;
      failed.swap(queue_);
      for (const Json& request : failed)
        send({{"event", "voice"}, {"state", "error"}, {"id", requestId(request)}, {"error", "engine"}});
      send({{"event", "voiceEngine"}, {"state", "error"}, {"error", "start"}});
      updateBusy();
      return;
    }
  }

  send({{"event", "voiceEngine"}, {"state", asked ? "stopped" : "crashed"}});
  if (!queue_.empty()) ensureRunning();
  updateBusy();
}

// --- Configuration ---

void VoiceEngine::configure(const std::string& t3, const std::string& s3) {
  auto pair = std::make_pair(t3, s3);
  if (models_ == pair) return;
  models_ = pair;
  if (proc_) {
    stopping_ = true;
    proc_->terminate();
  } else if (!queue_.empty()) {
    ensureRunning();
    pump();
  }
}

void VoiceEngine::configureFast(const std::string& dir, const std::optional<std::string>& arDir) {
  std::string stamp = readText(fs::path(dir) / ".ok");
  if (arDir) stamp += "|" + readText(fs::path(*arDir) / ".ok");
  if (fastDir_ == dir && fastArDir_ == arDir && fastStamp_ == stamp) return;
  fastDir_ = dir;
  fastArDir_ = arDir;
  fastStamp_ = stamp;
  failedStarts_ = 0;
  if (proc_) {
    stopping_ = true;
    proc_->terminate();
  }
}

// --- Requests ---

void VoiceEngine::enqueue(const std::vector<Json>& requests, bool front) {
  if (front)
    queue_.insert(queue_.begin(), requests.begin(), requests.end());
  else
    queue_.insert(queue_.end(), requests.begin(), requests.end());
  if (!proc_) ensureRunning();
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
  // The fast worker is cheap to keep: it finishes the abandoned take and its late reply is
  // swallowed. The cloned-voice worker is stopped instead, so it gives up the long take.
  if (kind_ == "fast" && state == "ready" && proc_ && current_ && current_->is_object()) {
    auto id = current_->find("id");
    if (id != current_->end() && id->is_string()) {
      dropped_.insert(id->get<std::string>());
      current_.reset();
      pump();
      return;
    }
  }
  current_.reset();
  if (proc_) {
    stopping_ = true;
    proc_->terminate();
  }
}

void VoiceEngine::pause() {
  paused = true;
  updateBusy();
}

void VoiceEngine::resume() {
  paused = false;
  if (!queue_.empty() && !proc_) ensureRunning();
  pump();
}

void VoiceEngine::restart() {
  if (!proc_) return;
  stopping_ = true;
  proc_->terminate();
}

void VoiceEngine::shutdown() {
  stopping_ = true;
  std::vector<Json> stopped;
  if (current_) stopped.push_back(std::move(*current_));
  for (Json& r : queue_) stopped.push_back(std::move(r));
  queue_.clear();
  current_.reset();
  dropped_.clear();
  Busy::set(token(), false);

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

  if (input_) input_->write(std::string_view("{\"cmd\":\"quit\"}\n"));
  if (proc_) {
    proc_->terminate();
    proc_.reset();
  }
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
