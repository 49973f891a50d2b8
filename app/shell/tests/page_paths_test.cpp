// Op calls a hostile page could make with paths: none writes, deletes, copies, shows or probes
// a file outside what the op serves, none follows a link planted inside the library, and none
// makes a folder by being asked. A FIFO in the library or named by the page never holds an op.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "audio/audio_io.h"
#include "audio/playback.h"
#include "library/store.h"
#include "ops_fixture.h"
#include "file_opens.h"
#include "page_paths.h"
#include "platform/files.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using test::writeText;

class PagePathsTest : public test::OpsFixture {
 protected:
  fs::path outside;  // the user's own files, outside the library
  fs::path victim;   // one of them

  void SetUp() override {
    OpsFixture::SetUp();
    outside = dir.path() / "home";
    victim = outside / "notes.txt";
    writeText(victim, "precious");
  }

  std::vector<std::string> booksFolder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Store::books())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path take(const std::string& book, const std::string& name) {
    Samples s(2400, 0.1f);
    fs::path p = Store::bookDir(book) / "audio" / name;
    AudioIO::writeWAV(s, 24000, p, 16);
    return p;
  }

  // Replaces a library folder by a link to a folder outside it, as a planted link would.
  fs::path plantLink(const fs::path& inLibrary, const std::string& outsideName) {
    const fs::path target = outside / outsideName;
    fs::create_directories(target);
    fs::remove_all(inLibrary);
    fs::create_directories(inLibrary.parent_path());
    fs::create_symlink(target, inLibrary);
    return target;
  }

  void synthAndWait(const Json& job) {
    ASSERT_EQ(ask("synth", {{"jobs", {job}}})["ok"], true);
    const std::string id = job["id"];
    ASSERT_TRUE(waitEvent("voice", [&](const Json& e) {
      return e["id"] == id && (e["state"] == "done" || e["state"] == "error");
    })) << id;
  }
};

TEST_F(PagePathsTest, SpeechWritesOnlyTakesAndPreviewsTheStudioNamed) {
  installTinyPack();
  // A job with no book, aimed at a user's file.
  synthAndWait({{"engine", "fast"}, {"id", "p1"}, {"text", "Hello there."}, {"out", victim.string()}});
  EXPECT_EQ(readFile(victim), "precious");

  // Page-made part files: the worker would reuse them and clear old files from their folder.
  const fs::path old = outside / "old-letter.txt";
  writeText(old, "from last year");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
  synthAndWait({{"engine", "fast"},
                {"id", "p2"},
                {"book", "b1"},
                {"file", "p2.wav"},
                {"text", "One. Two."},
                {"partText", "One.\x1fTwo."},
                {"partFiles", (outside / "a.wav").string() + "\x1f" + (outside / "b.wav").string()}});
  EXPECT_TRUE(fs::exists(old));
  EXPECT_FALSE(fs::exists(outside / "a.wav"));
  EXPECT_TRUE(fs::exists(Store::bookDir("b1") / "audio" / "p2.wav"));

  // A book whose "audio" is a link planted to a folder outside.
  const fs::path elsewhere = plantLink(Store::bookDir("b2") / "audio", "linked");
  synthAndWait({{"engine", "fast"}, {"id", "p3"}, {"book", "b2"}, {"file", "t.wav"}, {"text", "Hi."}});
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The preview file "previewPath" names is written.
  const std::string preview = ask("previewPath", {{"id", "b:v"}, {"lang", "en"}, {"style", "s"}})["path"];
  synthAndWait({{"engine", "fast"}, {"id", "p4"}, {"text", "Hello."}, {"out", preview}});
  EXPECT_GT(fs::file_size(preview), 44u);
}

TEST_F(PagePathsTest, WritesAndRemovalsStayInTheLibraryWithoutFollowingLinks) {
  const std::string b64 = "UklGRg==";  // "RIFF"
  const fs::path previews = Store::previews();
  fs::create_symlink(victim, previews / "planted.wav");
  const fs::path linkedAudio = plantLink(Store::bookDir("b2") / "audio", "takes");
  writeText(linkedAudio / "mine.wav", "a user's recording");
  fs::create_directories(Store::support() / "previews-elsewhere");

  struct Case {
    const char* name;
    const char* op;
    Json args;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"save over a preview link", "audioSave", {{"path", (previews / "planted.wav").string()}, {"b64", b64}}, {{"ok", false}}},
      {"save in a linked audio folder", "audioSave", {{"book", "b2"}, {"file", "new.wav"}, {"b64", b64}}, {{"ok", false}}},
      {"save beside the previews", "audioSave",
       {{"path", (Store::support() / "previews-elsewhere" / "p.wav").string()}, {"b64", b64}}, {{"ok", false}}},
      {"save outside by a path", "audioSave", {{"path", victim.string()}, {"b64", b64}}, {{"ok", false}}},
      {"clean a linked audio folder", "bookClean", {{"id", "b2"}, {"keep", Json::array()}}, {{"removed", 0}}},
      {"preview language with a slash", "previewPath", {{"id", "b:v"}, {"lang", "../../x"}, {"style", ""}}, {{"path", ""}}},
      {"preview style with a slash", "previewPath", {{"id", "b:v"}, {"lang", "en"}, {"style", "a/b"}}, {{"path", ""}}},
      {"preview id with a slash", "previewPath", {{"id", "../v"}, {"lang", "en"}, {"style", ""}}, {{"path", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.op, c.args), c.reply) << c.name;
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(linkedAudio / "mine.wav"), "a user's recording");
  EXPECT_FALSE(fs::exists(linkedAudio / "new.wav"));
  EXPECT_FALSE(fs::exists(Store::support() / "previews-elsewhere" / "p.wav"));

  // What these ops are for still works.
  EXPECT_EQ(ask("audioSave", {{"path", (previews / "v-en-.wav").string()}, {"b64", b64}})["ok"], true);
  EXPECT_EQ(ask("audioSave", {{"book", "b1"}, {"file", "t.wav"}, {"b64", b64}})["ok"], true);
  take("b1", "unused.wav");
  EXPECT_EQ(ask("bookClean", {{"id", "b1"}, {"keep", {"t.wav"}}}), (Json{{"removed", 1}}));
}

TEST_F(PagePathsTest, ReadsProbesAndRevealsReachOnlyWhatTheOpServes) {
  const fs::path manuscript = outside / "Tale.md";
  writeText(manuscript, "# One\n\nA line.\n");
  take("b1", "t.wav");
  const std::vector<std::string> before = booksFolder();

  // Never read by the studio nor chosen by the person: not the page's to copy into a book.
  EXPECT_EQ(ask("keepSource", {{"id", "b1"}, {"path", victim.string()}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("keepSource", {{"id", "b1"}, {"path", "/etc/passwd"}}), (Json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(Store::bookDir("b1") / "original" / "notes.txt"));

  struct Case {
    const char* name;
    Json args;
    Json reply;
  };
  const std::vector<Case> probes = {
      {"a user's file", {{"files", {victim.string()}}}, {{victim.string(), false}}},
      {"the support folder", {{"files", {Store::support().string()}}}, {{Store::support().string(), false}}},
      {"out of a book", {{"book", "b1"}, {"files", {"../../../home/notes.txt"}}}, {{"../../../home/notes.txt", false}}},
      {"a take", {{"book", "b1"}, {"files", {"t.wav"}}}, {{"t.wav", true}}},
      {"a new book's take", {{"book", "new-one"}, {"files", {"t.wav"}}}, {{"t.wav", false}}},
  };
  for (const Case& c : probes) EXPECT_EQ(ask("filesExist", c.args), c.reply) << c.name;

  host.revealed.clear();
  EXPECT_EQ(ask("reveal", {{"path", victim.string()}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("reveal", {{"path", "/etc/shadow"}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("revealSources", {{"id", "b1"}, {"paths", {"/etc/passwd", victim.string()}}}),
            (Json{{"found", 0}, {"copies", 0}}));
  EXPECT_TRUE(host.revealed.empty());
  EXPECT_EQ(ask("reveal", {{"path", (Store::bookDir("b1") / "audio" / "t.wav").string()}}), (Json{{"ok", true}}));
  EXPECT_EQ(host.revealed, (std::vector<std::string>{(Store::bookDir("b1") / "audio" / "t.wav").string()}));

  // New ids asked about make no folder; an id whose letter joins a "/" makes no nested one.
  ask("bookLoad", {{"id", "never-made"}});
  ask("bookPaths", {{"id", "never-made-either"}});
  EXPECT_EQ(booksFolder(), before);
  const std::string joining = "\xe0\xb5\x8e/inner";  // U+0D4E takes the "/" into its cluster
  ASSERT_EQ(ask("bookSave", {{"id", joining}, {"json", R"({"id":"x"})"}})["ok"], true);
  EXPECT_TRUE(fs::exists(Store::books() / "inner" / "project.json"));
  EXPECT_FALSE(fs::exists(Store::books() / "\xe0\xb5\x8e"));

  // A manuscript the page names but the person never chose is not read, so it is no source
  // to keep or show; one inside the library is; once the person drops it on the window, it is.
  const Json refused = ask("importPath", {{"path", manuscript.string()}});
  EXPECT_EQ(refused, (Json{{"ok", false}, {"reason", "notChosen"}, {"file", "Tale.md"}}));
  EXPECT_EQ(ask("importPath", {{"path", victim.string()}})["reason"], "notChosen");
  EXPECT_EQ(ask("keepSource", {{"id", "b1"}, {"path", manuscript.string()}}), (Json{{"ok", false}}));
  EXPECT_FALSE(isNotedSource(manuscript));
  const fs::path linkedOut = Store::bookDir("b1") / "Tale.md";
  fs::create_symlink(manuscript, linkedOut);
  EXPECT_EQ(ask("importPath", {{"path", linkedOut.string()}})["reason"], "notChosen");
  fs::remove(linkedOut);
  writeText(Store::books() / "Inside.md", "# Inside\n\nA line.\n");
  EXPECT_EQ(ask("importPath", {{"path", (Store::books() / "Inside.md").string()}})["ok"], true);
  fs::remove(Store::books() / "Inside.md");
  events.clear();
  routeFile(ctx, manuscript);
  ASSERT_NE(waitEvent("imported", [](const Json&) { return true; }), nullptr);
  EXPECT_EQ(events.back()["ok"], true);
  ASSERT_EQ(ask("importPath", {{"path", manuscript.string()}})["ok"], true);
  EXPECT_EQ(ask("keepSource", {{"id", "b1"}, {"path", manuscript.string()}}), (Json{{"ok", true}}));
  EXPECT_EQ(readFile(Store::bookDir("b1") / "original" / "Tale.md"), "# One\n\nA line.\n");
  host.revealed.clear();
  EXPECT_EQ(ask("revealSources", {{"id", "b1"}, {"paths", {manuscript.string()}}}), (Json{{"found", 1}, {"copies", 0}}));
  EXPECT_EQ(host.revealed, (std::vector<std::string>{manuscript.string()}));
}

// A FIFO answers at once as no file: nothing waits for a writer that never comes.
TEST_F(PagePathsTest, AFifoInTheLibraryOrFromThePageHoldsNothing) {
  Playback::setSinkForTesting("fakesink sync=true");
  const fs::path fifo = Store::bookDir("b1") / "audio" / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directories(Store::bookDir("b2"));
  ASSERT_EQ(::mkfifo((Store::bookDir("b2") / "project.json").c_str(), 0644), 0);
  ASSERT_TRUE(Store::saveBook("b3", R"({"id":"b3","title":"Plain"})"));
  const fs::path voice = Store::myVoices() / "Piped";
  fs::create_directories(voice);
  writeText(voice / "speaker_emb.npy", "x");
  ASSERT_EQ(::mkfifo((voice / "voice.json").c_str(), 0644), 0);

  EXPECT_EQ(ask("play", {{"path", fifo.string()}}), (Json{{"ok", false}}));
  const Json books = ask("bookList")["books"];
  // The book whose project file is a FIFO is listed as damaged, without being read.
  ASSERT_EQ(books.size(), 2u) << books.dump();
  EXPECT_EQ(books[0]["id"], "b3");
  EXPECT_EQ(books[1], (Json{{"id", "b2"}, {"damaged", "notAFile"}}));
  EXPECT_EQ(ask("bookLoad", {{"id", "b2"}}), (Json{{"damaged", "notAFile"}}));
  const Json voices = ask("voiceList");
  EXPECT_NE(voices.dump().find("Piped"), std::string::npos) << voices.dump();

  // A chapter preview with a FIFO take, and one with a FIFO music bed, each end.
  for (const Json& job : {Json{{"token", "t1"}, {"chapters", {{{"title", "One"}, {"items", {{{"path", fifo.string()}}}}}}}},
                          Json{{"token", "t2"},
                               {"music", {{"path", fifo.string()}}},
                               {"chapters", {{{"title", "One"}, {"items", {{{"path", take("b1", "a.wav").string()}}}}}}}}}) {
    events.clear();
    ASSERT_EQ(ask("previewChapter", job), (Json{{"ok", true}}));
    const Json* end = waitEvent("preview", [](const Json& e) { return e["state"] != "progress"; }, std::chrono::seconds(60));
    ASSERT_TRUE(end) << job.dump();
  }
  Playback::setSinkForTesting("");
}

}  // namespace
}  // namespace ov::shell
