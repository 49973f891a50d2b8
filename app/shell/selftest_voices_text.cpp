// Self test stages 1 to 5: manuscript reading, engine download, built-in voices, narration
// with its pause, and the text tools.
#include <cstdlib>

#include "engines/engines.h"
#include "engines/text_engine.h"
#include "engines/voice_engine.h"
#include "library/manuscript.h"
#include "library/store.h"
#include "platform/files.h"
#include "selftest.h"
#include "selftest_text.h"

namespace ov::shell {

using namespace selftest;
using Clock = std::chrono::steady_clock;

// The second heading is searched for in the first chapter's text, so this passes only when read
// keeps both headings and their text in one chapter. An exception from read leaves x empty and the
// check fails instead of the stage throwing.
void SelfTest::readManuscript() {
  const fs::path md = T_ / "book.md";
  try {
    atomicWrite(md, "# Chapter One\nOnce upon a time.\n\n# الفصل الثاني\nكان يا ما كان.");
  } catch (const std::exception&) {
  }
  std::string x;
  try {
    const Json r = Manuscript::read(md);
    const Json& chapters = r.contains("chapters") ? r["chapters"] : Json();
    bool dicts = chapters.is_array() && !chapters.empty();
    // The conditional yields a copy, which the loop keeps alive, so clearing dicts midway cannot
    // disturb the iteration. One entry that is no object is enough to leave x empty.
    for (const Json& c : dicts ? chapters : Json::array()) dicts = dicts && c.is_object();
    if (dicts) x = jsonString(chapters[0], "text");
  } catch (const std::exception&) {
  }
  check(x.find("# الفصل الثاني") != std::string::npos, "manuscript read (markdown headings kept)");
}

// Runs the download to a final state or the deadline. The callback is set before startAll so that
// the first events are not missed, and the loop reads only what the callback stored.
void SelfTest::downloadEngines() {
  downloads_ = newEngines();
  downloadState_.clear();
  downloadRetries_ = 0;
  downloads_->onEvent = [this](const Json& e) {
    const std::string st = stateOf(e);
    // Progress events are dropped so that downloadState_ holds the last real change of state.
    // "retrying" is stored too but ends nothing, so the loop goes on waiting.
    if (st != "progress") downloadState_ = st;
    if (st == "retrying") ++downloadRetries_;
  };
  const auto start = Clock::now();
  downloads_->startAll();
  for (;;) {
    if (downloadState_ == "done" || downloadState_ == "error" || downloadState_ == "cancelled") break;
    if (secondsSince(start) >= limit(3600)) break;
    pump(0.2);
  }
  // After a timeout the state is not "done", so the check fails without a case of its own. A
  // "done" event alone is not enough either: the engines must also be found installed.
  const bool passed = downloadState_ == "done" && downloads_->allInstalled();
  check(passed, format("voice engine downloaded (%.2f GB), joined and checked in %.0f s, %d retries",
                       static_cast<double>(downloads_->totalBytes()) / 1e9, secondsSince(start), downloadRetries_));
}

// Also fills voices_, from which narrate picks the second line's voice, so this stage has to come
// first.
void SelfTest::countBuiltinVoices() {
  voices_ = Store::listVoices();
  int b = 0;
  for (const Json& v : voices_)
    if (v.contains("builtin") && v["builtin"].is_boolean() && v["builtin"].get<bool>()) ++b;
  check(b >= 20, "built-in voices: " + std::to_string(b));
}

namespace {
// Counts the events whose state is one of states. With voiceOnly, events of another kind are left
// out, so their "done" or "error" is not taken for a finished line.
int countState(const std::vector<Json>& list, std::initializer_list<const char*> states, bool voiceOnly) {
  int n = 0;
  for (const Json& e : list) {
    if (voiceOnly && jsonString(e, "event") != "voice") continue;
    const std::string st = stateOf(e);
    for (const char* s : states)
      if (st == s) ++n;
  }
  return n;
}
}  // namespace

// Leaves line0.wav and line1.wav in T_ for the later stages. False means only that the engine
// files are missing; a line that fails to narrate is reported through check and still gives true.
bool SelfTest::narrate() {
  // With ready-made recordings the engine is not touched and no check is made. A copy that fails
  // is passed over here.
  if (const char* ready = std::getenv("OV_SELFTEST_LINES")) {
    for (int i = 0; i < 2; ++i) {
      const std::string name = "line" + std::to_string(i) + ".wav";
      std::error_code ec;
      fs::copy_file(fs::path(ready) / name, T_ / name, ec);
    }
    return true;
  }

  auto engines = newEngines();
  const auto t3 = engines->path("voice-t3"), s3 = engines->path("voice-s3");
  if (!engines->installed("voice-t3") || !engines->installed("voice-s3") || !t3 || !s3) {
    check(false, "voice engine files present (set OV_ENGINES_DIR)");
    print(std::to_string(failures_) + " FAILED");
    return false;
  }
  // Follows symbolic links to the real file, and keeps the path as given when that fails.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return (ec ? p : r).string();
  };
  VoiceEngine& voice = VoiceEngine::shared();
  voice.onEvent = [this](const Json& e) { narration_.push_back(e); };
  voice.configure(resolved(*t3), resolved(*s3));

  // Line 1 speaks with the first Arabic voice that the cloned-voice worker can use.
  lines_[1].voice = lines_[0].voice;
  for (const Json& v : voices_) {
    if (jsonString(v, "lang") != "ar" || jsonBool(v, "fast_only", false)) continue;
    if (v.contains("id") && v["id"].is_string())
      if (auto dir = Store::voiceDir(v["id"].get<std::string>())) lines_[1].voice = dir->string();
    break;
  }

  std::vector<Json> requests;
  for (int i = 0; i < 2; ++i) {
    Json r = Json::object();
    r["cmd"] = "synth";
    r["id"] = "t" + std::to_string(i);
    r["lang"] = lines_[i].lang;
    r["text"] = lines_[i].text;
    r["voice"] = lines_[i].voice;
    r["out"] = (T_ / ("line" + std::to_string(i) + ".wav")).string();
    r["cfm_steps"] = 7;
    requests.push_back(std::move(r));
  }
  const auto t0 = Clock::now();
  voice.enqueue(requests, false);

  // Every deadline counts from t0, when the lines were queued, not from the call. If the first
  // wait took 500 s, the second, also given 600, has about 100 s left before limit is applied.
  auto waitFor = [&](double seconds, const std::function<bool()>& reached) {
    if (reached()) return;
    for (;;) {
      if (secondsSince(t0) >= limit(seconds)) return;
      pump(0.1);
      if (reached()) return;
    }
  };
  waitFor(600, [&] { return countState(narration_, {"start"}, false) > 0; });
  voice.pause();
  waitFor(600, [&] { return countState(narration_, {"done", "error"}, false) > 0; });
  // Three more seconds of pumping give a second line that ignored the pause time to show its
  // "start" event, which would make the count 2.
  const auto t1 = Clock::now();
  while (secondsSince(t1) < 3) pump(0.1);
  check(countState(narration_, {"start"}, false) == 1 && voice.pending() == 1,
        "pause: the line in progress finished and was kept, the next one waited");
  voice.resume();
  waitFor(900, [&] { return countState(narration_, {"done", "error"}, true) >= static_cast<int>(requests.size()); });

  for (const Json& e : narration_) {
    // Each "voice" event past the start becomes a check line of its own, passing only on "done"
    // and carrying the error text if there is one.
    if (jsonString(e, "event") != "voice" || stateOf(e) == "start") continue;
    std::string message = "narrated " + plainAt(e, "id", "") + " in " + plainAt(e, "ms", "0") + " ms";
    if (e.contains("error")) message += ", " + plain(e["error"]);
    check(stateOf(e) == "done", message);
  }
  voice.shutdown();
  return true;
}

// Runs four jobs in turn on the shared text engine, each timed from its own start. When textRun
// gives no result, the check in that block is not reached.
void SelfTest::runTextTools() {
  TextEngine& text = TextEngine::shared();
  text.onEvent = [this](const Json& e) { text_.push_back(e); };
  textEngines_ = newEngines();

  // Diacritics.
  {
    const auto s = Clock::now();
    Json job = Json::object();
    job["cmd"] = "tashkeel";
    job["id"] = "tk";
    job["lines"] = Json::array({"كان يا ما كان في قرية هادئة"});
    if (auto r = textRun(job, "tashkeel", 900)) {
      std::string l;
      const Json& lines = r->contains("lines") ? (*r)["lines"] : Json();
      bool texts = lines.is_array() && !lines.empty();
      for (const Json& x : texts ? lines : Json::array()) texts = texts && x.is_string();
      if (texts) l = lines[0].get<std::string>();
      // The word sought carries its vowel marks and the input has none, so an engine that merely
      // echoes the line fails.
      check(l.find("كَانَ") != std::string::npos, "Arabic vowel marks in " + ms(s) + " ms: " + l);
    }
  }
  // Proof-listening.
  {
    // Listens to the Arabic recording left by narrate, so line1.wav must exist by now.
    const auto s = Clock::now();
    Json job = Json::object();
    job["cmd"] = "listen";
    job["id"] = "ls";
    job["wav"] = (T_ / "line1.wav").string();
    job["lang"] = "ar";
    if (auto r = textRun(job, "listen", 900)) {
      const size_t w = r->contains("words") && (*r)["words"].is_array() ? (*r)["words"].size() : 0;
      // On this non-const object, indexing a missing "ok" inserts null, which is no boolean and so
      // counts as not ok.
      const bool ok = (*r)["ok"].is_boolean() && (*r)["ok"].get<bool>();
      check(w >= 3 && ok, "proof-listen heard " + std::to_string(w) + " words in " + ms(s) +
                              " ms: " + plainAt(*r, "text", ""));
    }
  }
  // Translation.
  {
    const auto s = Clock::now();
    Json job = Json::object();
    job["cmd"] = "translate";
    job["id"] = "tr";
    job["lines"] = Json::array({lines_[0].text});
    job["from"] = "en";
    job["to"] = "ar";
    if (auto r = textRun(job, "translate", 900))
      check((*r)["ok"].is_boolean() && (*r)["ok"].get<bool>(), "translation EN to AR in " + ms(s) + " ms");
  }
  // Writing.
  {
    const auto s = Clock::now();
    Json job = Json::object();
    job["cmd"] = "chat";
    job["id"] = "pc";
    job["max_tokens"] = 160;
    job["system"] = "You write short podcast dialogues. Output only lines starting with A: or B:.";
    job["prompt"] = "Write 4 lines about lighthouses.";
    if (auto r = textRun(job, "write", 900)) {
      const std::string x = jsonString(*r, "text");
      // Both speaker marks must appear, so a monologue of A: lines alone fails.
      check(x.find("A:") != std::string::npos && x.find("B:") != std::string::npos,
            "podcast writer in " + ms(s) + " ms");
    }
  }
  text.shutdown();
}

}  // namespace ov::shell
