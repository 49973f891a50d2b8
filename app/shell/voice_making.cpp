/*
 * Turns a recording into a voice folder and queues the bake of voices that have no profile yet. A
 * new voice goes from the caller to the pool for the sample work, then to the main queue, where
 * its metadata is written, a bake job is queued if the studio is ready, and the reply is given.
 * The catch-up queues the same kind of job for voices left unmade, counting attempts in a file
 * inside each folder. Engine events later clear that count or fill it, and the state shown to the
 * page comes from the engine's queue and the count.
 */
#include "voice_making.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <set>
#include <string_view>

#include "engines/voice_engine.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/regular_file.h"
#include "platform/queues.h"
#include "studio_ops.h"

namespace ov::shell::voices {

namespace {

// The folders the catch-up has looked at in this run; it only grows.
std::set<std::string>& caughtUp() {
  static std::set<std::string> seen;
  return seen;
}
bool readyFlag = false;
bool failMetaWrites = false;

// The tries file holds one number.
constexpr std::uintmax_t kMaxTriesBytes = 4096;

double secondsSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A missing key, the text "true" or the number 1 all read as false; the type is tested before the
// value is fetched.
bool isTrue(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Json argOr(const Json& args, const char* key, Json fallback) {
  auto it = args.find(key);
  return it != args.end() ? *it : fallback;
}

// A failed write is swallowed and the count stays behind, but caughtUp still holds the voice to
// one catch-up attempt in this run.
void writeTries(const fs::path& folder, int n) {
  try {
    atomicWrite(folder / kTriesFile, std::to_string(n));
  } catch (const std::exception&) {
  }
}

bool writeMeta(const fs::path& folder, const Json& meta) {
  if (failMetaWrites) return false;
  try {
    atomicWrite(folder / "voice.json", meta.dump(2));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::string bakeJobId(const std::string& voiceId) { return "bake-" + voiceId; }

Json bakeJob(const std::string& voiceId, const fs::path& folder) {
  return Json{{"cmd", "bake"},
              {"id", bakeJobId(voiceId)},
              {"audio", (folder / "sample.wav").string()},
              {"dir", folder.string()}};
}

std::string voiceName(const Json& args) {
  auto it = args.find("name");
  if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "My voice";
}

Json voiceMeta(const Json& args, double seconds, double created) {
  const std::string name = voiceName(args);
  return Json{{"name", {{"en", name}, {"ar", name}}},
              {"gender", argOr(args, "gender", "")},
              {"age", argOr(args, "age", "adult")},
              {"lang", argOr(args, "lang", "")},
              {"consent", argOr(args, "consent", false)},
              {"source", argOr(args, "source", "file")},
              {"created", created},
              {"seconds", seconds}};
}

int readTries(const fs::path& folder) {
  std::string text;
  try {
    text = readRegularFile(folder / kTriesFile, kMaxTriesBytes);
  } catch (const std::exception&) {
    return 0;
  }
  // The cast matters because isspace is undefined for a negative char, which bytes above 127 can
  // be.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t from = 0, to = text.size();
  while (from < to && space(text[from])) ++from;
  while (to > from && space(text[to - 1])) --to;
  std::string_view s(text.data() + from, to - from);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Capping at each digit keeps the product within long long however many digits follow. " +2\n"
    // reads as 2, "1x" as 0, and "99999999999" as INT_MAX, which counts as given up.
    n = std::min<long long>(n * 10 + (c - '0'), INT_MAX);
  }
  // A negative count is no count: it must not buy a voice extra attempts.
  return negative ? 0 : static_cast<int>(n);
}

bool studioReady() {
  Engines& e = engines();
  return VoiceEngine::shared().configured() && e.installed("voice-t3") && e.installed("voice-s3");
}

bool consentGiven(const Json& args) {
  auto it = args.find("consent");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Json consentRefusal() { return Json{{"ok", false}, {"reason", "consent"}, {"seconds", 0.0}}; }

void addVoice(const fs::path& recording, const Json& args, std::function<void(const Json&)> reply) {
  if (!consentGiven(args)) {
    // Posted rather than called here, so the refusal arrives through the main queue like the other
    // replies.
    MainQueue::post([reply = std::move(reply)] { reply(consentRefusal()); });
    return;
  }
  const fs::path folder = Store::newVoiceFolder(voiceName(args));
  GlobalPool::async([recording, args, folder, reply = std::move(reply)] {
    double seconds = 0;
    try {
      seconds = Store::prepareSample(recording, folder / "sample.wav");
    } catch (const std::exception&) {
      seconds = 0;
    }
    std::string kept;
    // The full recording is kept only on request and once the sample is long enough. "Take.MP3"
    // becomes "source.mp3", and a name without extension "source.wav". A failed copy does not stop
    // the voice: kept stays empty and the reply's "source" is "".
    if (seconds >= kMinSeconds && isTrue(args, "full")) {
      std::string ext = recording.extension().string();
      ext = ext.empty() ? "wav" : ext.substr(1);
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const fs::path copy = folder / ("source." + ext);
      std::error_code ec;
      if (fs::copy_file(recording, copy, fs::copy_options::overwrite_existing, ec) && !ec) kept = copy.string();
    }
    MainQueue::post([args, folder, seconds, kept, reply] {
      if (seconds < kMinSeconds) {
        removeQuietly(folder);
        // 4.2 seconds gives "short"; a sample that threw was set to 0 above and gives
        // "unreadable".
        reply(Json{{"ok", false}, {"reason", seconds > 0 ? "short" : "unreadable"}, {"seconds", seconds}});
        return;
      }
      // A voice without its metadata would be neither listed nor baked: nothing is kept.
      if (!writeMeta(folder, voiceMeta(args, seconds, secondsSince1970()))) {
        removeQuietly(folder);
        reply(Json{{"ok", false}, {"reason", "write"}, {"seconds", seconds}});
        return;
      }
      const std::string id = "u:" + folder.filename().string();
      // "baked" in the reply says that a job was queued, not that the profile exists. When the
      // studio is not ready the voice is still kept, for the catch-up to find.
      const bool baked = studioReady();
      if (baked) VoiceEngine::shared().enqueue({bakeJob(id, folder)}, true);
      reply(Json{{"ok", true}, {"id", id}, {"seconds", seconds}, {"source", kept}, {"baked", baked}});
    });
  });
}

void catchUpVoices() {
  if (!studioReady()) return;
  VoiceEngine& studio = VoiceEngine::shared();
  for (const fs::path& folder : Store::unmadeVoices()) {
    const std::string id = "u:" + folder.filename().string();
    const std::string job = bakeJobId(id);
    // Tested before the folder is marked as seen, so a voice whose job is still with the engine
    // remains open to a later catch-up in this run.
    if (studio.has(job)) continue;
    if (!caughtUp().insert(folder.string()).second) continue;
    const int n = readTries(folder);
    if (n >= kCatchUpTries) continue;
    // Counted before queueing, so a run that ends in mid-bake has still used an attempt. From no
    // file, the first run writes 1, the second writes 2, and the third reads 2 and skips the
    // voice.
    writeTries(folder, n + 1);
    studio.enqueue({bakeJob(id, folder)}, false);
  }
}

void pageReady() {
  readyFlag = true;
  catchUpVoices();
}

void speechClientsConfigured() {
  // The page and the engine can become ready in either order. If the page came first, its own
  // catch-up returned early and this call does the work.
  if (readyFlag) catchUpVoices();
}

void noteVoiceNotMade(const Json& event) {
  if (jsonString(event, "event") != "voice") return;
  auto idIt = event.find("id");
  if (idIt == event.end() || !idIt->is_string()) return;
  const std::string id = idIt->get<std::string>();
  if (id.rfind("bake-u:", 0) != 0) return;
  // Dropping the five characters of "bake-" leaves the voice id, so "bake-u:abc" looks up "u:abc".
  const auto folder = Store::voiceDir(id.substr(5));
  if (!folder) return;
  const std::string state = jsonString(event, "state");
  if (state == "done") {
    std::error_code ec;
    fs::remove(*folder / kTriesFile, ec);
  } else if (state == "error") {
    // A stopped job says nothing against the voice, so its count stays as it was.
    if (isTrue(event, "stopped")) return;
    std::error_code ec;
    // An error that leaves no profile fills the count at once, so later catch-ups skip the voice.
    // The directory test avoids writing into a folder deleted meanwhile.
    if (fs::is_directory(*folder, ec) && !fs::exists(*folder / "speaker_emb.npy", ec))
      writeTries(*folder, kCatchUpTries);
  }
}

std::string unmadeState(const std::string& voiceId, const fs::path& folder) {
  // The engine is asked first because the count is raised before the job is queued: during a
  // second attempt the file already holds 2 and would read as "failed".
  if (VoiceEngine::shared().has(bakeJobId(voiceId))) return "baking";
  return readTries(folder) >= kCatchUpTries ? "failed" : "waiting";
}

void resetForTesting() {
  caughtUp().clear();
  readyFlag = false;
  failMetaWrites = false;
}

void failMetaWritesForTesting(bool fail) { failMetaWrites = fail; }

}  // namespace ov::shell::voices
