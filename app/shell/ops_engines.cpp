// The engine manager's status and the narration and text-worker queues.
#include <map>
#include <memory>
#include <set>

#include "engines/text_engine.h"
#include "engines/voice_packs.h"
#include "engines/voice_engine.h"
#include "folder_watch.h"
#include "library/store.h"
#include "page_paths.h"
#include "take_folders.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {

namespace fs = std::filesystem;

std::unique_ptr<Engines> manager;
std::function<void(const Json&)> engineHook;
std::unique_ptr<FolderWatch> handPlaced;

fs::path manifestPath() {
  if (auto res = Store::resources()) return *res / "web" / "engines.json";
  return {};
}

// The take a job's "book" and "file" name, through the book's "audio" folder held open; none
// when they are missing or would leave that folder.
std::optional<fs::path> takePath(const Json& job) {
  auto book = job.find("book");
  auto file = job.find("file");
  if (book == job.end() || file == job.end() || !book->is_string() || !file->is_string()) return std::nullopt;
  return heldTakePath(book->get<std::string>(), file->get<std::string>(), true);
}

// Lets go of the held take folders no job names any more, so a long session never runs out
// of descriptors; called before a request's jobs are placed.
void releaseIdleTakeFolders() {
  releaseUnusedTakeFolders([](const std::function<void(const std::string&)>& text) {
    auto texts = [&](const Json& request) {
      if (!request.is_object()) return;
      for (const auto& [key, value] : request.items())
        if (value.is_string()) text(value.get<std::string>());
    };
    VoiceEngine::shared().visitRequests(texts);
    VoiceEngine::fast().visitRequests(texts);
    TextEngine::shared().visitRequests(texts);
  });
}

// The only files a speech job writes: the take its "book" and "file" name, or the preview
// file "previewPath" gave (a job without a book). A job with neither keeps no "out", and the
// worker refuses it. Part files are the studio's own business: the page's are dropped, since
// the worker reuses them and clears old files from their folder.
void placeSpeechOutput(Json& job) {
  std::optional<fs::path> out;
  if (job.contains("book") || job.contains("file")) {
    out = takePath(job);
  } else if (auto it = job.find("out"); it != job.end() && it->is_string()) {
    out = previewFile(it->get<std::string>());
  }
  job.erase("partFiles");
  job.erase("partText");
  job.erase("partGaps");
  if (!out) {
    job.erase("out");
    return;
  }
  job["out"] = out->string();
  job.erase("book");
  job.erase("file");
}

std::optional<std::string> engineFor(const std::string& cmd) {
  if (cmd == "listen" || cmd == "translate" || cmd == "tashkeel") return cmd;
  if (cmd == "chat") return std::string("write");
  return std::nullopt;
}

// The engine group the call names, or none (it is then refused): a group of no engine would
// answer as done while nothing was fetched or removed.
std::optional<std::string> groupArg(const Call& call) {
  std::string group = call.argText("group");
  if (engines().ids(group).empty()) {
    call.reply(Json{{"ok", false}, {"reason", "badArgs"}, {"field", "group"}, {"error", "No engine is of that group."}});
    return std::nullopt;
  }
  return group;
}

bool isTextGroup(const std::string& group) {
  return group == "listen" || group == "translate" || group == "write" || group == "tashkeel";
}

// After a removal the speech clients follow what is still on disk: a client whose model
// files went is no longer configured, so narration for it answers "engine" at once, and the
// fast worker no longer names a removed Arabic voice folder.
void reconfigureAfterRemoval(Engines& e) {
  if (!e.path("voice-fast") || !e.usable("voice-fast")) {
    VoiceEngine::fast().unconfigure();
  }
  if (!e.installed("voice-t3") || !e.installed("voice-s3")) VoiceEngine::shared().unconfigure();
  configureSpeechClients(e);
}

}  // namespace

Engines& engines() {
  if (!manager) {
    manager = std::make_unique<Engines>(manifestPath());
    manager->sweepLeftovers();
    manager->onEvent = [](const Json& event) {
      if (engineHook) engineHook(event);
      std::string state = jsonString(event, "state");
      if (state == "done" || state == "fileDone") configureSpeechClients(*manager);
    };
  }
  return *manager;
}

void setEngineEventHook(std::function<void(const Json&)> push) { engineHook = std::move(push); }
void resetEnginesForTesting() { manager.reset(); }

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void registerEngineOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  // An engine placed in the folder by hand while the studio runs is taken up a moment after it
  // arrived, and the page hears of it as it hears of a download ({"state": "folder"}); and
  // again whenever the person looks at the engines.
  handPlaced = std::make_unique<FolderWatch>(Engines::dir(), std::chrono::milliseconds(700), [] {
    configureSpeechClients(engines());
    if (engineHook) engineHook(Json{{"event", "engine"}, {"state", "folder"}});
  });
  bridge.add("engines", [](const Call& call) {
    configureSpeechClients(engines());
    call.reply(engines().status());
  });

  // The engines folder in the file manager, where engines are placed by hand.
  bridge.add("enginesFolderOpen", [c](const Call& call) {
    c->host.openFolder(Engines::dir().string());
    call.reply(Json{{"ok", true}});
  });

  // The Supertonic and natural packs beside the fast worker's own pack, which the worker
  // speaks by folder name; none while the worker has no pack, since it could speak none.
  bridge.add("voicePacks", [](const Call& call) {
    Engines& e = engines();
    Json packs = Json::array();
    if (auto fast = e.path("voice-fast"); fast && e.usable("voice-fast")) {
      const std::vector<std::string>& ids = e.ids();
      packs = VoicePacks::list(fast->parent_path(), std::set<std::string>(ids.begin(), ids.end()));
    }
    call.reply(Json{{"packs", std::move(packs)}});
  });

  bridge.add("engineDownload", [](const Call& call) {
    const std::optional<std::string> group = groupArg(call);
    if (!group) return;
    engines().start(*group);
    call.reply(Json{{"ok", true}});
  });

  bridge.add("engineCancel", [](const Call& call) {
    engines().cancel();
    call.reply(Json{{"ok", true}});
  });

  bridge.add("engineRemove", [](const Call& call) {
    const std::optional<std::string> named = groupArg(call);
    if (!named) return;
    const std::string& group = *named;
    VoiceEngine& fast = VoiceEngine::fast();
    if (group == "voice") {
      VoiceEngine::shared().shutdown();
      fast.shutdown();
    } else if (isTextGroup(group)) {
      TextEngine::shared().shutdown();
    }
    Engines& e = engines();
    e.remove(group);
    reconfigureAfterRemoval(e);
    if (group == "arvoices" && (fast.state == "loading" || fast.state == "ready")) fast.restart();
    call.reply(Json{{"ok", true}});
  });

  bridge.add("textJob", [](const Call& call) {
    Json job = call.argDict("job");
    std::string cmd = jsonString(job, "cmd");
    auto id = engineFor(cmd);
    Engines& e = engines();
    std::optional<fs::path> where = id ? e.path(*id) : std::nullopt;
    if (!id || !e.installed(*id) || !where) {
      call.reply(Json{{"ok", false}, {"reason", "engine"}, {"group", id.value_or("")}});
      return;
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(*where, ec);
    job[cmd == "tashkeel" ? "dir" : "model"] = (ec ? *where : resolved).string();
    // The recording a "listen" job hears is a take of the book, never a path of the page's.
    job.erase("wav");
    releaseIdleTakeFolders();
    if (job.contains("book") && job.contains("file") && job["book"].is_string() && job["file"].is_string()) {
      if (auto wav = heldTakePath(job["book"].get<std::string>(), job["file"].get<std::string>(), false))
        job["wav"] = *wav;
      job.erase("book");
      job.erase("file");
    }
    TextEngine::shared().enqueue(job, call.argBool("front", false));
    call.reply(Json{{"ok", true}});
  });

  bridge.add("textCancel", [](const Call& call) {
    auto it = call.args().find("prefix");
    std::optional<std::string> prefix;
    if (it != call.args().end() && it->is_string()) prefix = it->get<std::string>();
    TextEngine::shared().cancel(prefix);
    call.reply(Json{{"ok", true}});
  });

  bridge.add("voiceEngine", [](const Call& call) {
    VoiceEngine& studio = VoiceEngine::shared();
    VoiceEngine& fast = VoiceEngine::fast();
    call.reply(Json{{"state", studio.state},
                    {"reason", shownTakeText(studio.stopReason)},
                    {"fastState", fast.state},
                    {"fastReason", shownTakeText(fast.stopReason)},
                    {"pending", studio.pending() + fast.pending()},
                    {"configured", studio.configured()},
                    {"fast", fast.configured()}});
  });

  bridge.add("synth", [](const Call& call) {
    VoiceEngine& studio = VoiceEngine::shared();
    VoiceEngine& fast = VoiceEngine::fast();
    std::vector<Json> fastJobs, studioJobs;
    releaseIdleTakeFolders();
    for (Json job : call.argDicts("jobs")) {
      if (auto v = job.find("voice"); v != job.end() && v->is_string() && !v->get<std::string>().empty()) {
        auto dir = Store::voiceDir(v->get<std::string>());
        *v = dir ? dir->string() : std::string();
      }
      placeSpeechOutput(job);
      job["cmd"] = "synth";
      if (jsonString(job, "engine") == "fast" && job["engine"].is_string() && fast.configured())
        fastJobs.push_back(std::move(job));
      else
        studioJobs.push_back(std::move(job));
    }
    // A request asked for again ends anew, whichever worker has it now: how it ended before is
    // nobody's news any more.
    std::set<std::string> asked;
    for (const std::vector<Json>* jobs : {&fastJobs, &studioJobs})
      for (const Json& job : *jobs) asked.insert(requestId(job));
    fast.forgetAnswers(asked);
    studio.forgetAnswers(asked);
    if (!studioJobs.empty() && !studio.configured()) {
      // Refused, every job of it: a page loaded again before it heard so learns it as the
      // requests' end (synthInFlight), as it learns a worker's failure.
      for (const std::vector<Json>* jobs : {&fastJobs, &studioJobs})
        for (const Json& job : *jobs)
          studio.answered(job, Json{{"event", "voice"},
                                    {"state", "error"},
                                    {"id", requestId(job)},
                                    {"error", "engine"},
                                    {"refused", true}});
      call.reply(Json{{"ok", false}, {"reason", "engine"}});
      return;
    }
    bool front = call.argBool("front", false);
    if (!fastJobs.empty()) fast.enqueue(fastJobs, front);
    if (!studioJobs.empty()) studio.enqueue(studioJobs, front);
    call.reply(Json{{"ok", true}, {"queued", fastJobs.size() + studioJobs.size()}});
  });

  bridge.add("synthCancel", [](const Call& call) {
    std::optional<std::vector<std::string>> ids;
    auto it = call.args().find("ids");
    if (it != call.args().end() && it->is_array()) {
      std::vector<std::string> list = call.argTexts("ids");
      if (list.size() == it->size()) ids = std::move(list);
    }
    VoiceEngine::shared().cancel(ids);
    VoiceEngine::fast().cancel(ids);
    call.reply(Json{{"ok", true}});
  });

  bridge.add("synthPause", [](const Call& call) {
    VoiceEngine::shared().pause();
    VoiceEngine::fast().pause();
    std::string busy = VoiceEngine::shared().busyId().value_or(VoiceEngine::fast().busyId().value_or(""));
    call.reply(Json{{"ok", true}, {"busy", busy}});
  });

  // Asked by a page before it says "ready", so that a page loaded again (its process ended, or
  // it was reloaded) takes up the narration of the page before it rather than asking for it
  // twice: "ids", the speech requests not yet answered (queued or in a worker); "answers", how
  // each request that ended in the last minutes and was not asked for again ended, with the
  // words it said, which the page before may not have stored: the worker's answer, or a failure
  // of the studio's own with its reason (a worker stopped or that could not start, a take not
  // put in place; "refused" when this op refused it), never a cancel, the page's own act; and
  // whether narration is paused.
  bridge.add("synthInFlight", [](const Call& call) {
    std::vector<std::string> ids;
    std::set<std::string> open;
    for (VoiceEngine* engine : {&VoiceEngine::shared(), &VoiceEngine::fast()})
      for (const std::string& id : engine->requestIds())
        if (!id.empty() && open.insert(id).second) ids.push_back(id);
    std::map<std::string, Json> last;
    std::vector<std::string> order;
    for (VoiceEngine* engine : {&VoiceEngine::shared(), &VoiceEngine::fast()}) {
      for (const Json& event : engine->recentAnswers()) {
        const std::string id = requestId(event);
        if (open.count(id) || jsonString(event, "cmd", "synth") != "synth") continue;
        // What the page reads of an answer; texts name a take's folder, never the held one.
        Json answer{{"event", "voice"}, {"id", id}, {"state", jsonString(event, "state")}};
        if (auto it = event.find("text"); it != event.end() && it->is_string()) answer["text"] = *it;
        if (jsonBool(event, "refused", false)) answer["refused"] = true;
        for (const char* key : {"samples", "sr"})
          if (auto it = event.find(key); it != event.end() && it->is_number()) answer[key] = *it;
        for (const char* key : {"error", "reason"})
          if (auto it = event.find(key); it != event.end() && it->is_string())
            answer[key] = shownTakeText(it->get<std::string>());
        if (!last.count(id)) order.push_back(id);
        last[id] = std::move(answer);
      }
    }
    Json answers = Json::array();
    for (const std::string& id : order) answers.push_back(std::move(last[id]));
    call.reply(Json{{"ok", true},
                    {"ids", std::move(ids)},
                    {"answers", std::move(answers)},
                    {"paused", VoiceEngine::shared().paused || VoiceEngine::fast().paused}});
  });

  bridge.add("synthResume", [](const Call& call) {
    VoiceEngine::shared().resume();
    VoiceEngine::fast().resume();
    call.reply(Json{{"ok", true}});
  });
}

}  // namespace ov::shell
