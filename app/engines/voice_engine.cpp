#include "engines/voice_engine.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "audio/busy.h"
#include "engines/worker_client.h"
#include "engines/worker_launch.h"
#include "platform/disk_full.h"
#include "platform/files.h"
#include "platform/regular_file.h"

namespace ov {

namespace {
constexpr size_t kKeptErrorChars = 400;
// In a request sent: the path of its own file, which goes out as its "out" (see voice_engine.h).
constexpr const char* kStaged = "staged";
// The answers kept for a page loaded again, at most (a fast worker's run of short lines may
// answer a few dozen a second).
constexpr size_t kMaxAnswersKept = 5000;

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

// A synth request that names a take to write.
bool namesTake(const Json& request) {
  if (!request.is_object() || jsonString(request, "cmd", "synth") != "synth") return false;
  auto out = request.find("out");
  return out != request.end() && out->is_string() && !out->get_ref<const std::string&>().empty();
}

// A request-own name beside the take, named as every temporary is, so a leftover of a studio
// killed meanwhile is swept.
std::string requestOwnName(const std::string& take) { return temporaryName(take); }

// text with every mention of the request-own path put back as the take's.
std::string naming(std::string text, const std::string& staged, const std::string& out) {
  if (staged.empty()) return text;
  for (size_t at = text.find(staged); at != std::string::npos; at = text.find(staged, at + out.size()))
    text.replace(at, staged.size(), out);
  return text;
}

// Whether the take a synth request names is a file in its place (its path leads through the
// folder held open for it while the request is known here). A request without a take says
// nothing of one.
bool takeWritten(const Json& request) {
  auto out = request.find("out");
  if (out == request.end() || !out->is_string() || out->get_ref<const std::string&>().empty()) return true;
  struct stat st {};
  return ::lstat(out->get_ref<const std::string&>().c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
  WorkerClient::Handlers errorText;
  errorText.keepErrorText = [](std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
           bytes.find("error") != std::string_view::npos;
  };
  errorText.errorText = [this](const std::string& text) { lastError = lastChars(text, kKeptErrorChars); };
  requests_ = std::make_unique<WorkerRequests>(static_cast<Client&>(*this), policy_.name,
                                               "Narrate again to start it once more.", std::move(errorText));
}

VoiceEngine::~VoiceEngine() = default;

bool VoiceEngine::configured() const { return arguments_.has_value(); }

void VoiceEngine::send(Json event) {
  event["engine"] = kind_;
  if (onEvent) onEvent(event);
}

// How a request with an id ended, kept a while with the words it was asked to say and what it
// asked for (a synth unless it says otherwise).
void VoiceEngine::noteAnswer(Json event, const Json& request) {
  if (requestId(event).empty() || !request.is_object()) return;
  if (auto text = request.find("text"); text != request.end() && text->is_string()) event["text"] = *text;
  if (!event.contains("cmd")) event["cmd"] = valueOr(request, "cmd", "synth");
  const auto now = std::chrono::steady_clock::now();
  while (!answers_.empty() && (answers_.size() >= kMaxAnswersKept || now - answers_.front().first > kAnswersKept))
    answers_.pop_front();
  answers_.emplace_back(now, std::move(event));
}

void VoiceEngine::answer(Json event, const Json& request) {
  noteAnswer(event, request);
  send(std::move(event));
}

void VoiceEngine::answered(const Json& request, Json event) { noteAnswer(std::move(event), request); }

void VoiceEngine::forgetAnswers(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::erase_if(answers_, [&](const auto& kept) { return ids.count(requestId(kept.second)) > 0; });
}

void VoiceEngine::updateBusy() {
  const bool work = requests_->current().has_value() || (!queue_.empty() && !paused);
  Busy::set(policy_.busyToken, configured() && state != "error" && work);
}

// Queued work the worker would take now: paused work waits without a worker, unless it is
// work that runs even while paused.
bool VoiceEngine::hasWork() const {
  if (queue_.empty()) return false;
  return !paused || std::any_of(queue_.begin(), queue_.end(), isAlwaysOrBake);
}

std::optional<WorkerRequests::Client::Launch> VoiceEngine::launchCommand() {
  if (!arguments_) return std::nullopt;
  auto exe = policy_.executable();
  if (!exe) return std::nullopt;
  return Launch{exe, *arguments_, policy_.environment()};
}

void VoiceEngine::launched() {
  stopReason.clear();
  state = "loading";
  send({{"event", "voiceEngine"}, {"state", "loading"}});
}

void VoiceEngine::cannotLaunch() {
  state = "error";
  send({{"event", "voiceEngine"},
        {"state", "error"},
        {"error", "start"},
        {"reason", std::string("The ") + policy_.name + " program could not be started."}});
  updateBusy();
}

void VoiceEngine::becameReady() {
  state = "ready";
  send({{"event", "voiceEngine"}, {"state", "ready"}});
}

std::optional<Json> VoiceEngine::nextRequest() {
  for (;;) {
    auto next = queue_.begin();
    if (paused) next = std::find_if(queue_.begin(), queue_.end(), isAlwaysOrBake);
    if (next == queue_.end()) return std::nullopt;
    Json request = std::move(*next);
    queue_.erase(next);
    if (stage(request)) return request;
  }
}

std::string VoiceEngine::lineFor(const Json& request) const {
  auto staged = request.is_object() ? request.find(kStaged) : request.end();
  if (staged == request.end()) return request.dump();
  Json wire = request;
  wire["out"] = *staged;
  wire.erase(kStaged);
  return wire.dump();
}

bool VoiceEngine::stage(Json& request) {
  if (request.is_object()) request.erase(kStaged);
  if (!namesTake(request)) return true;
  const std::string& out = request["out"].get_ref<const std::string&>();
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  const std::string take = slash == std::string::npos ? out : out.substr(slash + 1);
  try {
    if (!isPlainName(take)) throw std::system_error(EINVAL, std::generic_category());
    Staged staged{DirHandle::open(folder), requestOwnName(take), take};
    const std::string path = slash == std::string::npos ? staged.temp : out.substr(0, slash + 1) + staged.temp;
    request[kStaged] = path;
    staged_.insert_or_assign(path, std::move(staged));
    return true;
  } catch (const std::system_error&) {
    // The worker could not have written there either.
    answer({{"event", "voice"},
            {"state", "error"},
            {"id", valueOr(request, "id", "")},
            {"error", "cannot write the file"},
            {"cmd", "synth"},
            {"out", out}},
           request);
    return false;
  }
}

bool VoiceEngine::land(Json& request) {
  auto it = staged_.find(jsonString(request, kStaged));
  if (it == staged_.end()) return takeWritten(request);
  Staged staged = std::move(it->second);
  staged_.erase(it);
  request.erase(kStaged);
  const int fd = staged.folder.fd();
  const auto written = staged.folder.stat(staged.temp);
  if (written && S_ISREG(written->st_mode) && ::renameat(fd, staged.temp.c_str(), fd, staged.take.c_str()) == 0) {
    syncFolderSoon(fd);
    return true;
  }
  if (written) staged.folder.remove(staged.temp);
  return false;
}

void VoiceEngine::unstage(Json& request, bool answered) {
  auto it = staged_.find(jsonString(request, kStaged));
  if (request.is_object()) request.erase(kStaged);
  if (it == staged_.end()) return;
  Staged staged = std::move(it->second);
  staged_.erase(it);
  staged.folder.remove(staged.temp);
  if (answered) return;
  // A worker ended in the middle of its write leaves its own temporary of the file beside it.
  for (const std::string& name : staged.folder.names())
    if (isTemporaryOf(name, staged.temp)) staged.folder.remove(name);
}

void VoiceEngine::letGo(const Json& request, bool answered) {
  Json held = request;
  unstage(held, answered);
}

void VoiceEngine::sending(const Json& request) {
  Busy::set(policy_.busyToken, true);
  send({{"event", "voice"}, {"state", "start"}, {"id", valueOr(request, "id", "")}});
}

void VoiceEngine::unsent() {
  if (requests_->running()) {
    // A worker that takes no input has ended on its own: its end counts as a crash under the
    // request, which is sent once more to the next launch.
    requests_->endUnasked();
  } else {
    // Writing to a worker already shut down: no end will come to put it back.
    Json request = std::move(*requests_->current());
    requests_->current().reset();
    unstage(request, false);
    queue_.push_front(std::move(request));
  }
}

std::string VoiceEngine::failureText(WorkerRequests::Failure why) const {
  switch (why) {
    case WorkerRequests::Failure::Silence: return "no answer within " + durationInWords(timeLimits.answer);
    case WorkerRequests::Failure::LineTooLong:
      return "a reply longer than " + std::to_string(WorkerClient::kMaxLineBytes >> 20) + " MB";
    case WorkerRequests::Failure::Unsendable: break;
  }
  return "bad json";
}

// The request in flight (or one that could not go out) failed with error; the worker is left to the request loop.
void VoiceEngine::failed(const Json& request, const std::string& error) {
  Json event{{"event", "voice"}, {"state", "error"}, {"id", valueOr(request, "id", "")}, {"error", error}};
  event["cmd"] = valueOr(request, "cmd", "synth");
  event["out"] = valueOr(request, "out", valueOr(request, "dir", ""));
  answer(std::move(event), request);
}

// What a worker that is not ready yet says of its start (a model it cannot load).
void VoiceEngine::news(const Json& line) {
  Json event = line;
  event["event"] = "voice";
  event["state"] = jsonBool(line, "ok", false) ? "done" : "error";
  send(std::move(event));
}

void VoiceEngine::line(const Json& reply) {
  std::optional<Json> request = requests_->finishCurrent();
  if (!request) return;
  if (jsonString(reply, "error") == kDiskFullCode) {
    unstage(*request);
    diskFull(std::move(*request));
    return;
  }

  Json event = reply;
  event["event"] = "voice";
  const Json out = valueOr(*request, "out", valueOr(*request, "dir", ""));
  // What the worker says of the file it was given, it says of the take.
  const std::string staged = jsonString(*request, kStaged);
  for (const char* key : {"error", "reason"})
    if (event.contains(key) && event[key].is_string())
      event[key] = naming(event[key].get<std::string>(), staged, jsonString(*request, "out"));
  bool ok = jsonBool(reply, "ok", false);
  // The request in flight is still wanted: its take goes in its place, and it is done only
  // there, where the page is told it is (a worker that says so without the file has not
  // written it).
  if (ok && jsonString(*request, "cmd", "synth") == "synth") {
    if (!land(*request)) {
      ok = false;
      event["ok"] = false;
      event["error"] = "cannot write the file";
    }
  } else {
    unstage(*request);
  }
  event["state"] = ok ? "done" : "error";
  event["cmd"] = valueOr(*request, "cmd", "synth");
  event["out"] = out;
  answer(std::move(event), *request);
  requests_->pump();
}

// No room for the take: every next one would fail the same way, so the work pauses with this
// request put back first, and the page hears of the full disk. Work that runs while paused (a
// preview, a voice being made) fails with the reason instead of waiting.
void VoiceEngine::diskFull(Json request) {
  const Json out = valueOr(request, "out", valueOr(request, "dir", ""));
  const std::string folder = fs::path(out.is_string() ? out.get<std::string>() : "").parent_path().string();
  if (isAlwaysOrBake(request)) {
    answer({{"event", "voice"},
            {"state", "error"},
            {"id", valueOr(request, "id", "")},
            {"error", kDiskFullCode},
            {"reason", diskFullText(folder)},
            {"cmd", valueOr(request, "cmd", "synth")},
            {"out", out}},
           request);
  } else {
    queue_.push_front(std::move(request));
    paused = true;
  }
  send({{"event", "diskFull"}, {"folder", folder}, {"paused", paused}});
  requests_->pump();
}

// A request under a worker that ended is sent once more, unless it already was or the client
// stopped the worker (then it goes back to the front of the queue). Put back while the work is
// paused, it waits for the resume, and the page hears that it waits again.
void VoiceEngine::ended(std::optional<Json> request, bool asked) {
  if (request) {
    // What the ended worker wrote for it is nobody's take; sent again, it gets a file anew.
    unstage(*request, false);
    const std::string id = requestId(*request);
    if (!asked && retried_.count(id)) {
      answer({{"event", "voice"}, {"state", "error"}, {"id", id}, {"error", "engine stopped"}}, *request);
    } else {
      if (!asked) retried_.insert(id);
      queue_.push_front(std::move(*request));
      if (paused && !isAlwaysOrBake(queue_.front())) send({{"event", "voice"}, {"state", "queued"}, {"id", id}});
    }
  }
  state = "stopped";
}

void VoiceEngine::endedForNow(bool asked) {
  send({{"event", "voiceEngine"}, {"state", asked ? "stopped" : "crashed"}});
}

// A worker that cannot start, or that keeps ending, is not launched again by itself: its
// requests fail with the reason, and the next request tries once more.
void VoiceEngine::gaveUp(const std::string& why, bool starting) {
  std::string reason = why;
  if (!lastError.empty()) reason += " It said: " + lastError;
  state = starting ? "error" : "stopped";
  stopReason = reason;
  std::deque<Json> failed;
  failed.swap(queue_);
  for (const Json& request : failed)
    answer(
        {{"event", "voice"}, {"state", "error"}, {"id", requestId(request)}, {"error", "engine"}, {"reason", reason}},
        request);
  send({{"event", "voiceEngine"}, {"state", state}, {"error", starting ? "start" : "ended"}, {"reason", reason}});
  updateBusy();
}

// --- Configuration ---

void VoiceEngine::configure(const std::string& t3, const std::string& s3) {
  auto pair = std::make_pair(t3, s3);
  if (models_ == pair) return;
  models_ = pair;
  arguments_ = voiceArguments(t3, s3, workerThreads(), voiceGpuOffload());
  if (requests_->running()) {
    requests_->stop();
  } else if (hasWork()) {
    requests_->launchIfNeeded();
    requests_->pump();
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
  requests_->forgetEnds();
  if (requests_->running()) requests_->stop();
}

void VoiceEngine::unconfigure() {
  if (requests_->running()) requests_->stop();
  arguments_.reset();
  models_.reset();
  fastDir_.reset();
  fastArDir_.reset();
  fastStamp_.reset();
  updateBusy();
}

// --- Requests ---

void VoiceEngine::enqueue(const std::vector<Json>& requests, bool front) {
  // A request asked for again is answered anew: how it ended before is nobody's news now.
  std::set<std::string> asked;
  for (const Json& request : requests) asked.insert(requestId(request));
  forgetAnswers(asked);
  auto at = front ? queue_.begin() : queue_.end();
  at = queue_.insert(at, requests.begin(), requests.end());
  // Which file is a request's own is the client's to say, never the caller's.
  for (size_t i = 0; i < requests.size(); ++i, ++at)
    if (at->is_object()) at->erase(kStaged);
  if (hasWork()) requests_->launchIfNeeded();
  requests_->pump();
}

void VoiceEngine::cancel(const std::optional<std::vector<std::string>>& ids) {
  if (ids) {
    const std::set<std::string> drop(ids->begin(), ids->end());
    std::erase_if(queue_, [&](const Json& r) { return drop.count(requestId(r)) > 0; });
    if (requests_->current() && drop.count(requestId(*requests_->current()))) dropCurrent();
  } else {
    queue_.clear();
    paused = false;
    if (requests_->current()) dropCurrent();
  }
  updateBusy();
}

void VoiceEngine::cancelPrefixed(const std::string& prefix) {
  if (prefix.empty()) return;
  std::vector<std::string> ids;
  visitRequests([&](const Json& r) {
    std::string id = requestId(r);
    if (id.starts_with(prefix)) ids.push_back(std::move(id));
  });
  if (!ids.empty()) cancel(ids);
}

void VoiceEngine::dropCurrent() {
  if (policy_.keepsWorkerOnCancel && requests_->ready() && requests_->running()) {
    requests_->abandonCurrent();
    return;
  }
  requests_->dropCurrent();
}

void VoiceEngine::visitRequests(const std::function<void(const Json&)>& visit) const {
  for (const Json& request : queue_) visit(request);
  if (requests_->current()) visit(*requests_->current());
  requests_->visitAbandoned(visit);
}

std::vector<std::string> VoiceEngine::requestIds() const {
  std::vector<std::string> ids;
  if (requests_->current()) ids.push_back(requestId(*requests_->current()));
  for (const Json& request : queue_) ids.push_back(requestId(request));
  return ids;
}

std::vector<Json> VoiceEngine::recentAnswers() const {
  const auto since = std::chrono::steady_clock::now() - kAnswersKept;
  std::vector<Json> out;
  for (const auto& [when, event] : answers_)
    if (when >= since) out.push_back(event);
  return out;
}

void VoiceEngine::pause() {
  paused = true;
  updateBusy();
}

void VoiceEngine::resume() {
  paused = false;
  if (hasWork()) requests_->launchIfNeeded();
  requests_->pump();
}

void VoiceEngine::restart() {
  if (requests_->running()) requests_->stop();
}

void VoiceEngine::shutdown(bool failRequests) {
  std::vector<Json> stopped;
  if (requests_->current()) stopped.push_back(*requests_->current());
  for (Json& r : queue_) stopped.push_back(std::move(r));
  queue_.clear();
  // Nothing is left to wait for a resume.
  paused = false;
  // The input stays: a request written after this finds the worker gone and waits in the queue.
  requests_->shutdown(false);
  Busy::set(policy_.busyToken, false);

  if (!failRequests) return;
  for (const Json& r : stopped) {
    Json cmd = valueOr(r, "cmd", "synth");
    if (!cmd.is_string()) cmd = "synth";
    answer({{"event", "voice"},
            {"state", "error"},
            {"id", requestId(r)},
            {"error", "engine stopped"},
            {"cmd", cmd},
            {"stopped", true}},
           r);
  }
}

bool VoiceEngine::has(const std::string& id) const {
  const std::optional<Json>& current = requests_->current();
  if (current && requestId(*current) == id) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Json& r) { return requestId(r) == id; });
}

int VoiceEngine::pending() const { return static_cast<int>(queue_.size()) + (requests_->current() ? 1 : 0); }

std::optional<std::string> VoiceEngine::busyId() const {
  const std::optional<Json>& current = requests_->current();
  if (!current || !current->is_object()) return std::nullopt;
  auto id = current->find("id");
  if (id == current->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace ov
