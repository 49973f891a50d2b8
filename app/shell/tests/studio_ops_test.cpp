// The library, import, narration, preview and export ops through the dispatcher, with a
// scratch library, scripted panels and the real fast worker with its tiny voice pack.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>

#include "audio/audio_io.h"
#include "audio/busy.h"
#include "audio/encode.h"
#include "audio/playback.h"
#include "audio/studio.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"
#include "full_disk.h"
#include "local_http_server.h"
#include "library/book_summary.h"
#include "library/store.h"
#include "loopback_http_server.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"
#include "ops_fixture.h"
#include "page_paths.h"
#include "publishing/video_maker.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using test::writeText;

class StudioOpsTest : public test::OpsFixture {
 protected:
  fs::path tone(const std::string& name, double seconds) {
    Samples s(static_cast<size_t>(seconds * 24000));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2 * M_PI * 220 * double(i) / 24000);
    fs::path p = Store::bookDir("b1") / "audio" / name;
    AudioIO::writeWAV(s, 24000, p, 16);
    return p;
  }
};

TEST_F(StudioOpsTest, EnginesListEveryEngineAndNoneIsDownloadableWithoutItsFacts) {
  Json status = ask("engines");
  for (const char* id : {"voice-fast", "voice-fast-ar", "voice-fast-ar-ps", "voice-fast-ar-eg", "voice-t3",
                         "voice-s3", "listen", "translate", "write", "tashkeel"}) {
    ASSERT_TRUE(status.contains(id)) << id;
    EXPECT_EQ(status[id]["downloadable"], false) << id;
  }
  EXPECT_EQ(status["voice-fast"]["path"], (dir.path() / "engines" / "voice-fast").string());
  EXPECT_EQ(status["tashkeel"]["group"], "tashkeel");
  EXPECT_EQ(status["voice-fast-ar-eg"]["group"], "arvoices");
  EXPECT_EQ(status["voice-fast"]["installed"], false);
  EXPECT_EQ(status["tashkeel"]["installed"], false);

  EXPECT_EQ(ask("textJob", {{"job", {{"cmd", "ping"}}}}), (Json{{"ok", false}, {"reason", "engine"}, {"group", ""}}));
  EXPECT_EQ(ask("textJob", {{"job", {{"cmd", "tashkeel"}}}}),
            (Json{{"ok", false}, {"reason", "engine"}, {"group", "tashkeel"}}));
  EXPECT_EQ(ask("synthPause")["busy"], "");
  ask("synthResume");
}

TEST_F(StudioOpsTest, SynthLeavesATakeInTheBookAndRefusesAFileOutsideIt) {
  Json before = ask("voiceEngine");
  EXPECT_EQ(before["fast"], false);
  // With no engine at all, a fast job has nowhere to go.
  EXPECT_EQ(ask("synth", {{"jobs", {{{"engine", "fast"}, {"id", "x"}}}}}), (Json{{"ok", false}, {"reason", "engine"}}));
  EXPECT_EQ(ask("synth", {{"jobs", Json::array()}}), (Json{{"ok", true}, {"queued", 0}}));

  installTinyPack();
  EXPECT_EQ(ask("voiceEngine")["fast"], true);
  Json reply = ask("synth", {{"jobs",
                              {{{"engine", "fast"}, {"id", "l1"}, {"book", "b1"}, {"file", "l1.wav"},
                                {"text", "Hello there, this is a test."}, {"voice", ""}, {"cmd", "other"}},
                               {{"engine", "fast"}, {"id", "l2"}, {"book", "b1"}, {"file", "../../escape.wav"},
                                {"text", "Never written."}}}}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"queued", 2}}));
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "l2" && e["state"] != "start"; }));

  std::vector<std::string> seen;
  for (const Json& e : events)
    if (e["event"] == "voice") seen.push_back(jsonString(e, "id") + ":" + jsonString(e, "state"));
  EXPECT_EQ(seen, (std::vector<std::string>{"l1:start", "l1:done", "l2:start", "l2:error"}));
  const fs::path take = Store::bookDir("b1") / "audio" / "l1.wav";
  for (const Json& e : events)
    if (e["event"] == "voice" && e["id"] == "l1" && e["state"] == "done") {
      EXPECT_EQ(e["out"], take.string());
    }
  EXPECT_GT(AudioIO::read(take, 24000).size(), 1000u);
  EXPECT_FALSE(fs::exists(Store::books() / "escape.wav"));
  EXPECT_FALSE(fs::exists(Store::books().parent_path() / "escape.wav"));
}

// The Supertonic and natural packs beside the voice pack are offered only once the fast worker
// has its pack, since it speaks them from there; manifest engines keep their own kind.
TEST_F(StudioOpsTest, VoicePacksListThePacksTheFastWorkerCanSpeak) {
  const fs::path engines = dir.path() / "engines";
  for (const char* name : {"voice-supertonic", "voice-natural-tone"}) {
    fs::create_directories(engines / name);
    for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / name))
      fs::create_symlink(entry.path(), engines / name / entry.path().filename());
  }
  EXPECT_EQ(ask("voicePacks"), (Json{{"packs", Json::array()}}));
  installTinyPack();
  const Json packs = ask("voicePacks")["packs"];
  ASSERT_EQ(packs.size(), 2u) << packs.dump();
  EXPECT_EQ(packs[0], (Json{{"model", "voice-natural-tone"},
                            {"family", "natural"},
                            {"voices", 3},
                            {"names", {"voice0", "voice1", "voice2"}}}));
  EXPECT_EQ(packs[1]["model"], "voice-supertonic");
  EXPECT_EQ(packs[1]["family"], "supertonic");
  EXPECT_EQ(packs[1]["voices"], 10);
  EXPECT_EQ(packs[1]["mixed"], 14);  // the voices the worker mixes from the pack's ten
}

TEST_F(StudioOpsTest, ChapterPreviewReportsItsTokenAndABadTokenIsRefused) {
  Json job = {{"token", "ch3"},
              {"chapters", {{{"title", "One"}, {"items", {{{"path", tone("a.wav", 1.0).string()}}}}}}}};
  EXPECT_EQ(ask("previewChapter", job), (Json{{"ok", true}}));
  const Json* done = waitEvent("preview", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "done");
  EXPECT_EQ((*done)["token"], "ch3");
  EXPECT_EQ((*done)["path"], (Store::support() / "listen-ch3.wav").string());
  EXPECT_GT((*done)["seconds"].get<double>(), 1.0);

  events.clear();
  job["token"] = "../../x";
  EXPECT_EQ(ask("previewChapter", job)["ok"], false);
  MainQueue::runFor(std::chrono::milliseconds(200));
  // No preview began (what else the studio tells meanwhile, a folder's watch, is not this).
  for (const Json& e : events) EXPECT_NE(e["event"], "preview") << e;
}

TEST_F(StudioOpsTest, ExportWritesTheChosenFileWithItsChapters) {
  Json job = {{"format", "m4b"},
              {"name", "My: Book"},
              {"chapters",
               {{{"title", "First"}, {"items", {{{"path", tone("a.wav", 1.0).string()}}}}},
                {{"title", "Second"}, {"items", {{{"path", tone("b.wav", 1.5).string()}}}}}}}};
  const fs::path out = dir.path() / "out" / "book.m4b";
  fs::create_directories(out.parent_path());
  panels.answers = {{out}};
  EXPECT_EQ(ask("export", job), (Json{{"ok", true}, {"path", out.string()}}));
  EXPECT_EQ(panels.asked, (std::vector<std::string>{"save:My  Book.m4b [m4b]"}));
  const Json* done = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["state"], "done") << done->dump();
  Encode::Chapters chapters = Encode::readChapters(out);
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[0].first, "First");
  EXPECT_EQ(chapters[1].first, "Second");

  // Cancelled panels, and the folder panel for one file per chapter ("perChapter": true; a 1
  // is no flag and is refused unread).
  EXPECT_EQ(ask("export", job), (Json{{"ok", false}, {"cancelled", true}}));
  job["perChapter"] = 1;
  EXPECT_EQ(ask("export", job)["reason"], "badArgs");
  job["perChapter"] = true;
  job["name"] = "";
  panels.answers = {{dir.path() / "out"}};
  EXPECT_EQ(ask("export", job)["path"], (dir.path() / "out" / "Audiobook").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "Audiobook"));
  EXPECT_EQ(panels.asked.back(), "folder:Choose a folder for the chapter files");
  ask("studioCancel");
}

// Titles come from documents: whatever a title says, the chapter files go into a new folder
// right inside the one the person chose, and no file of theirs is replaced.
TEST_F(StudioOpsTest, ChapterFilesGoIntoANewFolderInsideTheChosenOneWhateverTheTitle) {
  const fs::path pick = dir.path() / "pick", chosen = pick / "chosen";
  fs::create_directories(chosen / "Tales");
  writeText(pick / "01 One.wav", "mine");
  writeText(chosen / "Tales" / "01 One.wav", "mine too");
  const Json items = {{{"path", tone("a.wav", 0.5).string()}}};
  struct Case {
    std::string title, folder;
  } cases[] = {
      {"..", "Audiobook"},
      {".", "Audiobook 2"},
      {"", "Audiobook 3"},
      {"a/b", "a b"},
      {std::string("\0", 1), "Audiobook 4"},
      {"../..", "Audiobook 5"},
      {"Tales", "Tales 2"},
      {std::string(".hidden\0/x", 10), "hidden  x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    events.clear();
    panels.answers = {{chosen}};
    const Json job = {{"format", "wav"},
                      {"perChapter", true},
                      {"name", c.title},
                      {"chapters", {{{"title", "One"}, {"items", items}}}}};
    const Json reply = ask("export", job);
    ASSERT_EQ(reply, (Json{{"ok", true}, {"path", (chosen / c.folder).string()}}));
    const Json* done = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["state"], "done") << done->dump();
    EXPECT_EQ((*done)["files"], (Json{(chosen / c.folder / "01 One.wav").string()}));
  }
  EXPECT_EQ(readFile(pick / "01 One.wav"), "mine");
  EXPECT_EQ(readFile(chosen / "Tales" / "01 One.wav"), "mine too");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(pick)) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"01 One.wav", "chosen"}));
}

// The library on a full disk: a save, a chapter preview and an export each say that the disk
// is full, with the folder, and the page hears it; the stored book stays as it was.
TEST_F(StudioOpsTest, AFullDiskIsNamedWhereverTheStudioWrites) {
  ov::test::FullDisk books(Store::books()), support(Store::support()), out(dir.path() / "out");
  if (!books.mounted() || !support.mounted() || !out.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string stored = R"({"id":"b1","title":"Kept"})";
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", stored}})["ok"], true);
  const fs::path a = tone("a.wav", 1.0);
  books.fill();
  support.fill();
  out.fill();

  events.clear();
  const Json saved = ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","title":")" + std::string(200000, 'x') + "\"}"}});
  const std::string bookFolder = Store::bookDir("b1", false).string();
  EXPECT_EQ(saved, (Json{{"ok", false},
                         {"trashed", false},
                         {"reason", "diskFull"},
                         {"detail", std::error_code(ENOSPC, std::generic_category()).message()},
                         {"folder", bookFolder}}));
  EXPECT_EQ(readFile(Store::bookDir("b1", false) / "project.json"), stored);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"event", "diskFull"}, {"folder", bookFolder}}));

  events.clear();
  const Json job = {{"token", "ch1"}, {"chapters", {{{"title", "One"}, {"items", {{{"path", a.string()}}}}}}}};
  EXPECT_EQ(ask("previewChapter", job), (Json{{"ok", true}}));
  const Json* preview = waitEvent("preview", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["state"], "error");
  EXPECT_EQ((*preview)["error"], "The disk is full: " + Store::support().string()) << preview->dump();
  ASSERT_NE(waitEvent("diskFull", [&](const Json& e) { return e["folder"] == Store::support().string(); }), nullptr);

  events.clear();
  Json book = job;
  book["format"] = "m4b";
  panels.answers = {{out.path() / "book.m4b"}};
  EXPECT_EQ(ask("export", book)["ok"], true);
  const Json* exported = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)["state"], "error");
  EXPECT_EQ((*exported)["error"], "The disk is full: " + out.path().string()) << exported->dump();
  EXPECT_NE(waitEvent("diskFull", [&](const Json& e) { return e["folder"] == out.path().string(); }), nullptr);
  EXPECT_FALSE(fs::exists(out.path() / "book.m4b"));
}

// A folder made read-only where it is by a read-only bind mount over it: the writers meet
// EROFS for real (as root, a folder's mode bits stop no write). Mounting needs root
// (CAP_SYS_ADMIN); elsewhere mounted() is false and the test skips.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path at) : at_(std::move(at)) {
    mounted_ = ::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(at_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A store the library's folder refuses says why, with the system's words and the folder, and
// the stored book stays as it was; a new book leaves nothing behind.
TEST_F(StudioOpsTest, AStoreInAReadOnlyLibrarySaysWhy) {
  const std::string stored = R"({"id":"b1","title":"Kept"})";
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", stored}})["ok"], true);
  ReadOnlyFolder readOnly(Store::books());
  if (!readOnly.mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
  const std::string text = std::error_code(EROFS, std::generic_category()).message();
  for (const char* id : {"b1", "b2"}) {
    const Json saved = ask("bookSave", {{"id", id}, {"json", Json{{"id", id}, {"title", "New"}}.dump()}});
    EXPECT_EQ(saved, (Json{{"ok", false},
                           {"trashed", false},
                           {"reason", "readOnly"},
                           {"detail", text},
                           {"folder", Store::bookDir(id, false).string()}}))
        << id;
  }
  EXPECT_EQ(readFile(Store::bookDir("b1", false) / "project.json"), stored);
  EXPECT_FALSE(fs::exists(Store::books() / "b2"));
}

// After the book's folder was moved or removed during its run, the page's store is a question
// that says so; the version stored over it anyway holds as narrated only the lines whose takes
// are in the folder it lands in. The moved folder keeps its document and takes.
TEST_F(StudioOpsTest, ABookMovedOrRemovedIsAskedAboutAndStoredOnlyWithItsTakes) {
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"moved", [](const fs::path& book) { fs::rename(book, book.parent_path() / "elsewhere"); }},
      {"removed", [](const fs::path& book) { fs::remove_all(book); }},
  };
  auto bookOf = [](const std::string& id) {
    Json doc = {{"id", id}, {"title", "T"}, {"stats", {{"lines", 3}, {"done", 3}, {"chapters", 1}}}};
    Json lines = Json::array();
    for (const char* line : {"l1", "l2", "l3"})
      lines.push_back({{"id", line}, {"text", "Words."}, {"status", "done"}, {"seconds", 1.0}});
    doc["chapters"] = Json::array({{{"id", "c1"}, {"lines", lines}}});
    return doc.dump();
  };
  auto take = [](const std::string& id, const std::string& name) {
    writeText(Store::bookDir(id) / "audio" / name, "RIFF");
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ask("bookSave", {{"id", c.id}, {"json", bookOf(c.id)}}), (Json{{"ok", true}})) << c.id;
    for (const char* name : {"l1.wav", "l2.wav", "l3.wav"}) take(c.id, name);
    c.change(Store::bookDir(c.id, false));

    EXPECT_EQ(ask("bookSave", {{"id", c.id}, {"json", bookOf(c.id)}}),
              (Json{{"ok", false}, {"conflict", true}, {"missing", true}}))
        << c.id;
    EXPECT_FALSE(fs::exists(Store::books() / c.id)) << c.id;
    EXPECT_EQ(ask("bookSave", {{"id", c.id}, {"json", bookOf(c.id)}, {"force", true}}),
              (Json{{"ok", true}, {"unnarrated", 3}}))
        << c.id;
    const Json stored = ask("bookLoad", {{"id", c.id}});
    for (const Json& line : stored["chapters"][0]["lines"]) {
      EXPECT_EQ(line["status"], "new") << c.id;
      EXPECT_FALSE(line.contains("seconds")) << c.id;
    }
    EXPECT_EQ(stored["stats"]["done"], 0) << c.id;
  }
  EXPECT_EQ(readFile(Store::books() / "elsewhere" / "project.json"), bookOf("moved"));
  EXPECT_TRUE(fs::exists(Store::books() / "elsewhere" / "audio" / "l3.wav"));

  // A forced store over a book in place keeps the lines whose takes are there.
  take("moved", "l1.wav");
  take("moved", "l3.wav");
  EXPECT_EQ(ask("bookSave", {{"id", "moved"}, {"json", bookOf("moved")}, {"force", true}}),
            (Json{{"ok", true}, {"unnarrated", 1}}));
  const Json stored = ask("bookLoad", {{"id", "moved"}});
  EXPECT_EQ(stored["chapters"][0]["lines"][0]["status"], "done");
  EXPECT_EQ(stored["chapters"][0]["lines"][1]["status"], "new");
  EXPECT_EQ(stored["chapters"][0]["lines"][2]["status"], "done");
  EXPECT_EQ(stored["stats"]["done"], 2);
}

// Ops never act on arguments they could not read: the calls of a hostile page are refused and
// nothing of what they would have done is done.
TEST_F(StudioOpsTest, CallsWithArgumentsMissingOrOfAnotherKindDoNothing) {
  installTinyPack();
  const fs::path pack = dir.path() / "engines" / "voice-fast";
  for (const Json& args : {Json::object(), Json{{"group", 5}}, Json{{"group", ""}}, Json{{"group", "nope"}}}) {
    const Json reply = ask("engineRemove", args);
    EXPECT_EQ(reply["ok"], false) << args.dump();
    EXPECT_EQ(reply["reason"], "badArgs") << args.dump();
    EXPECT_TRUE(fs::exists(pack / ".ok")) << args.dump();
  }
  for (const Json& args : {Json{{"id", 77}}, Json{{"id", "b1"}}, Json{{"json", "{}"}}}) {
    EXPECT_EQ(ask("bookSave", args)["reason"], "badArgs") << args.dump();
    for (const char* made : {"book", "77", "b1"}) EXPECT_FALSE(fs::exists(Store::books() / made)) << args.dump();
  }
  ASSERT_EQ(ask("bookSave", {{"id", "book"}, {"json", R"({"id":"book"})"}})["ok"], true);
  EXPECT_EQ(ask("bookTrash", {{"id", 5}})["reason"], "badArgs");
  EXPECT_TRUE(fs::exists(Store::books() / "book" / "project.json"));
  EXPECT_EQ(ask("videoStill", Json::object())["reason"], "badArgs");
  for (const auto& entry : fs::directory_iterator(Store::support()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("video-still-")) << entry.path();
}

// A store and a load asked together (the page does not wait between them) land in the order
// asked: the load sees the store.
TEST_F(StudioOpsTest, ALoadAskedAfterAStoreSeesIt) {
  std::vector<std::string> replies;
  for (int i = 0; i < 5; ++i) {
    const std::string json = Json{{"id", "b1"}, {"round", i}}.dump();
    bridge.dispatch(Json{{"op", "bookSave"}, {"args", Json{{"id", "b1"}, {"json", json}}.dump()}},
                    [&](std::optional<std::string> t) { replies.push_back(t.value_or("")); });
    bridge.dispatch(Json{{"op", "bookLoad"}, {"args", R"({"id":"b1"})"}},
                    [&](std::optional<std::string> t) { replies.push_back(t.value_or("")); });
  }
  ASSERT_TRUE(MainQueue::runUntil([&] { return replies.size() == 10; }, std::chrono::seconds(30)));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[2 * i], R"({"ok":true})");
    EXPECT_EQ(replies[2 * i + 1], Json({{"id", "b1"}, {"round", i}}).dump());
  }
}

TEST_F(StudioOpsTest, SoundLibraryListsItsNamesAndAnswersWithCachedFiles) {
  const Json list = ask("soundList");
  EXPECT_EQ(list["music"], (Json{"calm", "hopeful", "mystery", "lullaby", "suspense", "oud"}));
  EXPECT_EQ(list["ambience"], (Json{"rain", "storm", "wind", "ocean", "fire", "night", "river", "birds"}));
  EXPECT_EQ(list["effects"].size(), 11u);
  EXPECT_EQ(list["effects"].back(), "sting");

  const fs::path rain = Store::support() / "sounds" / "v1-rain.wav";
  EXPECT_EQ(ask("soundPath", {{"id", "rain"}}), (Json{{"path", rain.string()}, {"ok", true}}));
  const auto written = fs::last_write_time(rain);
  EXPECT_EQ(ask("soundPath", {{"id", "rain"}}), (Json{{"path", rain.string()}, {"ok", true}}));
  EXPECT_EQ(fs::last_write_time(rain), written);  // from the cache
  for (const char* bad : {"Rain", "", "../v1-rain"})
    EXPECT_EQ(ask("soundPath", {{"id", bad}}), (Json{{"path", ""}, {"ok", false}})) << bad;

  // The page hands the path on as a chapter's ambience bed.
  Json job = {{"token", "rainy"},
              {"ambience", {{"path", rain.string()}}},
              {"chapters", {{{"title", "One"}, {"items", {{{"path", tone("a.wav", 1.0).string()}}}}}}}};
  EXPECT_EQ(ask("previewChapter", job), (Json{{"ok", true}}));
  const Json* done = waitEvent("preview", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "done");
}

TEST_F(StudioOpsTest, PlaybackPlaysAnExistingTakeOnly) {
  Playback::setSinkForTesting("fakesink sync=true");
  EXPECT_EQ(ask("playState")["playing"], false);
  EXPECT_EQ(ask("play", {{"path", (dir.path() / "gone.wav").string()}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("play", {{"path", tone("a.wav", 2.0).string()}, {"rate", 1.5}, {"from", 0.5}}), (Json{{"ok", true}}));
  EXPECT_TRUE(MainQueue::runUntil([&] { return ask("playState")["playing"] == true; }, std::chrono::seconds(10)));
  ask("pause");
  EXPECT_TRUE(MainQueue::runUntil([&] { return ask("playState")["playing"] == false; }, std::chrono::seconds(10)));
  EXPECT_EQ(ask("stop"), (Json{{"ok", true}}));
  Playback::setSinkForTesting("");
}

TEST_F(StudioOpsTest, BookCleanRemovesOnlyWithAListOfNames) {
  struct Case {
    const char* name;
    Json args;
    int removed;
  };
  const std::vector<Case> cases = {
      {"no keep", Json{{"id", "b1"}}, 0},
      {"keep not a list", Json{{"id", "b1"}, {"keep", "a.wav"}}, 0},
      {"keep with a number", Json{{"id", "b1"}, {"keep", {"a.wav", 3}}}, 0},
      {"keep a.wav", Json{{"id", "b1"}, {"keep", {"a.wav"}}}, 1},
  };
  for (const Case& c : cases) {
    tone("a.wav", 0.1);
    tone("b.wav", 0.1);
    EXPECT_EQ(jsonInt(ask("bookClean", c.args), "removed", 0), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(Store::bookDir("b1") / "audio" / "a.wav"));
  EXPECT_FALSE(fs::exists(Store::bookDir("b1") / "audio" / "b.wav"));
  // A take that cannot be removed (a folder in its name) is told as failed, not as removed.
  tone("b.wav", 0.1);
  fs::create_directories(Store::bookDir("b1") / "audio" / "c.wav");
  EXPECT_EQ(ask("bookClean", {{"id", "b1"}, {"keep", {"a.wav"}}}), (Json{{"removed", 1}, {"failed", 1}}));
  EXPECT_TRUE(fs::is_directory(Store::bookDir("b1") / "audio" / "c.wav"));
}

// Another program (a second studio, a synced copy) stores the book after the page read it:
// the page's older version does not replace it, nor do its takes go, until the person says so.
TEST_F(StudioOpsTest, ABookChangedOnDiskIsNotStoredOverWithoutAsking) {
  ASSERT_TRUE(Store::saveBook("b1", R"({"id":"b1","v":1})"));
  tone("narrated.wav", 0.1);
  ASSERT_EQ(ask("bookLoad", {{"id", "b1"}}), (Json{{"id", "b1"}, {"v", 1}}));
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":2})"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":3})"}}), (Json{{"ok", true}}));

  atomicWrite(Store::bookDir("b1") / "project.json", R"({"id":"b1","v":"elsewhere"})");
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":4})"}}), (Json{{"ok", false}, {"conflict", true}}));
  EXPECT_EQ(ask("bookClean", {{"id", "b1"}, {"keep", Json::array()}}), (Json{{"removed", 0}, {"conflict", true}}));
  EXPECT_EQ(readFile(Store::bookDir("b1") / "project.json"), R"({"id":"b1","v":"elsewhere"})");
  EXPECT_TRUE(fs::exists(Store::bookDir("b1") / "audio" / "narrated.wav"));

  // Stored over when the person chooses so; or read again, after which saves go on.
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":4})"}, {"force", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(readFile(Store::bookDir("b1") / "project.json"), R"({"id":"b1","v":4})");
  atomicWrite(Store::bookDir("b1") / "project.json", R"({"id":"b1","v":"again"})");
  ASSERT_EQ(ask("bookLoad", {{"id", "b1"}}), (Json{{"id", "b1"}, {"v", "again"}}));
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":5})"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask("bookClean", {{"id", "b1"}, {"keep", Json::array()}}), (Json{{"removed", 1}}));

  // An edit in place of the same size, its modification time set back afterwards, shows by
  // the change time: it is not stored over either.
  const fs::path doc = Store::bookDir("b1") / "project.json";
  struct stat saved {};
  ASSERT_EQ(::stat(doc.c_str(), &saved), 0);
  // The change time moves with the system's coarse clock: the edit comes once it moved on.
  for (struct timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                              (now.tv_sec < saved.st_ctim.tv_sec ||
                               (now.tv_sec == saved.st_ctim.tv_sec && now.tv_nsec <= saved.st_ctim.tv_nsec));)
    ;
  {
    std::fstream f(doc, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::string(R"({"id":"b1","v":)").size());
    f << '6';
  }
  const struct timespec kept[2] = {saved.st_atim, saved.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), kept, 0), 0);
  EXPECT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","v":7})"}}), (Json{{"ok", false}, {"conflict", true}}));
  EXPECT_EQ(readFile(doc), R"({"id":"b1","v":6})");
}

// A document the listing would call damaged (chapters with text but no lines, a line without
// its text, no JSON at all) is refused with why, and nothing is stored or made.
TEST_F(StudioOpsTest, ASaveIsCheckedAsAListingWouldCheckIt) {
  ASSERT_TRUE(Store::saveBook("b1", R"({"id":"b1","v":1})"));
  ASSERT_EQ(ask("bookLoad", {{"id", "b1"}}), (Json{{"id", "b1"}, {"v", 1}}));
  struct Case {
    std::string json;
    Json reply;
  };
  const std::vector<Case> cases = {
      {R"({"id":"b1","chapters":[{"id":"c1","text":"Words but no lines."}]})",
       {{"ok", false}, {"refused", "badValue"}, {"field", "chapters[0].lines"}}},
      {R"({"id":"b1","chapters":[{"id":"c1","lines":[{"id":"l1"}]}]})",
       {{"ok", false}, {"refused", "badValue"}, {"field", "chapters[0].lines[0].text"}}},
      {R"({"id":"b1","updated":1e300})", {{"ok", false}, {"refused", "badValue"}, {"field", "updated"}}},
      {R"({"id":"b1")", {{"ok", false}, {"refused", "notJson"}}},
      {"", {{"ok", false}, {"refused", "empty"}}},
  };
  for (const Case& c : cases) {
    for (const char* id : {"b1", "fresh"}) {
      EXPECT_EQ(ask("bookSave", {{"id", id}, {"json", c.json}}), c.reply) << id << " " << c.json;
      EXPECT_EQ(ask("bookSave", {{"id", id}, {"json", c.json}, {"force", true}}), c.reply) << id << " " << c.json;
    }
  }
  EXPECT_EQ(readFile(Store::bookDir("b1", false) / "project.json"), R"({"id":"b1","v":1})");
  EXPECT_FALSE(fs::exists(Store::books() / "fresh"));
  EXPECT_EQ(ask("bookList")["books"].size(), 1u);
}

// The summary beside a book is a cache of its card: whether the book is damaged, and whether a
// save may replace it, is read from the book itself, whatever a summary of its stamp says.
TEST_F(StudioOpsTest, ASummaryNeverSaysWhetherABookIsDamaged) {
  const fs::path torn = Store::books() / "torn";
  writeText(torn / "project.json", R"({"id":"torn","title":"Half)");
  const std::string tornStamp = Store::documentStamp(*Store::openBook("torn")).value();
  writeText(torn / ".summary.json", Json{{"of", tornStamp}, {"card", {{"title", "Fine"}}}}.dump());
  EXPECT_EQ(ask("bookLoad", {{"id", "torn"}}), (Json{{"damaged", "notJson"}}));
  EXPECT_EQ(ask("bookSave", {{"id", "torn"}, {"json", R"({"id":"torn"})"}}), (Json{{"ok", false}, {"damaged", "notJson"}}));
  EXPECT_EQ(readFile(torn / "project.json"), R"({"id":"torn","title":"Half)");

  const fs::path good = Store::books() / "good";
  writeText(good / "project.json", R"({"id":"good","title":"Good"})");
  const std::string goodStamp = Store::documentStamp(*Store::openBook("good")).value();
  writeText(good / ".summary.json", Json{{"of", goodStamp}, {"card", Json::object()}, {"damaged", "notJson"}}.dump());
  EXPECT_EQ(ask("bookLoad", {{"id", "good"}}), (Json{{"id", "good"}, {"title", "Good"}}));
  std::map<std::string, Json> listed;
  const Json books = ask("bookList")["books"];
  for (const Json& card : books) listed[card["id"]] = card;
  EXPECT_EQ(listed["good"]["title"], "Good");
  EXPECT_FALSE(listed["good"].contains("damaged"));
  EXPECT_EQ(listed["torn"], (Json{{"id", "torn"}, {"damaged", "notJson"}}));
}

// A damaged document is the person's only copy: it opens as no book (never as an empty one)
// and is stored over only when the person says so; a linked book folder is never written.
TEST_F(StudioOpsTest, ADamagedOrLinkedBookIsNotStoredOverWithoutAsking) {
  const fs::path torn = Store::books() / "torn" / "project.json";
  writeText(torn, R"({"id":"torn","title":"Half)");
  EXPECT_EQ(ask("bookLoad", {{"id", "torn"}}), (Json{{"damaged", "notJson"}}));
  EXPECT_EQ(ask("bookSave", {{"id", "torn"}, {"json", R"({"id":"torn"})"}}), (Json{{"ok", false}, {"damaged", "notJson"}}));
  EXPECT_EQ(readFile(torn), R"({"id":"torn","title":"Half)");
  EXPECT_EQ(ask("bookSave", {{"id", "torn"}, {"json", R"({"id":"torn"})"}, {"force", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(readFile(torn), R"({"id":"torn"})");
  // One value it cannot open (a line that is null) is named, and kept the same way.
  const fs::path nulls = Store::books() / "nulls" / "project.json";
  const std::string nullLine = R"({"id":"nulls","chapters":[{"id":"c1","lines":[null]}]})";
  writeText(nulls, nullLine);
  EXPECT_EQ(ask("bookLoad", {{"id", "nulls"}}), (Json{{"damaged", "badValue"}, {"field", "chapters[0].lines[0]"}}));
  EXPECT_EQ(ask("bookSave", {{"id", "nulls"}, {"json", R"({"id":"nulls"})"}}),
            (Json{{"ok", false}, {"damaged", "badValue"}}));
  EXPECT_EQ(readFile(nulls), nullLine);

  const fs::path outside = dir.path() / "outside";
  writeText(outside / "project.json", R"({"id":"evil","v":1})");
  fs::create_symlink(outside, Store::books() / "evil");
  EXPECT_EQ(ask("bookLoad", {{"id", "evil"}}), (Json{{"damaged", "link"}}));
  for (bool force : {false, true})
    EXPECT_EQ(ask("bookSave", {{"id", "evil"}, {"json", R"({"id":"evil","v":2})"}, {"force", force}}),
              (Json{{"ok", false}, {"damaged", "link"}}));
  EXPECT_EQ(readFile(outside / "project.json"), R"({"id":"evil","v":1})");
  EXPECT_FALSE(fs::exists(outside / "audio"));

  // A new book, and a folder named otherwise, store as before.
  EXPECT_EQ(ask("bookSave", {{"id", "bnew"}, {"json", R"({"id":"bnew"})"}}), (Json{{"ok", true}}));
  writeText(Store::books() / "my_book" / "project.json", R"({"v":1})");
  EXPECT_EQ(ask("bookLoad", {{"id", "my_book"}}), (Json{{"v", 1}}));
  EXPECT_EQ(ask("bookSave", {{"id", "my_book"}, {"json", R"({"v":2})"}}), (Json{{"ok", true}}));
  EXPECT_EQ(readFile(Store::books() / "my_book" / "project.json"), R"({"v":2})");
  EXPECT_FALSE(fs::exists(Store::books() / "mybook"));
}

// The number of descriptors this process holds open.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Listing books that cannot be read (a FIFO, a folder, a link) leaves no descriptor behind.
TEST_F(StudioOpsTest, ListingsOfUnreadableBooksHoldNoDescriptors) {
  fs::create_directories(Store::books() / "fifo");
  ASSERT_EQ(::mkfifo((Store::books() / "fifo" / "project.json").c_str(), 0600), 0);
  fs::create_directories(Store::books() / "folder" / "project.json");
  writeText(dir.path() / "outside" / "project.json", "{}");
  fs::create_symlink(dir.path() / "outside", Store::books() / "linked");
  writeText(Store::books() / "good" / "project.json", R"({"title":"Good"})");
  const size_t expectedBooks = 4;
  ASSERT_EQ(ask("bookList")["books"].size(), expectedBooks);
  const size_t before = openDescriptors();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ask("bookList")["books"].size(), expectedBooks);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(StudioOpsTest, KeepSourceNeverClaimsAnotherFileOfTheSameName) {
  const fs::path one = dir.path() / "one" / "book.txt";
  const fs::path other = dir.path() / "two" / "book.txt";
  writeText(one, "first text");
  writeText(other, "other text");
  writeText(dir.path() / "empty.txt", "");
  // As files the person chose: only such files may be kept.
  for (const fs::path& chosen : {one, other, dir.path() / "empty.txt"}) noteSourceFile(chosen);
  EXPECT_EQ(ask("keepSource", {{"path", one.string()}, {"id", "b1"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask("keepSource", {{"path", one.string()}, {"id", "b1"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask("keepSource", {{"path", other.string()}, {"id", "b1"}}), (Json{{"ok", false}}));
  EXPECT_EQ(readFile(Store::bookDir("b1") / "original" / "book.txt"), "first text");
  EXPECT_EQ(ask("keepSource", {{"path", (dir.path() / "empty.txt").string()}, {"id", "b1"}}), (Json{{"ok", false}}));

  Json found = ask("revealSources", {{"id", "b1"}, {"paths", {one.string(), "/gone/book.txt", "/gone/else.txt"}}});
  EXPECT_EQ(found, (Json{{"found", 2}, {"copies", 1}}));
}

TEST_F(StudioOpsTest, AudioSaveWritesOnlyInsideTheBookOrThePreviews) {
  const std::string b64 = "UklGRg==";  // "RIFF"
  struct Case {
    const char* name;
    Json args;
    bool ok;
  };
  const std::string previews = Store::previews().string();
  const std::vector<Case> cases = {
      {"take", Json{{"book", "b1"}, {"file", "t.wav"}, {"b64", b64}}, true},
      {"take with dots", Json{{"book", "b1"}, {"file", "../t.wav"}, {"b64", b64}}, false},
      {"take in a folder", Json{{"book", "b1"}, {"file", "a/t.wav"}, {"b64", b64}}, false},
      {"preview", Json{{"path", previews + "/p.wav"}, {"b64", b64}}, true},
      {"previews itself", Json{{"path", previews}, {"b64", b64}}, false},
      {"outside", Json{{"path", previews + "/../p.wav"}, {"b64", b64}}, false},
      {"not base64", Json{{"book", "b1"}, {"file", "t.wav"}, {"b64", "UklG Rg=="}}, false},
      {"empty", Json{{"book", "b1"}, {"file", "t.wav"}, {"b64", ""}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ask("audioSave", c.args)["ok"], c.ok) << c.name;
  EXPECT_EQ(readFile(Store::bookDir("b1") / "audio" / "t.wav"), "RIFF");
  EXPECT_EQ(ask("previewPath", {{"id", "b:narrator"}, {"lang", "ar"}, {"style", ""}})["path"],
            (Store::previews() / "b-narrator-ar-.wav").string());
  Json exist = ask("filesExist", {{"book", "b1"}, {"files", {"t.wav", "u.wav"}}});
  EXPECT_EQ(exist, (Json{{"t.wav", true}, {"u.wav", false}}));
}

TEST_F(StudioOpsTest, ImportLinkRepliesTheManuscriptOrOnlyFailure) {
  ov::test::LoopbackHttpServer server;
  const std::string body = "<html><head><title>Harbour Notes</title></head><body><article><h2>Arrival</h2>"
                           "<p>The boats came in one by one as the fog lifted over the bay.</p></article></body></html>";
  server.route("/notes", ov::test::LoopbackHttpServer::Response{200, {{"Content-Type", "text/html"}}, body, false});
  const std::string link = server.base() + "/notes";
  Json r = ask("importLink", {{"url", link}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["link"], link);
  EXPECT_EQ(r["title"], "Harbour Notes");
  EXPECT_EQ(r["chapters"][0]["text"], "# Arrival\n\nThe boats came in one by one as the fog lifted over the bay.");
  // A failure is {"ok": false} with the reason the page words for the user.
  server.route("/program",
               ov::test::LoopbackHttpServer::Response{
                   200, {{"Content-Type", "application/octet-stream"}}, std::string("MZ\0\0", 4) + body, false});
  const std::pair<std::string, const char*> failures[] = {
      {server.base() + "/missing", "linkFailed"},
      {"file:///etc/passwd", "notWebLink"},
      {server.base() + "/program", "notText"},
  };
  for (const auto& [url, reason] : failures)
    EXPECT_EQ(ask("importLink", {{"url", url}}), (Json{{"ok", false}, {"reason", reason}})) << url;
}

// "importCancel" stops a link being read: its reply says so within a second, even while the
// server sends 2 bytes a second, and a later link is read as before.
TEST_F(StudioOpsTest, ImportCancelStopsALinkWithinASecond) {
  ov::test::LoopbackHttpServer server;
  ov::test::LoopbackHttpServer::Response slow{
      200, {{"Content-Type", "text/html"}}, "<html><body><p>" + std::string(400, 'w'), false};
  slow.perSecond = 2;
  server.route("/slow", slow);
  std::optional<std::string> reply;
  bridge.dispatch(Json{{"op", "importLink"}, {"args", Json{{"url", server.base() + "/slow"}}.dump()}},
                  [&](std::optional<std::string> t) { reply = t.value_or(""); });
  ASSERT_TRUE(MainQueue::runUntil([&] { return !server.requests().empty(); }, std::chrono::seconds(30)));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("importCancel"), (Json{{"ok", true}}));
  ASSERT_TRUE(MainQueue::runUntil([&] { return reply.has_value(); }, std::chrono::seconds(1)))
      << "still reading a second after Cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(parseJson(*reply).value_or(Json()), (Json{{"ok", false}, {"reason", "cancelled"}, {"cancelled", true}}));

  server.route("/after",
               ov::test::LoopbackHttpServer::Response{
                   200,
                   {{"Content-Type", "text/html"}},
                   "<html><body><p>The boats came in one by one as the fog lifted over the bay.</p></body></html>",
                   false});
  EXPECT_EQ(ask("importLink", {{"url", server.base() + "/after"}})["ok"], true);
}

// A Cancel pressed while a reading still waits for a thread of the pool ends it all the same:
// its reply says it was cancelled, and the link is never fetched nor the file read.
TEST_F(StudioOpsTest, ImportCancelBeforeTheReadingStartsEndsIt) {
  ov::test::LoopbackHttpServer server;
  server.route("/page",
               ov::test::LoopbackHttpServer::Response{
                   200,
                   {{"Content-Type", "text/html"}},
                   "<html><body><p>The boats came in one by one as the fog lifted over the bay.</p></body></html>",
                   false});
  // A file in the library: it may be read without being noted as one the person chose.
  const fs::path md = Store::bookDir("b1") / "Tale.md";
  writeText(md, "# Chapter One\n\nFirst line.\n");
  const std::pair<std::string, Json> readings[] = {{"importLink", {{"url", server.base() + "/page"}}},
                                                   {"importPath", {{"path", md.string()}}}};
  for (const auto& [op, args] : readings) {
    SCOPED_TRACE(op);
    // Every thread of the pool held until the Cancel is in (and at the latest when the case ends).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<void> releaseAtEnd(nullptr, [&release](void*) { release.set_value(); });
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < GlobalPool::threadCount(); ++i)
      GlobalPool::async([released, held] {
        ++*held;
        released.wait();
      });
    ASSERT_TRUE(MainQueue::runUntil([&] { return *held == GlobalPool::threadCount(); }, std::chrono::seconds(30)));
    std::optional<std::string> reply;
    bridge.dispatch(Json{{"op", op}, {"args", args.dump()}},
                    [&](std::optional<std::string> t) { reply = t.value_or(""); });
    EXPECT_EQ(ask("importCancel"), (Json{{"ok", true}}));
    releaseAtEnd.reset();
    ASSERT_TRUE(MainQueue::runUntil([&] { return reply.has_value(); }, std::chrono::seconds(30)));
    const Json r = parseJson(*reply).value_or(Json());
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["reason"], "cancelled");
    EXPECT_EQ(r["cancelled"], true);
  }
  EXPECT_TRUE(server.requests().empty()) << "the link was fetched after its Cancel";
}

TEST_F(StudioOpsTest, ImportReadsAManuscriptAndMergesSeveralFiles) {
  const fs::path md = dir.path() / "docs" / "Tale.md";
  writeText(md, "# Chapter One\n\nFirst line.\n\nSecond line.\n");
  noteSourceFile(md);  // chosen by the person
  Json r = ask("importPath", {{"path", md.string()}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["file"], "Tale.md");
  EXPECT_EQ(r["path"], md.string());
  ASSERT_FALSE(r["chapters"].empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (Json{{"event", "importing"}, {"name", "Tale.md"}}));
  for (const char* gone : {"nothing.txt", "nothing.pdf", "nothing.png"}) {
    noteSourceFile(dir.path() / gone);  // chosen, then gone
    EXPECT_EQ(ask("importPath", {{"path", (dir.path() / gone).string()}}),
              (Json{{"ok", false}, {"reason", "missing"}, {"file", gone}}));
  }

  writeText(dir.path() / "docs" / "a 10.txt", "Hello");
  writeText(dir.path() / "docs" / "a 2.txt", "# B\n\nThere");
  panels.answers = {{dir.path() / "docs" / "a 10.txt", dir.path() / "docs" / "missing.txt", dir.path() / "docs" / "a 2.txt"}};
  events.clear();
  Json merged = ask("importDoc");
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "importing"}, {"name", "3"}}}));
  ASSERT_EQ(merged["ok"], true) << merged.dump();
  EXPECT_EQ(merged["file"], "a 2.txt");
  ASSERT_EQ(merged["chapters"].size(), 2u);
  EXPECT_EQ(merged["chapters"][0]["text"].get<std::string>().rfind("# B", 0), 0u);
  EXPECT_EQ(merged["chapters"][1]["text"].get<std::string>().rfind("# a 10\n\nHello", 0), 0u);
  EXPECT_EQ(merged["chapters"][1]["file"], "a 10.txt");
  EXPECT_EQ(merged["paths"].size(), 2u);
  // The file that could not be read is named, not dropped in silence.
  EXPECT_EQ(merged["leftOut"], Json::parse(R"([{"file":"missing.txt","reason":"missing"}])"));

  // A manuscript read only in part says which part was left out and why.
  std::string deep = "<html><body><p>Read in full.</p>";
  for (int i = 0; i < 300; ++i) deep += "<div>";
  const fs::path html = dir.path() / "docs" / "Deep.html";
  writeText(html, deep + "Out of reach.</body></html>");
  noteSourceFile(html);
  Json partly = ask("importPath", {{"path", html.string()}});
  EXPECT_EQ(partly["ok"], true);
  EXPECT_EQ(partly["leftOut"], Json::parse(R"([{"part":"","reason":"tooDeep"}])"));

  EXPECT_EQ(ask("importDoc"), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(ask("importDocs"), (Json{{"docs", Json::array()}}));
}

// A FIFO or a device picked as a manuscript is refused at once and later imports still run.
TEST_F(StudioOpsTest, ImportRefusesFifosAndDevicesAndGoesOnServing) {
  const fs::path docs = dir.path() / "docs", fifo = docs / "pipe.txt", zero = docs / "zero.md", good = docs / "good.txt";
  writeText(good, "Once upon a time.");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& p : {fifo, zero, fs::path("/dev/zero")}) {
    noteSourceFile(p);  // chosen by the person
    EXPECT_EQ(ask("importPath", {{"path", p.string()}}),
              (Json{{"ok", false}, {"reason", "notAFile"}, {"file", p.filename().string()}}));
  }

  panels.answers = {{fifo, zero, good}};
  Json docsReply = ask("importDocs");
  ASSERT_EQ(docsReply["docs"].size(), 3u) << docsReply.dump();
  EXPECT_EQ(docsReply["docs"][0]["reason"], "notAFile");
  EXPECT_EQ(docsReply["docs"][1]["reason"], "notAFile");
  EXPECT_EQ(docsReply["docs"][2]["chapters"][0]["text"], "Once upon a time.");
  EXPECT_EQ(ask("importPath", {{"path", good.string()}})["ok"], true);
}

// OCR of a long scan reports its pages and stops on "importCancel"; the reading replies that
// it was cancelled, and later imports run as before.
TEST_F(StudioOpsTest, ImportReportsOcrPagesAndStopsOnCancel) {
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [";
  const int pages = 400;
  for (int i = 0; i < pages; ++i) pdf += std::to_string(3 + i) + " 0 R ";
  pdf += "] /Count " + std::to_string(pages) + " >> endobj\n";
  for (int i = 0; i < pages; ++i)
    pdf += std::to_string(3 + i) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n";
  pdf += "trailer << /Root 1 0 R /Size " + std::to_string(3 + pages) + " >>\n%%EOF\n";
  const fs::path scan = dir.path() / "docs" / "Scan.pdf";
  writeText(scan, pdf);
  noteSourceFile(scan);  // chosen by the person

  std::optional<std::string> reply;
  bridge.dispatch(Json{{"op", "importPath"}, {"args", Json{{"path", scan.string()}}.dump()}},
                  [&](std::optional<std::string> t) { reply = t.value_or(""); });
  const Json* first = waitEvent("importProgress", [](const Json&) { return true; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (Json{{"event", "importProgress"}, {"name", "Scan.pdf"}, {"done", 1}, {"total", pages}}));
  EXPECT_EQ(ask("importCancel"), (Json{{"ok", true}}));
  ASSERT_TRUE(MainQueue::runUntil([&] { return reply.has_value(); }, std::chrono::seconds(120)));
  EXPECT_EQ(parseJson(*reply).value_or(Json()),
            (Json{{"ok", false}, {"reason", "cancelled"}, {"cancelled", true}, {"file", "Scan.pdf"}}));
  int done = 0;
  for (const Json& e : events)
    if (e["event"] == "importProgress") done = std::max(done, e["done"].get<int>());
  EXPECT_LT(done, pages);

  // Cancel stops only what runs when it comes.
  const fs::path md = dir.path() / "docs" / "After.md";
  writeText(md, "Text after the cancel.");
  noteSourceFile(md);
  EXPECT_EQ(ask("importPath", {{"path", md.string()}})["ok"], true);
}

TEST_F(StudioOpsTest, VideoOpsChooseDrawAndExportThroughThePanels) {
  publishing::VideoMaker::shared().onEvent = [this](const Json& e) { events.push_back(e); };
  // The backdrop chooser answers empty texts when cancelled, else the file and its name.
  EXPECT_EQ(ask("chooseMedia"), (Json{{"path", ""}, {"name", ""}}));
  panels.answers = {{dir.path() / "clip.mov"}};
  EXPECT_EQ(ask("chooseMedia"), (Json{{"path", (dir.path() / "clip.mov").string()}, {"name", "clip.mov"}}));

  const Json thumbs = ask("videoThumbs", {{"theme", "ocean"}, {"cover", ""}});
  EXPECT_EQ(thumbs["thumbs"]["aurora"], (Store::support() / "thumbs" / "v2-ocean-aurora.jpg").string());
  EXPECT_TRUE(fs::exists(thumbs["thumbs"]["cover"].get<std::string>()));
  const Json still = ask("videoStill", {{"design", "paper"}, {"theme", "ocean"}, {"size", "16:9"}});
  EXPECT_EQ(still["ok"], true);
  EXPECT_TRUE(fs::exists(still["path"].get<std::string>()));

  Json job = {{"name", "a/b"},
              {"design", "paper"},
              {"theme", "ocean"},
              {"size", "1:1"},
              {"quality", "720"},
              {"chapters", {{{"title", "First"}, {"items", {{{"path", tone("v.wav", 1.0).string()}}}}}}}};
  EXPECT_EQ(ask("videoExport", job), (Json{{"ok", false}, {"cancelled", true}}));
  const fs::path out = dir.path() / "out.mp4";
  panels.answers = {{out}};
  EXPECT_EQ(ask("videoExport", job), (Json{{"ok", true}, {"path", out.string()}}));
  EXPECT_EQ(panels.asked, (std::vector<std::string>{"open:Choose a picture or a video for the backdrop",
                                                    "open:Choose a picture or a video for the backdrop",
                                                    "save:a b.mp4 [mp4]", "save:a b.mp4 [mp4]"}));
  const Json* done = waitEvent("video", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "done") << done->dump();
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(ask("videoCancel"), (Json{{"ok", true}}));
  publishing::VideoMaker::shared().onEvent = nullptr;
}

}  // namespace
}  // namespace ov::shell

namespace ov::shell {
namespace {

// Engines published with the manifest tool and served from a loopback server: the page's
// download brings the fast voice in (narration works), and its removal takes it away again
// (narration answers "engine" at once, the folder is gone).
TEST_F(StudioOpsTest, APublishedVoiceEngineDownloadsNarratesAndIsRemoved) {
  const fs::path out = dir.path() / "published";
  const fs::path fakeT3 = dir.path() / "t3.gguf", fakeS3 = dir.path() / "s3.gguf";
  writeText(fakeT3, "GGUF t3 stand-in");
  writeText(fakeS3, "GGUF s3 stand-in");
  const std::string tool = std::string(OV_SOURCE_DIR) + "/tools/engine-manifest";
  const std::string command = "/usr/bin/python3 " + tool + " --out '" + out.string() + "' --part-bytes 65536 " +
                              "voice-fast='" + (fs::path(OV_FAST_PACKS) / "voice-fast").string() + "' voice-t3='" +
                              fakeT3.string() + "' voice-s3='" + fakeS3.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The published manifest is the studio's; the pieces are served on 127.0.0.1.
  const fs::path resources = dir.path() / "resources";
  fs::create_directories(resources / "web");
  fs::copy_file(out / "engines.json", resources / "web" / "engines.json");
  Store::setResources(resources);
  resetEnginesForTesting();
  ov::test::LocalHttpServer server(out);
  ::setenv("OV_ENGINES_BASE", server.base().c_str(), 1);

  EXPECT_EQ(ask("engines")["voice-fast"]["downloadable"], true);
  EXPECT_EQ(ask("engineDownload", {{"group", "voice"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(waitEvent("engine", [](const Json& e) { return e["state"] == "done" || e["state"] == "error"; }));
  std::vector<std::string> states;
  for (const Json& e : events)
    if (e["event"] == "engine" && (states.empty() || states.back() != jsonString(e, "state")))
      states.push_back(jsonString(e, "state"));
  ASSERT_EQ(states.back(), "done");
  EXPECT_EQ(states.front(), "progress");
  EXPECT_EQ(std::count(states.begin(), states.end(), "fileDone"), 3) << Json(states).dump();
  const fs::path installed = dir.path() / "engines" / "voice-fast";
  EXPECT_TRUE(fs::is_regular_file(installed / ".ok"));
  EXPECT_EQ(ask("voiceEngine")["fast"], true);

  Json reply = ask("synth", {{"jobs", {{{"engine", "fast"}, {"id", "d1"}, {"book", "b1"}, {"file", "d1.wav"},
                                        {"text", "Downloaded and speaking."}, {"voice", ""}}}}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"queued", 1}}));
  const Json* take = waitEvent("voice", [](const Json& e) { return e["id"] == "d1" && e["state"] != "start"; });
  ASSERT_TRUE(take);
  EXPECT_EQ((*take)["state"], "done") << take->dump();

  EXPECT_EQ(ask("engineRemove", Json::object())["reason"], "badArgs");
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_EQ(ask("engineRemove", {{"group", "voice"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(ask("voiceEngine")["fast"], false);
  EXPECT_EQ(ask("voiceEngine")["configured"], false);
  EXPECT_EQ(ask("synth", {{"jobs", {{{"engine", "fast"}, {"id", "d2"}, {"book", "b1"}, {"file", "d2.wav"},
                                     {"text", "Gone."}}}}}),
            (Json{{"ok", false}, {"reason", "engine"}}));
  ::unsetenv("OV_ENGINES_BASE");
}

}  // namespace
}  // namespace ov::shell
