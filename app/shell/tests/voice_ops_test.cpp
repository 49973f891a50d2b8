// Making user voices through the dispatcher: adding from a file and from the microphone (a
// GStreamer test source), rename, delete, and the bake catch-up with its attempts file, with
// a scratch library and a stand-in cloned-voice worker that logs what it is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <numbers>
#include <set>

#include "audio/audio_io.h"
#include "audio/recorder.h"
#include "engines/voice_engine.h"
#include "library/store.h"
#include "ops_fixture.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "take_folders.h"
#include "voice_making.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A request the stand-in worker read, under the request's own id (the studio sends each under
// an id of that sending: "<id>#<n>").
Json underOwnId(Json request) {
  if (request.contains("id") && request["id"].is_string()) {
    const std::string sent = request["id"];
    request["id"] = sent.substr(0, sent.rfind('#'));
  }
  return request;
}

using test::writeText;

class VoiceOpsTest : public test::OpsFixture {
 protected:
  void SetUp() override {
    OpsFixture::SetUp();
    voices::resetForTesting();
    ::setenv("OV_VOICE_BIN", OV_FAKE_WORKER, 1);
    fakeWorker(Json::object());
    // The clients live as long as the program: an earlier test's engine (a watch of its engines
    // folder may have configured it again as it ended) and how its requests ended are not this
    // one's.
    VoiceEngine::shared().unconfigure();
    for (VoiceEngine* engine : {&VoiceEngine::shared(), &VoiceEngine::fast()}) {
      std::set<std::string> ids;
      for (const Json& answer : engine->recentAnswers()) ids.insert(requestId(answer));
      engine->forgetAnswers(ids);
    }
  }
  void TearDown() override {
    VoiceEngine::shared().cancel();
    VoiceEngine::shared().unconfigure();
    MainQueue::runFor(100ms);  // the stand-in's end reaches the client
    ::unsetenv("OV_VOICE_BIN");
    ::unsetenv("OV_FAKE_CONFIG");
    Recorder::setSourceForTesting("");
    voices::resetForTesting();
    OpsFixture::TearDown();
  }

  // The stand-in worker's behaviour; its bakes leave "speaker_emb.npy" behind.
  void fakeWorker(Json config) {
    config["log"] = (dir.path() / "worker.log").string();
    config["bakeWrites"] = true;
    atomicWrite(dir.path() / "worker.json", config.dump());
    ::setenv("OV_FAKE_CONFIG", (dir.path() / "worker.json").c_str(), 1);
  }
  // The requests the worker read, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir.path() / "worker.log");
    for (std::string line; std::getline(in, line);)
      if (auto j = parseJson(line); j && j->contains("in")) out.push_back(underOwnId(*parseJson((*j)["in"].get<std::string>())));
    return out;
  }
  std::vector<std::string> requestIds() const {
    std::vector<std::string> ids;
    for (const Json& r : requests()) ids.push_back(jsonString(r, "id"));
    return ids;
  }

  // Both cloned-voice model files in place, as the engine manager reports them arriving.
  void installClonedVoiceEngine() {
    const fs::path models = dir.path() / "engines";
    writeText(models / "voice-t3.gguf", "t3 model");
    writeText(models / "voice-s3.gguf", "s3 model file");
    const fs::path resources = dir.path() / "resources";
    writeText(resources / "web" / "engines.json",
              Json{{"voice-t3", {{"group", "voice"}, {"file", "voice-t3.gguf"}, {"bytes", 8}}},
                   {"voice-s3", {{"group", "voice"}, {"file", "voice-s3.gguf"}, {"bytes", 13}}}}
                  .dump());
    Store::setResources(resources);
    resetEnginesForTesting();
    engines().onEvent(Json{{"event", "engine"}, {"state", "fileDone"}, {"which", "voice-s3"}});
    ASSERT_TRUE(VoiceEngine::shared().configured());
  }

  // A 220 Hz tone over the whole file (silence when amplitude is 0).
  fs::path recording(const std::string& name, double seconds, float amplitude = 0.4f, double rate = 44100) {
    Samples s(static_cast<size_t>(std::lround(seconds * rate)));
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = amplitude * float(std::sin(2 * std::numbers::pi * 220 * double(i) / rate));
    const fs::path p = dir.path() / "in" / name;
    fs::create_directories(p.parent_path());
    AudioIO::writeWAV(s, rate, p, 16);
    return p;
  }

  std::vector<fs::path> voiceFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Store::myVoices())) out.push_back(e.path());
    return out;
  }

  // A user voice waiting for its profile.
  fs::path unmadeVoice(const std::string& folder, std::optional<std::string> tries = std::nullopt) {
    const fs::path d = Store::myVoices() / folder;
    fs::create_directories(d);
    AudioIO::writeWAV(Samples(24000 * 6, 0.1f), 24000, d / "sample.wav", 16);
    writeText(d / "voice.json", R"({"name":{"en":"V","ar":"V"}})");
    if (tries) writeText(d / voices::kTriesFile, *tries);
    return d;
  }

  // The speaker's agreement is given unless the arguments say otherwise.
  Json addFile(const fs::path& file, Json args) {
    if (!args.contains("consent")) args["consent"] = true;
    panels.answers = {{file}};
    return ask("voiceAddFile", args);
  }

  static Json readJson(const fs::path& p) { return *parseJson(readFile(p)); }
};

TEST_F(VoiceOpsTest, AddingFromAFileKeepsOnlyALongEnoughReadableRecording) {
  const fs::path notAudio = dir.path() / "in" / "notes.wav";
  writeText(notAudio, "this is not a recording");
  struct Case {
    const char* what;
    fs::path file;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"four seconds", recording("four.wav", 4.0), {{"ok", false}, {"reason", "short"}, {"seconds", 4.0}}},
      {"silent", recording("silent.wav", 8.0, 0.0f), {{"ok", false}, {"reason", "unreadable"}, {"seconds", 0.0}}},
      {"quiet as silence", recording("quiet.wav", 8.0, 0.0025f), {{"ok", false}, {"reason", "unreadable"}, {"seconds", 0.0}}},
      {"not audio", notAudio, {{"ok", false}, {"reason", "unreadable"}, {"seconds", 0.0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addFile(c.file, {{"name", "Anna"}}), c.reply) << c.what;
    EXPECT_TRUE(voiceFolders().empty()) << c.what;
  }
  EXPECT_EQ(panels.asked.front(), "open:Choose a voice recording");
  EXPECT_EQ(ask("voiceAddFile", {{"name", "Anna"}, {"consent", true}}), (Json{{"ok", false}, {"cancelled", true}}));

  // Exactly six seconds of speech is enough; without the cloned-voice engine it waits.
  const double before = double(std::time(nullptr));
  Json six = addFile(recording("six.wav", 6.0), {{"name", "Anna Smith!"}, {"gender", "female"}, {"lang", "en"},
                                                 {"consent", true}, {"age", {{"years", 40}}}});
  ASSERT_EQ(six["ok"], true) << six.dump();
  EXPECT_DOUBLE_EQ(six["seconds"].get<double>(), 6.0);
  EXPECT_EQ(six["source"], "");
  EXPECT_EQ(six["baked"], false);
  const std::string id = six["id"].get<std::string>();
  ASSERT_EQ(id.rfind("u:annasmith-", 0), 0u) << id;
  const fs::path folder = *Store::voiceDir(id);
  Json meta = readJson(folder / "voice.json");
  EXPECT_GE(meta["created"].get<double>(), before);
  meta.erase("created");
  EXPECT_EQ(meta, (Json{{"name", {{"en", "Anna Smith!"}, {"ar", "Anna Smith!"}}},
                        {"gender", "female"},
                        {"age", {{"years", 40}}},
                        {"lang", "en"},
                        {"consent", true},
                        {"source", "file"},
                        {"seconds", 6.0}}));
  const Samples sample = AudioIO::read(folder / "sample.wav", 24000);
  EXPECT_EQ(sample.size(), 6u * 24000);
  // Not made yet: listed as waiting, not among the voices the book view offers.
  Json list = ask("voiceList");
  EXPECT_TRUE(list["voices"].empty());
  ASSERT_EQ(list["unmade"].size(), 1u);
  EXPECT_EQ(list["unmade"][0]["id"], id);
  EXPECT_EQ(list["unmade"][0]["state"], "waiting");

  // Without a name, with the whole recording kept under its own extension in lower case.
  Json unnamed = addFile(recording("talk.MP3", 10.0), {{"name", ""}, {"full", true}});
  ASSERT_EQ(unnamed["ok"], true) << unnamed.dump();
  const fs::path second = *Store::voiceDir(unnamed["id"].get<std::string>());
  EXPECT_EQ(second.filename().string().rfind("myvoice-", 0), 0u) << second;
  EXPECT_EQ(unnamed["source"], (second / "source.mp3").string());
  EXPECT_EQ(readFile(second / "source.mp3"), readFile(dir.path() / "in" / "talk.MP3"));
  meta = readJson(second / "voice.json");
  EXPECT_EQ(meta["name"], (Json{{"en", "My voice"}, {"ar", "My voice"}}));
  EXPECT_EQ(meta["age"], "adult");
  EXPECT_EQ(meta["source"], "file");
  EXPECT_EQ(meta["consent"], true);
  EXPECT_EQ(meta["gender"], "");
}

TEST_F(VoiceOpsTest, NoVoiceIsMadeWithoutTheSpeakersAgreement) {
  const fs::path ten = recording("ten.wav", 10.0);
  const Json refused = {{"ok", false}, {"reason", "consent"}, {"seconds", 0.0}};
  const std::vector<std::pair<const char*, Json>> cases = {
      {"missing", {{"name", "Anna"}}},
      {"false", {{"name", "Anna"}, {"consent", false}}},
      {"a text", {{"name", "Anna"}, {"consent", "true"}}},
      {"a number", {{"name", "Anna"}, {"consent", 1}}},
      {"null", {{"name", "Anna"}, {"consent", nullptr}}},
  };
  for (const auto& [what, args] : cases) {
    panels.asked.clear();
    panels.answers = {{ten}};
    EXPECT_EQ(ask("voiceAddFile", args), refused) << what;
    EXPECT_TRUE(panels.asked.empty()) << what << ": no panel is shown";
    EXPECT_TRUE(voiceFolders().empty()) << what;
    int replied = 0;
    voices::addVoice(ten, args, [&](const Json& r) {
      EXPECT_EQ(r, refused) << what;
      ++replied;
    });
    ASSERT_TRUE(MainQueue::runUntil([&] { return replied == 1; }, 5s)) << what;
    EXPECT_TRUE(voiceFolders().empty()) << what;
  }

  // Stopping a recording without consent keeps it going; with consent it becomes the voice.
  Recorder::setSourceForTesting("audiotestsrc is-live=true wave=sine freq=220 volume=0.4");
  ASSERT_EQ(ask("voiceRecordStart"), (Json{{"ok", true}}));
  const fs::path file = *Recorder::shared().url();
  ASSERT_TRUE(MainQueue::runUntil([&] { return ask("voiceRecordLevel").value("seconds", 0.0) >= 6.6; }, 60s));
  EXPECT_EQ(ask("voiceRecordStop", {{"name", "Mic"}, {"consent", false}}), refused);
  EXPECT_EQ(ask("voiceRecordLevel")["recording"], true);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(voiceFolders().empty());
  Json made = ask("voiceRecordStop", {{"name", "Mic"}, {"consent", true}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(readJson(*Store::voiceDir(made["id"].get<std::string>()) / "voice.json")["consent"], true);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(VoiceOpsTest, AVoiceWhoseMetadataCannotBeWrittenLeavesNoFolder) {
  voices::failMetaWritesForTesting(true);
  Json reply = addFile(recording("ten.wav", 10.0), {{"name", "Anna"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "write");
  EXPECT_TRUE(voiceFolders().empty());
}

TEST_F(VoiceOpsTest, RenameRewritesNameAndGenderAndKeepsTheRest) {
  const fs::path anna = Store::myVoices() / "anna-1";
  writeText(anna / "voice.json", R"({"name":{"en":"Anna","ar":"Anna"},"gender":"female","lang":"en","seconds":7.5})");
  EXPECT_EQ(ask("voiceRename", {{"id", "u:anna-1"}, {"name", "Anna B"}, {"gender", "male"}}), (Json{{"ok", true}}));
  EXPECT_EQ(readJson(anna / "voice.json"),
            (Json{{"name", {{"en", "Anna B"}, {"ar", "Anna B"}}}, {"gender", "male"}, {"lang", "en"}, {"seconds", 7.5}}));
  // A gender that is not a text is refused unread: the stored voice stays as it was.
  EXPECT_EQ(ask("voiceRename", {{"id", "u:anna-1"}, {"name", "Ann"}, {"gender", 3}})["reason"], "badArgs");
  EXPECT_EQ(readJson(anna / "voice.json")["name"]["en"], "Anna B");
  EXPECT_EQ(readJson(anna / "voice.json")["gender"], "male");

  // A voice without metadata gets a file of its new name only.
  fs::create_directories(Store::myVoices() / "bare-1");
  EXPECT_EQ(ask("voiceRename", {{"id", "u:bare-1"}, {"name", "Bare"}}), (Json{{"ok", true}}));
  EXPECT_EQ(readJson(Store::myVoices() / "bare-1" / "voice.json"), (Json{{"name", {{"en", "Bare"}, {"ar", "Bare"}}}}));

  // A write that fails is not reported as done, and the old file stays whole.
  fs::create_directories(Store::myVoices() / "stuck-1" / "voice.json" / "in-the-way");
  EXPECT_EQ(ask("voiceRename", {{"id", "u:stuck-1"}, {"name", "Stuck"}}), (Json{{"ok", false}, {"damaged", "notAFile"}}));
  EXPECT_EQ(ask("voiceRename", {{"id", "u:gone-1"}, {"name", "Gone"}}), (Json{{"ok", false}}));

  for (const char* id : {"b:narrator", "anna-1", "u:", "u:..", "u:a/b", ""})
    EXPECT_EQ(ask("voiceRename", {{"id", id}, {"name", "X"}}), (Json{{"ok", false}})) << id;
}

// A voice folder linked out of the library is listed as damaged and never written; a
// description that cannot be read is kept for the person to mend, not replaced by a name.
TEST_F(VoiceOpsTest, LinkedOrDamagedVoicesAreNeverWritten) {
  const fs::path outside = dir.path() / "outside";
  const std::string meta = R"({"name":{"en":"Elsewhere"}})";
  writeText(outside / "voice.json", meta);
  writeText(outside / "speaker_emb.npy", "profile");
  writeText(outside / "sample.wav", "sample");
  fs::create_symlink(outside, Store::myVoices() / "linked-1");
  const fs::path torn = Store::myVoices() / "torn-1";
  writeText(torn / "voice.json", R"({"name":{"en":"To)");
  writeText(torn / "speaker_emb.npy", "profile");

  const Json list = ask("voiceList");
  EXPECT_EQ(list["damaged"], Json::array({Json{{"id", "u:linked-1"},
                                               {"dir", (Store::myVoices() / "linked-1").string()},
                                               {"damaged", "link"}}}));
  std::vector<std::string> usable;
  for (const Json& v : list["voices"]) usable.push_back(v["id"]);
  for (const Json& v : list["unmade"]) usable.push_back(v["id"]);
  EXPECT_EQ(std::count(usable.begin(), usable.end(), "u:linked-1"), 0);
  EXPECT_EQ(std::count(usable.begin(), usable.end(), "u:torn-1"), 1);

  EXPECT_EQ(ask("voiceRename", {{"id", "u:linked-1"}, {"name", "Mine"}}), (Json{{"ok", false}, {"damaged", "link"}}));
  EXPECT_EQ(readFile(outside / "voice.json"), meta);
  EXPECT_EQ(ask("voiceRename", {{"id", "u:torn-1"}, {"name", "Mine"}}), (Json{{"ok", false}, {"damaged", "notJson"}}));
  EXPECT_EQ(readFile(torn / "voice.json"), R"({"name":{"en":"To)");
}

TEST_F(VoiceOpsTest, DeleteCancelsTheVoicesQueuedBakeAndMovesItToTheTrash) {
  fakeWorker({{"hang", {"bake-u:first-1"}}});
  unmadeVoice("first-1");
  const fs::path second = unmadeVoice("second-1");
  installClonedVoiceEngine();
  ask("ready");
  neighbours::catchUpVoices();
  VoiceEngine& studio = VoiceEngine::shared();
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "bake-u:first-1" && e["state"] == "start"; }));
  ASSERT_TRUE(studio.has("bake-u:second-1"));
  EXPECT_EQ(ask("voiceList")["unmade"][1]["state"], "baking");

  EXPECT_EQ(ask("voiceDelete", {{"id", "u:second-1"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(studio.has("bake-u:second-1"));
  EXPECT_TRUE(studio.has("bake-u:first-1"));  // another voice's bake goes on
  EXPECT_FALSE(fs::exists(second));

  // Built-in voices and ids that name no user voice are left alone.
  const fs::path narrator = dir.path() / "resources" / "voices" / "narrator";
  writeText(narrator / "voice.json", "{}");
  for (const char* id : {"b:narrator", "narrator", "u:", "u:../x"})
    EXPECT_EQ(ask("voiceDelete", {{"id", id}}), (Json{{"ok", false}})) << id;
  EXPECT_TRUE(fs::exists(narrator / "voice.json"));
}

TEST_F(VoiceOpsTest, CatchUpBakesEachUnmadeVoiceOncePerRunAndAtMostTwice) {
  unmadeVoice("a-1");
  unmadeVoice("b-1", "2");
  unmadeVoice("c-1", " 1\n");
  unmadeVoice("d-1", "abc");
  unmadeVoice("e-1", "-3");
  unmadeVoice("f-1", "+1");
  const fs::path made = unmadeVoice("g-1");
  writeText(made / "speaker_emb.npy", "made");
  writeText(Store::myVoices() / "h-1" / "sample.wav", "no metadata");
  const fs::path root = Store::myVoices();

  // Nothing happens without the engine, even once the page is ready.
  ask("ready");
  neighbours::catchUpVoices();
  EXPECT_FALSE(fs::exists(root / "a-1" / voices::kTriesFile));
  EXPECT_EQ(readFile(root / "c-1" / voices::kTriesFile), " 1\n");

  // The engine arriving starts the catch-up; each attempt is counted before the job is queued.
  installClonedVoiceEngine();
  const std::vector<std::pair<const char*, const char*>> counted = {
      {"a-1", "1"}, {"b-1", "2"}, {"c-1", "2"}, {"d-1", "1"}, {"e-1", "1"}, {"f-1", "2"}};
  for (const auto& [folder, tries] : counted) EXPECT_EQ(readFile(root / folder / voices::kTriesFile), tries) << folder;
  ASSERT_TRUE(MainQueue::runUntil([] { return VoiceEngine::shared().pending() == 0; }, 60s));
  EXPECT_EQ(requestIds(), (std::vector<std::string>{"bake-u:a-1", "bake-u:c-1", "bake-u:d-1", "bake-u:e-1",
                                                    "bake-u:f-1"}));
  EXPECT_EQ(requests()[0], (Json{{"cmd", "bake"},
                                 {"id", "bake-u:a-1"},
                                 {"audio", (root / "a-1" / "sample.wav").string()},
                                 {"dir", (root / "a-1").string()}}));
  // A made voice drops its counter; the given-up one keeps it.
  for (const char* folder : {"a-1", "c-1", "d-1", "e-1", "f-1"}) {
    EXPECT_TRUE(fs::exists(root / folder / "speaker_emb.npy")) << folder;
    EXPECT_FALSE(fs::exists(root / folder / voices::kTriesFile)) << folder;
  }
  EXPECT_EQ(readFile(root / "b-1" / voices::kTriesFile), "2");

  // Later engine events and "ready" again queue nothing more in this run.
  fs::remove(root / "a-1" / "speaker_emb.npy");
  engines().onEvent(Json{{"event", "engine"}, {"state", "done"}});
  neighbours::catchUpVoices();
  MainQueue::runFor(200ms);
  EXPECT_EQ(requests().size(), 5u);
  Json list = ask("voiceList");
  EXPECT_EQ(list["voices"].size(), 5u);
  ASSERT_EQ(list["unmade"].size(), 2u);
  EXPECT_EQ(list["unmade"][0]["id"], "u:a-1");
  EXPECT_EQ(list["unmade"][0]["state"], "waiting");
  EXPECT_EQ(list["unmade"][1]["id"], "u:b-1");
  EXPECT_EQ(list["unmade"][1]["state"], "failed");
}

TEST_F(VoiceOpsTest, TheClonedVoiceClientsEventsMoveTheAttemptsCounter) {
  const fs::path anna = unmadeVoice("anna-1", "1");
  struct Case {
    const char* what;
    Json event;
    std::optional<std::string> tries;  // none: the file is gone
  };
  const Json error = {{"event", "voice"}, {"id", "bake-u:anna-1"}, {"state", "error"}};
  const auto with = [](Json e, const char* key, Json value) {
    e[key] = std::move(value);
    return e;
  };
  const std::vector<Case> cases = {
      {"stopped by a shutdown", with(error, "stopped", true), "1"},
      {"start", {{"event", "voice"}, {"id", "bake-u:anna-1"}, {"state", "start"}}, "1"},
      {"someone else's job", with(error, "id", "u:anna-1"), "1"},
      {"engine life", {{"event", "voiceEngine"}, {"id", "bake-u:anna-1"}, {"state", "error"}}, "1"},
      {"failed bake", error, "2"},
      {"done", {{"event", "voice"}, {"id", "bake-u:anna-1"}, {"state", "done"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    events.clear();
    VoiceEngine::shared().onEvent(c.event);
    ASSERT_EQ(events.size(), 1u) << c.what;  // and the page gets it unchanged
    EXPECT_EQ(events[0], c.event) << c.what;
    if (c.tries)
      EXPECT_EQ(readFile(anna / voices::kTriesFile), *c.tries) << c.what;
    else
      EXPECT_FALSE(fs::exists(anna / voices::kTriesFile)) << c.what;
  }
  // A failed bake of a voice that was made meanwhile leaves no counter.
  writeText(anna / "speaker_emb.npy", "made");
  VoiceEngine::shared().onEvent(error);
  EXPECT_FALSE(fs::exists(anna / voices::kTriesFile));
}

TEST_F(VoiceOpsTest, ANewVoiceIsBakedBeforeWaitingNarrationAndAFailedBakeIsGivenUp) {
  // The worker refuses to bake any voice named Ruth made within the next minute.
  Json refused = Json::array();
  const long long now = static_cast<long long>(std::time(nullptr));
  for (long long t = now; t < now + 60; ++t) refused.push_back("bake-u:ruth-" + std::to_string(t % 1000000));
  fakeWorker({{"delayMs", {{"s1", 3000}}}, {"fail", refused}});
  installClonedVoiceEngine();
  VoiceEngine::shared().enqueue({Json{{"cmd", "synth"}, {"id", "s1"}}, Json{{"cmd", "synth"}, {"id", "s2"}}});
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "s1" && e["state"] == "start"; }));
  Json added = addFile(recording("mira.wav", 7.0), {{"name", "Mira"}});
  ASSERT_EQ(added["baked"], true) << added.dump();
  const std::string id = added["id"].get<std::string>();
  ASSERT_TRUE(MainQueue::runUntil([] { return VoiceEngine::shared().pending() == 0; }, 60s));
  EXPECT_EQ(requestIds(), (std::vector<std::string>{"s1", "bake-" + id, "s2"}));
  Json list = ask("voiceList");
  ASSERT_EQ(list["voices"].size(), 1u);
  EXPECT_EQ(list["voices"][0]["id"], id);
  EXPECT_EQ(list["voices"][0]["sample"], (*Store::voiceDir(id) / "sample.wav").string());

  // A bake the worker refuses gives the voice up at once: the catch-up leaves it alone.
  Json ruth = addFile(recording("ruth.wav", 7.0), {{"name", "Ruth"}});
  ASSERT_EQ(ruth["baked"], true);
  const std::string ruthId = ruth["id"].get<std::string>();
  const Json* end = waitEvent("voice", [&](const Json& e) { return e["id"] == "bake-" + ruthId && e["state"] != "start"; });
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["state"], "error");
  EXPECT_EQ(readFile(*Store::voiceDir(ruthId) / voices::kTriesFile), "2");
  EXPECT_EQ(ask("voiceList")["unmade"][0]["state"], "failed");
  ask("ready");
  neighbours::catchUpVoices();
  EXPECT_EQ(VoiceEngine::shared().pending(), 0);
}

TEST_F(VoiceOpsTest, RecordingFromTheTestSourceShowsItsLevelAndBecomesAVoice) {
  Recorder::setSourceForTesting("audiotestsrc is-live=true wave=sine freq=220 volume=0.4");
  EXPECT_EQ(ask("voiceRecordLevel"), (Json{{"recording", false}}));

  // Discarded: the file goes and no voice is made.
  ASSERT_EQ(ask("voiceRecordStart"), (Json{{"ok", true}}));
  const fs::path first = *Recorder::shared().url();
  MainQueue::runFor(300ms);
  EXPECT_EQ(ask("voiceRecordStop", {{"discard", true}, {"name", "Gone"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(voiceFolders().empty());

  // Too short: refused, and the file goes all the same.
  ASSERT_EQ(ask("voiceRecordStart"), (Json{{"ok", true}}));
  const fs::path second = *Recorder::shared().url();
  MainQueue::runFor(1000ms);
  // A discard that is no flag is refused unread: the recording goes on.
  EXPECT_EQ(ask("voiceRecordStop", {{"name", "Short"}, {"discard", 1}, {"consent", true}})["reason"], "badArgs");
  EXPECT_TRUE(fs::exists(second));
  Json shortReply = ask("voiceRecordStop", {{"name", "Short"}, {"consent", true}});
  EXPECT_EQ(shortReply["reason"], "short") << shortReply.dump();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(voiceFolders().empty());

  // Long enough: the meter moves while it records, and the voice says where it came from.
  ASSERT_EQ(ask("voiceRecordStart"), (Json{{"ok", true}}));
  const fs::path third = *Recorder::shared().url();
  std::vector<Json> levels;
  ASSERT_TRUE(MainQueue::runUntil(
      [&] {
        levels.push_back(ask("voiceRecordLevel"));
        return levels.back().value("seconds", 0.0) >= 6.6;
      },
      60s));
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](const Json& l) { return l["recording"] == true; }));
  // A sine of amplitude 0.4 averages about -11 dB.
  EXPECT_NEAR(levels.back()["db"].get<double>(), 20 * std::log10(0.4 / std::sqrt(2.0)), 1.5);
  EXPECT_GT(levels.back()["seconds"].get<double>(), levels.front()["seconds"].get<double>());
  Json made = ask("voiceRecordStop", {{"name", "Mic"}, {"source", "file"}, {"lang", "ar"}, {"consent", true}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_GE(made["seconds"].get<double>(), 6.0);
  EXPECT_FALSE(fs::exists(third));
  const Json meta = readJson(*Store::voiceDir(made["id"].get<std::string>()) / "voice.json");
  EXPECT_EQ(meta["source"], "recording");
  EXPECT_EQ(meta["lang"], "ar");
}

// Takes reach the worker through the book's "audio" folder held open
// (/proc/<studio>/fd/<n>/<take>); whatever the worker sends back naming that path reaches the
// page as the folder's own path, error texts included.
TEST_F(VoiceOpsTest, WorkerTextsNamingAHeldFolderShowTheRealFolder) {
  fakeWorker(Json{{"failNamingOut", {"e1"}}, {"diskFull", {"d1"}}});
  installClonedVoiceEngine();
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1"})"}})["ok"], true);
  const std::string audio = (Store::books() / "b1" / "audio").string();
  Json jobs = Json::array();
  for (const char* id : {"e1", "d1"}) jobs.push_back({{"id", id}, {"book", "b1"}, {"file", std::string(id) + ".wav"}});
  ASSERT_EQ(ask("synth", {{"jobs", jobs}})["queued"], 2);
  const Json* failed = waitEvent("voice", [](const Json& e) { return e["id"] == "e1" && e["state"] == "error"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "cannot write " + audio + "/e1.wav");
  EXPECT_EQ((*failed)["out"], audio + "/e1.wav");
  const Json* full = waitEvent("diskFull", [](const Json&) { return true; });
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["folder"], audio);
  ask("synthResume");
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "d1" && e["state"] == "done"; }));
  for (const Json& e : events) EXPECT_EQ(e.dump().find("/proc/"), std::string::npos) << e.dump();
  // The worker itself was given the held path.
  for (const Json& r : requests()) EXPECT_EQ(jsonString(r, "out").rfind("/proc/", 0), 0u) << r.dump();
}

// What a page loaded again asks before "ready": the lines still queued or in the worker, in the
// order they are spoken; the last answer of each line answered lately, with the words it said
// (a failure with its reason, naming the book's folder), unless the line was asked for again;
// and whether narration is paused.
TEST_F(VoiceOpsTest, APageLoadedAgainLearnsWhichRequestsTheStudioHolds) {
  fakeWorker(Json{{"failNamingOut", {"b1/c1l2"}}});
  installClonedVoiceEngine();
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1"})"}})["ok"], true);
  auto jobs = [](const std::vector<std::pair<std::string, std::string>>& lines) {
    Json list = Json::array();
    for (const auto& [line, text] : lines)
      list.push_back({{"id", "b1/" + line}, {"book", "b1"}, {"file", line + ".wav"}, {"text", text}});
    return list;
  };
  auto answered = [&](const std::string& id, const char* state) {
    return waitEvent("voice", [&](const Json& e) { return e["id"] == id && e["state"] == state; }) != nullptr;
  };
  const Json first = ask("synthInFlight");
  EXPECT_EQ(first, (Json{{"ok", true}, {"ids", Json::array()}, {"answers", Json::array()}, {"paused", false}}));

  ASSERT_EQ(ask("synth", {{"jobs", jobs({{"c1l1", "One."}, {"c1l2", "Two."}})}})["queued"], 2);
  ASSERT_TRUE(answered("b1/c1l1", "done"));
  ASSERT_TRUE(answered("b1/c1l2", "error"));
  ask("synthPause");
  ASSERT_EQ(ask("synth", {{"jobs", jobs({{"c1l3", "Three."}, {"c1l4", "Four."}, {"c1l1", "One, again."}})}})["queued"],
            3);
  const std::string audio = (Store::books() / "b1" / "audio").string();
  const Json failed{{"event", "voice"},
                    {"id", "b1/c1l2"},
                    {"state", "error"},
                    {"text", "Two."},
                    {"error", "cannot write " + audio + "/c1l2.wav"}};
  const Json paused = ask("synthInFlight");
  EXPECT_EQ(paused["ids"], (Json{"b1/c1l3", "b1/c1l4", "b1/c1l1"}));
  EXPECT_EQ(paused["answers"], Json::array({failed})) << "a line asked for again is in flight, not answered";
  EXPECT_EQ(paused["paused"], true);

  ask("synthResume");
  ASSERT_TRUE(MainQueue::runUntil([&] { return ask("synthInFlight")["ids"].empty(); }, 30s));
  auto done = [](const std::string& line, const std::string& text) {
    return Json{{"event", "voice"}, {"id", "b1/" + line}, {"state", "done"},
                {"text", text},     {"samples", 48000},   {"sr", 24000}};
  };
  const Json after = ask("synthInFlight");
  EXPECT_EQ(after["ids"], Json::array());
  EXPECT_EQ(after["answers"],
            (Json{failed, done("c1l3", "Three."), done("c1l4", "Four."), done("c1l1", "One, again.")}));
  EXPECT_EQ(after["paused"], false);
}

// The ends that are no worker's answer reach a page loaded again too, with their reason: a
// request the studio refused (no engine), and the lines of a worker stopped under them (its
// engine removed). A line asked for again forgets its refusal, and a cancel is told as no end.
TEST_F(VoiceOpsTest, APageLoadedAgainLearnsOfTheFailuresThatAreNoWorkersAnswer) {
  fakeWorker(Json{{"hang", {"b1/c1l1", "b1/c1l2"}}});
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1"})"}})["ok"], true);
  const Json one = {{"id", "b1/c1l1"}, {"book", "b1"}, {"file", "c1l1.wav"}, {"text", "One."}};
  const Json two = {{"id", "b1/c1l2"}, {"book", "b1"}, {"file", "c1l2.wav"}, {"text", "Two."}};
  const Json three = {{"id", "b1/c1l3"}, {"book", "b1"}, {"file", "c1l3.wav"}, {"text", "Three."}};
  auto failed = [](const Json& job, const char* error) {
    return Json{{"event", "voice"}, {"id", job["id"]}, {"state", "error"}, {"text", job["text"]}, {"error", error}};
  };

  EXPECT_EQ(ask("synth", {{"jobs", Json::array({one, two})}}), (Json{{"ok", false}, {"reason", "engine"}}));
  Json refused = failed(one, "engine");
  refused["refused"] = true;
  Json refusedTwo = failed(two, "engine");
  refusedTwo["refused"] = true;
  EXPECT_EQ(ask("synthInFlight")["answers"], (Json{refused, refusedTwo}));

  installClonedVoiceEngine();
  ASSERT_EQ(ask("synth", {{"jobs", Json::array({one, two, three})}})["queued"], 3);
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "b1/c1l1" && e["state"] == "start"; }));
  Json held = ask("synthInFlight");
  EXPECT_EQ(held["ids"], (Json{"b1/c1l1", "b1/c1l2", "b1/c1l3"}));
  EXPECT_EQ(held["answers"], Json::array()) << "lines asked for again";
  ASSERT_EQ(ask("synthCancel", {{"ids", {"b1/c1l1"}}})["ok"], true);
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "b1/c1l2" && e["state"] == "start"; }));
  EXPECT_EQ(ask("synthInFlight")["answers"], Json::array()) << "a cancel is no end to tell";

  ASSERT_EQ(ask("engineRemove", {{"group", "voice"}})["ok"], true);
  held = ask("synthInFlight");
  EXPECT_EQ(held["ids"], Json::array());
  EXPECT_EQ(held["answers"], (Json{failed(two, "engine stopped"), failed(three, "engine stopped")}));
}

// A held folder is let go once no job names it, so a person who narrates book after book in
// one session never meets a refusal; a folder a queued job still names stays held, and its
// descriptor still leads to it.
TEST_F(VoiceOpsTest, NarratingManyBooksInOneRunHoldsOnlyTheFoldersJobsName) {
  installClonedVoiceEngine();
  constexpr int kBooks = 300;
  for (int i = 0; i < kBooks; ++i) {
    const std::string id = "b" + std::to_string(i);
    ASSERT_EQ(ask("bookSave", {{"id", id}, {"json", Json{{"id", id}}.dump()}})["ok"], true);
    Json job = {{"id", "t" + std::to_string(i)}, {"book", id}, {"file", "c1l1.wav"}};
    ASSERT_EQ(ask("synth", {{"jobs", Json::array({job})}})["queued"], 1);
    ASSERT_TRUE(waitEvent(
        "voice", [&](const Json& e) { return e["id"] == job["id"] && e["state"] == "done"; }, 10s))
        << i;
    EXPECT_LE(heldTakeFolderCount(), 2u) << i;
  }
  const std::vector<Json> asked = requests();
  ASSERT_EQ(asked.size(), size_t(kBooks));
  for (const Json& r : asked) EXPECT_EQ(jsonString(r, "out").rfind("/proc/", 0), 0u) << r.dump();

  // A queued job keeps its folder held while other books' jobs come and go.
  ask("synthPause");
  Json kept = {{"id", "kept"}, {"book", "b0"}, {"file", "c2l1.wav"}};
  ASSERT_EQ(ask("synth", {{"jobs", Json::array({kept})}})["queued"], 1);
  std::string keptOut;
  VoiceEngine::shared().visitRequests([&](const Json& r) {
    if (r["id"] == "kept") keptOut = jsonString(r, "out");
  });
  ASSERT_EQ(keptOut.rfind("/proc/", 0), 0u);
  for (int i = 1; i < 20; ++i) {
    Json job = {{"id", "p" + std::to_string(i)}, {"book", "b" + std::to_string(i)}, {"file", "c2l1.wav"}};
    ASSERT_EQ(ask("synth", {{"jobs", Json::array({job})}})["queued"], 1);
  }
  EXPECT_EQ(fs::canonical(fs::path(keptOut).parent_path()), fs::canonical(Store::books() / "b0" / "audio"));
  ask("synthResume");
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "p19" && e["state"] == "done"; }));
  ask("synth", {{"jobs", Json::array()}});
  EXPECT_EQ(heldTakeFolderCount(), 0u);
}

TEST(VoiceTries, ReadsADecimalCountAndNothingElse) {
  TempDir dir{"voice-tries"};
  const std::vector<std::pair<std::string, int>> cases = {
      {"2", 2}, {" 1\n", 1}, {"+1", 1}, {"0", 0}, {"abc", 0}, {"", 0}, {" \n\t", 0}, {"-3", 0}, {"1x", 0},
      {"1 2", 0}, {"+", 0}, {"99999999999999999999", INT_MAX}};
  for (const auto& [text, n] : cases) {
    writeText(dir.path() / voices::kTriesFile, text);
    EXPECT_EQ(voices::readTries(dir.path()), n) << '"' << text << '"';
  }
  fs::remove(dir.path() / voices::kTriesFile);
  EXPECT_EQ(voices::readTries(dir.path()), 0);
  fs::create_directories(dir.path() / voices::kTriesFile);  // a folder in its place cannot be read
  EXPECT_EQ(voices::readTries(dir.path()), 0);
}

}  // namespace
}  // namespace ov::shell
