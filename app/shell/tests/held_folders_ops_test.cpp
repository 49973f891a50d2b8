// The ops against another process that swaps a folder for a link out of the library (or out of
// the folder the person chose) while they work: nothing outside is written, read back to the
// page, or removed, and a take goes where the studio's opened folder is.
#include <gtest/gtest.h>

#include "library/manuscript.h"
#include "library/store.h"
#include "ops_fixture.h"
#include "page_paths.h"
#include "platform/tests/swapping_folder.h"
#include "studio_ops.h"
#include "test_pages.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using test::writeText;

class HeldFoldersOpsTest : public test::OpsFixture {
 protected:
  void SetUp() override {
    OpsFixture::SetUp();
    outside = dir.path() / "outside";
    writeText(outside / "book.txt", "The secret text of someone else.");
    writeText(outside / "voice.json", R"({"name":"Theirs"})");
    writeText(outside / "project.json", R"({"id":"b1","title":"Theirs"})");
    before = ov::test::snapshot(outside);
  }
  void expectOutsideUntouched() { EXPECT_EQ(ov::test::snapshot(outside), before); }

  fs::path outside;
  std::map<std::string, std::string> before;
};

constexpr int kRounds = 200;

TEST_F(HeldFoldersOpsTest, ImportReadsOnlyTheFileThePersonChose) {
  const fs::path docs = dir.path() / "docs", chosen = docs / "book.txt";
  writeText(chosen, "The person's own book.");
  noteSourceFile(chosen);
  ov::test::SwappingFolder swap(docs, outside);
  int read = 0, leaked = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Json r = ask("importPath", {{"path", chosen.string()}});
    if (r.value("ok", false)) ++read;
    if (r.dump().find("secret") != std::string::npos) ++leaked;
  }
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  EXPECT_GT(read, 0);
  EXPECT_EQ(leaked, 0);
  // Nor is the other file chosen for good by the attempts.
  EXPECT_FALSE(isNotedSource(outside / "book.txt"));
  EXPECT_EQ(ask("importPath", {{"path", (outside / "book.txt").string()}})["reason"], "notChosen");
}

TEST_F(HeldFoldersOpsTest, KeepSourceAndRenameNeverWriteThroughASwappedFolder) {
  const fs::path chosen = dir.path() / "docs" / "book.txt";
  writeText(chosen, "The person's own book.");
  noteSourceFile(chosen);
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1"})"}})["ok"], true);
  writeText(Store::myVoices() / "v1" / "voice.json", R"({"name":"Mine"})");
  {
    ov::test::SwappingFolder book(Store::books() / "b1", outside), voice(Store::myVoices() / "v1", outside);
    for (int i = 0; i < kRounds; ++i) {
      ask("keepSource", {{"path", chosen.string()}, {"id", "b1"}});
      ask("voiceRename", {{"id", "u:v1"}, {"name", "Round " + std::to_string(i)}});
      ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1","round":)" + std::to_string(i) + "}"}, {"force", true}});
      ask("bookClean", {{"id", "b1"}, {"keep", Json::array()}});
    }
    EXPECT_GT(book.swaps(), 0);
    EXPECT_GT(voice.swaps(), 0);
  }
  expectOutsideUntouched();
}

// A book's "audio" folder replaced by a link while its takes wait in the queue: the worker
// writes into the folder the studio opened, never through the link.
TEST_F(HeldFoldersOpsTest, TakesGoToTheFolderOpenedWhenQueued) {
  installTinyPack();
  ASSERT_EQ(ask("bookSave", {{"id", "b1"}, {"json", R"({"id":"b1"})"}})["ok"], true);
  Json jobs = Json::array();
  for (int i = 1; i <= 12; ++i)
    jobs.push_back({{"engine", "fast"},
                    {"id", "l" + std::to_string(i)},
                    {"book", "b1"},
                    {"file", "l" + std::to_string(i) + ".wav"},
                    {"text", "Line number " + std::to_string(i) + "."}});
  ASSERT_EQ(ask("synth", {{"jobs", jobs}})["queued"], 12);
  const fs::path audio = Store::books() / "b1" / "audio", moved = Store::books() / "b1" / "audio-moved";
  fs::rename(audio, moved);
  fs::create_symlink(outside, audio);
  ASSERT_TRUE(waitEvent("voice", [](const Json& e) { return e["id"] == "l12" && e["state"] != "start"; }));
  int done = 0;
  for (const Json& e : events) {
    if (e["event"] != "voice" || e["state"] != "done") continue;
    ++done;
    // The page hears of the take by the folder's name when it was opened.
    EXPECT_EQ(e["out"].get<std::string>().rfind(audio.string() + "/", 0), 0u) << e.dump();
  }
  EXPECT_EQ(done, 12);
  for (int i = 1; i <= 12; ++i) EXPECT_TRUE(fs::exists(moved / ("l" + std::to_string(i) + ".wav"))) << i;
  expectOutsideUntouched();
}

// importPath reads the file it opened through /proc/self/fd/N: every kind, a folder-form
// document among them, reads as it does by its name, and the reply names the person's file,
// never the descriptor's path.
TEST_F(HeldFoldersOpsTest, EveryKindReadsThroughItsOpenedFileAsByItsName) {
  const fs::path docs = dir.path() / "docs", fixtures = fs::path(OV_SOURCE_DIR) / "app/library/tests/fixtures";
  fs::create_directories(docs);
  std::vector<std::string> names;
  for (const char* name : {"english.docx", "english.odt", "english.rtf", "english.html", "english.webarchive",
                           "arabic.webarchive", "columns.pdf", "scanned.pdf"}) {
    fs::copy_file(fixtures / name, docs / name);
    names.push_back(name);
  }
  fs::copy_file(fixtures / "epub" / "lantern-epub3.epub", docs / "Lantern.epub");
  names.push_back("Lantern.epub");
  writeText(docs / "Story.rtfd" / "TXT.rtf", R"({\rtf1\ansi{\fonttbl\f0 Helvetica;}\f0\fs24 Once upon a time.\par})");
  names.push_back("Story.rtfd");
  names.push_back("Story.rtfd/");
  testpages::writePng(docs / "Page one.png", testpages::renderPage(testpages::englishSample(2), 1240, 1754, false));
  names.push_back("Page one.png");
  for (const std::string& name : names) {
    const fs::path file = docs / name;
    noteSourceFile(file);
    const Json byName = Manuscript::read(file);
    events.clear();
    Json r = ask("importPath", {{"path", file.string()}});
    ASSERT_EQ(r["ok"], true) << name << " " << r.dump();
    EXPECT_EQ(r.dump().find("/proc/"), std::string::npos) << name << " " << r.dump();
    for (const Json& e : events) EXPECT_EQ(e.dump().find("/proc/"), std::string::npos) << name << " " << e.dump();
    EXPECT_EQ(r["path"], file.string()) << name;
    EXPECT_EQ(r["file"], file.filename().empty() ? file.parent_path().filename().string() : file.filename().string());
    for (const char* key : {"title", "author", "chapters"}) EXPECT_EQ(r[key], byName[key]) << name << " " << key;
  }
}

// A NUL ends the name the system reads: "good.txt\0/../secret.txt" would read one file and
// name another.
TEST_F(HeldFoldersOpsTest, PathsHoldingNulAreRefused) {
  const fs::path good = dir.path() / "docs" / "good.txt";
  writeText(good, "Good text.");
  noteSourceFile(good);
  const std::string nul = good.string() + std::string("\0/../secret.txt", 15);
  EXPECT_EQ(ask("importPath", {{"path", nul}})["ok"], false);
  EXPECT_EQ(ask("keepSource", {{"path", nul}, {"id", "b1"}}), (Json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(Store::books() / "b1" / "original" / "secret.txt"));
  EXPECT_EQ(ask("play", {{"path", nul}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("bookSave", {{"id", std::string("b\0x", 3)}, {"json", "{}"}})["ok"], false);
  EXPECT_EQ(ask("audioSave", {{"book", "b1"}, {"file", std::string("t\0.wav", 6)}, {"b64", "UklGRg=="}})["ok"], false);
}

}  // namespace
}  // namespace ov::shell
