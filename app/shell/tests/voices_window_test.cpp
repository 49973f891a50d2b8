// The Voices view in the real window: a voice added from a file and one recorded from the
// microphone (a GStreamer test source) become made, the book view offers them beside the
// voice pack and narrates a line with one, and a voice is renamed and deleted. The cloned-voice
// worker is a stand-in that bakes at once, or the real worker with tiny random-weight models.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/playback.h"
#include "audio/recorder.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "studio_ops.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The open panel answers with the next file of `files`.
struct FilePanels : Panels {
  std::vector<fs::path> files;
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>&, bool, Files done) override {
    std::vector<fs::path> answer;
    if (!files.empty()) {
      answer.push_back(files.front());
      files.erase(files.begin());
    }
    MainQueue::post([done, answer] { done(answer); });
  }
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string&, const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
};

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A spoken-like recording: a 180 Hz tone whose loudness swells and falls.
fs::path speech(const fs::path& p, double seconds) {
  const double rate = 44100;
  Samples s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) {
    const double time = double(i) / rate;
    s[i] = float(0.3 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * time)) *
                 std::sin(2 * std::numbers::pi * 180 * time));
  }
  fs::create_directories(p.parent_path());
  AudioIO::writeWAV(s, rate, p, 16);
  return p;
}

// The studio over a scratch library, with both cloned-voice model files installed in its
// engines folder (as the engine download leaves them) and one built-in voice.
class VoicesWindow {
 public:
  TempDir dir{"shell-voices"};
  FilePanels* panels = nullptr;
  std::unique_ptr<StudioApp> app;
  WebKitWebView* web = nullptr;

  // makeModels writes the two model files and gives whether it could.
  explicit VoicesWindow(const std::function<bool(const fs::path& t3, const fs::path& s3)>& makeModels) {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Playback::setSinkForTesting("fakesink sync=true");
    Recorder::setSourceForTesting("audiotestsrc is-live=true wave=sine freq=200 volume=0.3");
    Store::setTest(dir.path() / "store");
    Install::setPrefix(fs::path(OV_STAGE_DIR));
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    ::setenv("OV_TEST", "1", 1);
    const fs::path engines = dir.path() / "engines";
    fs::create_directories(engines);
    modelsMade = makeModels(engines / "voice-t3.gguf", engines / "voice-s3.gguf");
    if (!modelsMade) return;
    const fs::path resources = dir.path() / "resources";
    Json manifest{{"voice-t3", {{"group", "voice"}, {"file", "voice-t3.gguf"},
                                {"bytes", fs::file_size(engines / "voice-t3.gguf")}}},
                  {"voice-s3", {{"group", "voice"}, {"file", "voice-s3.gguf"},
                                {"bytes", fs::file_size(engines / "voice-s3.gguf")}}}};
    writeText(resources / "web" / "engines.json", manifest.dump());
    const fs::path narrator = resources / "voices" / "narrator";
    writeText(narrator / "voice.json",
              R"({"name":{"en":"Narrator","ar":"الراوي"},"lang":"en","gender":"male"})");
    AudioIO::writeWAV(Samples(24000, 0.1f), 24000, narrator / "sample.wav", 16);
    Store::setResources(resources);
    resetEnginesForTesting();
  }
  ~VoicesWindow() {
    app.reset();
    VoiceEngine::shared().cancel();
    VoiceEngine::shared().unconfigure();
    MainQueue::runFor(100ms);
    Recorder::setSourceForTesting("");
    Playback::setSinkForTesting("");
    Install::setPrefix(std::nullopt);
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    resetEnginesForTesting();
    Busy::setPlatformForTesting({});
  }

  bool modelsMade = false;

  bool start() {
    auto p = std::make_unique<FilePanels>();
    panels = p.get();
    app = startStudio(dir.path(), std::move(p));
    web = app ? app->webView() : nullptr;
    return app != nullptr;
  }
  bool check(const std::string& script, std::chrono::seconds limit = 120s) {
    return MainQueue::runUntil([&] { return runScript(web, script) == "true"; }, limit);
  }
  std::string text(const std::string& selector) {
    auto r = runScript(web, "return document.querySelector(" + Json(selector).dump() + ")?.textContent ?? '';");
    return r ? Json::parse(*r).get<std::string>() : "";
  }
  void click(const std::string& selector) {
    runScript(web, "document.querySelector(" + Json(selector).dump() + ").click(); return 1;");
  }
  void set(const std::string& testid, const std::string& value) {
    runScript(web, "const e = document.querySelector(" + Json("[data-testid=\"" + testid + "\"]").dump() +
                       "); e.value = " + Json(value).dump() + "; e.dispatchEvent(new Event('change')); return 1;");
  }
  // The id of the one own voice whose name starts with `name`, once the view lists it.
  std::string voiceId(const std::string& folderPrefix) {
    std::string id;
    MainQueue::runUntil(
        [&] {
          auto r = runScript(web, "return document.querySelector('[data-testid^=\"voice-state-u:" + folderPrefix +
                                      "-\"]')?.dataset.testid.slice(12) ?? '';");
          id = r ? Json::parse(*r).get<std::string>() : "";
          return !id.empty();
        },
        60s);
    return id;
  }
  std::string state(const std::string& id) { return text("[data-testid=\"voice-state-" + id + "\"]"); }
  void shot(const std::string& name) { shootWindow(web, name); }
};

// A request the stand-in worker read, under the request's own id (the studio sends each under
// an id of that sending: "<id>#<n>").
Json underOwnId(Json request) {
  if (request.contains("id") && request["id"].is_string()) {
    const std::string sent = request["id"];
    request["id"] = sent.substr(0, sent.rfind('#'));
  }
  return request;
}

// The requests the stand-in worker read, in order.
std::vector<Json> workerRequests(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto j = parseJson(line); j && j->contains("in")) out.push_back(underOwnId(*parseJson((*j)["in"].get<std::string>())));
  return out;
}

TEST(VoicesWindowTest, VoicesAreAddedFromAFileAndTheMicrophoneRenamedChosenForABookAndDeleted) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  VoicesWindow w([](const fs::path& t3, const fs::path& s3) {
    writeText(t3, "t3 stand-in");
    writeText(s3, "s3 stand-in");
    return true;
  });
  // The stand-in takes a while to start, so a new voice is seen being made.
  const fs::path log = w.dir.path() / "worker.log";
  writeText(w.dir.path() / "worker.json",
            Json{{"log", log.string()}, {"bakeWrites", true}, {"readyDelayMs", 2500}}.dump());
  ::setenv("OV_FAKE_CONFIG", (w.dir.path() / "worker.json").c_str(), 1);
  ::setenv("OV_VOICE_BIN", OV_FAKE_WORKER, 1);
  ASSERT_TRUE(w.start()) << "the page never sent ready";

  w.click("[data-testid=tab-voices]");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=voices-view]').hidden && "
                      "!!document.querySelector('[data-testid=\"voice-b:narrator\"]');"));
  EXPECT_NE(w.text("[data-testid=\"voice-b:narrator\"]").find("Narrator"), std::string::npos);
  EXPECT_NE(w.text("[data-testid=\"voice-b:narrator\"]").find("English"), std::string::npos);
  w.click("[data-testid=\"voice-play-b:narrator\"]");
  ASSERT_TRUE(MainQueue::runUntil([] { return Playback::shared().state()["playing"] == true; }, 30s));
  Playback::shared().stop();

  // From a file: made through the bake job, once the speaker's agreement is ticked.
  w.click("[data-testid=voice-consent]");
  w.panels->files = {speech(w.dir.path() / "in" / "mira.wav", 7.5)};
  w.set("voice-name", "Mira");
  w.set("voice-gender", "female");
  w.set("voice-lang", "ar");
  w.click("[data-testid=voice-add-file]");
  const std::string mira = w.voiceId("mira");
  ASSERT_FALSE(mira.empty()) << w.text("[data-testid=voice-status]");
  EXPECT_EQ(w.state(mira), "Being made…");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=\"voice-state-" + mira +
                      "\"]').textContent === 'Ready to narrate';"));
  const fs::path miraDir = *Store::voiceDir(mira);
  EXPECT_TRUE(fs::exists(miraDir / "speaker_emb.npy"));
  EXPECT_NE(w.text("[data-testid=\"voice-" + mira + "\"]").find("Arabic · Female"), std::string::npos)
      << w.text("[data-testid=\"voice-" + mira + "\"]");
  ASSERT_FALSE(workerRequests(log).empty());
  EXPECT_EQ(workerRequests(log)[0], (Json{{"cmd", "bake"}, {"id", "bake-" + mira},
                                          {"audio", (miraDir / "sample.wav").string()}, {"dir", miraDir.string()}}));

  // From the microphone, with the meter moving while it records: another speaker, whose
  // agreement is ticked anew.
  EXPECT_TRUE(w.check("return !document.querySelector('[data-testid=voice-consent]').checked;", 5s));
  w.click("[data-testid=voice-consent]");
  w.set("voice-name", "Sami");
  w.set("voice-gender", "male");
  w.set("voice-lang", "en");
  w.click("[data-testid=voice-record]");
  ASSERT_TRUE(w.check("return Number(document.querySelector('[data-testid=voice-meter]').value) > 0.3;", 30s));
  ASSERT_TRUE(w.check("return Number(document.querySelector('[data-testid=voice-meter-time]').dataset.seconds) >= 2;",
                      30s));
  w.shot("voices-recording.png");
  ASSERT_TRUE(w.check("return Number(document.querySelector('[data-testid=voice-meter-time]').dataset.seconds) >= 6.8;",
                      60s));
  w.click("[data-testid=voice-record-stop]");
  const std::string sami = w.voiceId("sami");
  ASSERT_FALSE(sami.empty()) << w.text("[data-testid=voice-status]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=\"voice-state-" + sami +
                      "\"]').textContent === 'Ready to narrate';"));
  EXPECT_EQ(Json::parse(readFile(*Store::voiceDir(sami) / "voice.json"))["source"], "recording");
  EXPECT_TRUE(w.check("return getComputedStyle(document.querySelector('[data-testid=voice-meter-box]')).display === 'none';"));

  // Rename.
  w.click("[data-testid=\"voice-rename-" + mira + "\"]");
  w.set("voice-rename-name-" + mira, "Mira Stone");
  w.click("[data-testid=\"voice-rename-save-" + mira + "\"]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=\"voice-name-" + mira +
                      "\"]')?.textContent === 'Mira Stone';"));
  const Json meta = Json::parse(readFile(miraDir / "voice.json"));
  EXPECT_EQ(meta["name"], (Json{{"en", "Mira Stone"}, {"ar", "Mira Stone"}}));
  EXPECT_EQ(meta["gender"], "female");
  EXPECT_EQ(meta["lang"], "ar");
  w.shot("voices.png");
  w.click("[data-testid=lang-toggle]");
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl' && document.querySelector('[data-testid=\"voice-state-" +
                      mira + "\"]').textContent === 'جاهز للسرد';"));
  w.shot("voices-ar.png");
  w.click("[data-testid=lang-toggle]");
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'ltr';"));

  // The book view offers both beside the pack's voices; a line is narrated with the chosen one.
  const fs::path manuscript = w.dir.path() / "docs" / "The Lantern.md";
  writeText(manuscript, "# The Lantern\n\nThe night was long and quiet.\n");
  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(w.web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden && "
                      "document.querySelectorAll('[data-testid=book-voice-cloned] option').length === 2;"));
  EXPECT_EQ(runScript(w.web, "return [...document.querySelectorAll('[data-testid=book-voice-cloned] option')]"
                             ".map(o => o.textContent).sort().join('|');"),
            "\"Mira Stone|Sami\"");
  w.set("book-voice", mira);
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  ASSERT_TRUE(MainQueue::runUntil([&] { return Store::loadBook(bookId)->find("\"voice\":\"" + mira) != std::string::npos; },
                                  30s));
  w.click("[data-testid=narrate-c1l1]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]').dataset.status === 'done';"));
  const Json synth = workerRequests(log).back();
  EXPECT_EQ(synth["cmd"], "synth");
  EXPECT_EQ(synth["voice"], miraDir.string());
  // The take is written beside its place in the book's audio folder as the studio holds it open,
  // under a name of the request's own, and moved to its place once answered.
  const fs::path out = synth["out"].get<std::string>();
  EXPECT_EQ(out.filename().string().rfind(".c1l1.wav.tmp-", 0), 0u) << out;
  std::error_code same;
  EXPECT_TRUE(fs::equivalent(out.parent_path(), Store::bookDir(bookId, false) / "audio", same)) << out;
  EXPECT_TRUE(fs::is_regular_file(Store::bookDir(bookId, false) / "audio" / "c1l1.wav"));
  EXPECT_FALSE(fs::exists(out)) << out;
  // The choice is kept with the book and shown again.
  w.click("[data-testid=book-back]");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=\"book-" + bookId + "\"]');"));
  w.click("[data-testid=\"book-" + bookId + "\"]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=book-voice]').value === " + Json(mira).dump() + ";"));

  // Delete.
  w.click("[data-testid=book-back]");
  w.click("[data-testid=tab-voices]");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=\"voice-delete-" + sami + "\"]');"));
  w.click("[data-testid=\"voice-delete-" + sami + "\"]");
  w.click("[data-testid=\"voice-delete-yes-" + sami + "\"]");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=\"voice-" + sami + "\"]');"));
  EXPECT_FALSE(fs::exists(*Store::voiceDir(sami)));
  EXPECT_EQ(w.text("[data-testid=voice-status]"), "The voice was moved to the Trash.");

  // The book's voice deleted: the book goes back to the pack voice it shows.
  w.click("[data-testid=\"voice-delete-" + mira + "\"]");
  w.click("[data-testid=\"voice-delete-yes-" + mira + "\"]");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=\"voice-" + mira + "\"]');"));
  w.click("[data-testid=tab-library]");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=\"book-" + bookId + "\"]');"));
  w.click("[data-testid=\"book-" + bookId + "\"]");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden && "
                      "!document.querySelector('[data-testid=book-voice-cloned]') && "
                      "document.querySelector('[data-testid=book-voice]').value === 'fast::en:0';"));
  ::unsetenv("OV_VOICE_BIN");
  ::unsetenv("OV_FAKE_CONFIG");
}

// The whole way with the real cloned-voice worker built from tiny random-weight models: a
// voice added from a file is baked by the worker, narrates a line, and is renamed and deleted.
TEST(VoicesWindowTest, AVoiceBakedByTheRealWorkerNarratesALine) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  VoicesWindow w([](const fs::path& t3, const fs::path& s3) {
    const std::string tool = OV_TINY_VOICE_TOOL;
    return std::system((tool + " --file t3_serve --out '" + t3.string() + "' --seed 3").c_str()) == 0 &&
           std::system((tool + " --file s3gen --out '" + s3.string() + "' --seed 4").c_str()) == 0;
  });
  ASSERT_TRUE(w.modelsMade);
  ::unsetenv("OV_VOICE_BIN");
  ASSERT_TRUE(w.start()) << "the page never sent ready";

  w.click("[data-testid=tab-voices]");
  w.click("[data-testid=voice-consent]");
  w.panels->files = {speech(w.dir.path() / "in" / "mira.wav", 7.5)};
  w.set("voice-name", "Mira");
  w.click("[data-testid=voice-add-file]");
  const std::string mira = w.voiceId("mira");
  ASSERT_FALSE(mira.empty()) << w.text("[data-testid=voice-status]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=\"voice-state-" + mira +
                      "\"]').textContent === 'Ready to narrate';", 300s))
      << w.state(mira);
  const fs::path miraDir = *Store::voiceDir(mira);
  for (const char* array : {"speaker_emb.npy", "cond_prompt_speech_tokens.npy", "embedding.npy", "prompt_token.npy",
                            "prompt_feat.npy"})
    EXPECT_TRUE(fs::exists(miraDir / array)) << array;

  const fs::path manuscript = w.dir.path() / "docs" / "The Lantern.md";
  writeText(manuscript, "# The Lantern\n\nHello there, how are you?\n");
  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(w.web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(w.check("return document.querySelectorAll('[data-testid=book-voice-cloned] option').length === 1;"));
  w.set("book-voice", mira);
  w.click("[data-testid=narrate-c1l1]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l1]').dataset.status === 'done';", 300s))
      << w.text("[data-testid=book-lines]");
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  const Samples take = AudioIO::read(Store::bookDir(bookId, false) / "audio" / "c1l1.wav", 24000);
  EXPECT_GT(take.size(), 0u);

  w.click("[data-testid=book-back]");
  w.click("[data-testid=tab-voices]");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=\"voice-rename-" + mira + "\"]');"));
  w.click("[data-testid=\"voice-rename-" + mira + "\"]");
  w.set("voice-rename-name-" + mira, "Mira Stone");
  w.click("[data-testid=\"voice-rename-save-" + mira + "\"]");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=\"voice-name-" + mira +
                      "\"]')?.textContent === 'Mira Stone';"));
  w.click("[data-testid=\"voice-delete-" + mira + "\"]");
  w.click("[data-testid=\"voice-delete-yes-" + mira + "\"]");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=\"voice-" + mira + "\"]');"));
  EXPECT_FALSE(fs::exists(miraDir));
}

}  // namespace
}  // namespace ov::shell
