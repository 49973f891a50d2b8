/*
 * Checks how Engines turns a JSON manifest and the files on disk into answers about which engines
 * are installed, usable or downloadable. The fixture points the environment at a temporary folder,
 * load() writes a manifest there and builds an Engines from it, and the tests then place files
 * under engines() and ask. The environment has to be set before the calls that depend on it, and
 * since it belongs to the whole process it is cleared after each test. Download progress is
 * imitated by setting queue and current directly.
 */
#include "engines/engines.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace ov {
namespace {

// Has the form of a SHA-256 in lower-case hex, which is what the manifest checks need; the same
// length in capitals is refused for download further down.
const std::string kSha(64, 'a');

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv copies the text, so the temporary path behind c_str() may die at the end of this
    // statement.
    setenv("OV_ENGINES_DIR", (tmp.path() / "engines").c_str(), 1);
    // A value inherited from the shell would rewrite the part addresses that the tests compare.
    unsetenv("OV_ENGINES_BASE");
  }
  // Runs even when an ASSERT leaves a test early, so a base address set in the middle of a test
  // cannot reach the next one.
  void TearDown() override {
    unsetenv("OV_ENGINES_DIR");
    unsetenv("OV_ENGINES_BASE");
  }
  // Each call overwrites the same engines.json, so a second load in one test replaces the first
  // manifest. The manifest lies beside the engines folder, not in it, and survives when a test
  // removes that folder.
  Engines load(const Json& manifest) {
    atomicWrite(tmp.path() / "engines.json", toJson(manifest));
    return Engines(tmp.path() / "engines.json");
  }
  fs::path engines() const { return tmp.path() / "engines"; }
  // Only the size matters, the content is filler. Writing the same path again replaces the file,
  // which is how a test moves from 99 to 100 bytes.
  void writeBytes(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    atomicWrite(p, std::string(n, 'x'));
  }
  // GoogleTest builds a new fixture for each test, so each starts with its own folder and no files
  // from another.
  TempDir tmp{"test"};
};

TEST_F(EnginesTest, ReadsMembersWithDefaultsAndSkipsNotes) {
  auto e = load({{"_note", {{"group", "voice"}}},
                 {"voice-t3", {{"group", "voice"}, {"file", "t3.gguf"}, {"bytes", 10.9}, {"sha256", kSha}}},
                 {"listen", {{"bytes", "12"}, {"unzip", 5}, {"partBytes", 0}}},
                 {"broken", "not an object"}});
  // The ids come back sorted, not in manifest order. "_note" is left out although it is an object
  // with a group, and "broken" because its value is no object.
  EXPECT_EQ(e.ids(), (std::vector<std::string>{"listen", "voice-t3"}));
  const auto* t3 = e.spec("voice-t3");
  // Stops the test here when the id is unknown, before the null pointer is read below.
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->bytes, 10);  // a fraction is cut off
  const auto* listen = e.spec("listen");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->group, "listen");
  EXPECT_EQ(listen->file, "listen");
  // Values of the wrong type fall back instead of being converted: the string "12" gives 0 bytes
  // and the number 5 gives no unzip folder. A partBytes of 0 falls back to the default as well.
  EXPECT_EQ(listen->bytes, 0);
  EXPECT_FALSE(listen->unzip);
  EXPECT_EQ(listen->partBytes, Engines::kDefaultPartBytes);
  Json status = e.status();
  EXPECT_FALSE(status.contains("_note"));
  EXPECT_FALSE(status.contains("broken"));
  // The two groups are "voice" and "listen"; an entry that names no group forms one under its own
  // id.
  EXPECT_EQ(status["_groups"].size(), 2u);
}

TEST_F(EnginesTest, UnparsablePartUrlsDropAndTheBaseIsRewritten) {
  const std::string base = Engines::kDownloadBase;
  Json parts = {base + "t3.part0", "not a url", base + "t3.part1", "https://elsewhere.example/x"};
  auto plain = load({{"voice-t3", {{"parts", parts}}}});
  EXPECT_EQ(plain.spec("voice-t3")->parts,
            (std::vector<std::string>{base + "t3.part0", base + "t3.part1", "https://elsewhere.example/x"}));

  setenv("OV_ENGINES_BASE", "http://127.0.0.1:8080/", 1);
  // A string that is no URL costs only itself, so four parts leave three, while one element that
  // is no string, the 3 here, empties the whole list.
  auto local = load({{"voice-t3", {{"parts", parts}}}, {"mixed", {{"parts", {base + "a", 3}}}}});
  EXPECT_EQ(local.spec("voice-t3")->parts, (std::vector<std::string>{"http://127.0.0.1:8080/t3.part0",
                                                                     "http://127.0.0.1:8080/t3.part1",
                                                                     "https://elsewhere.example/x"}));
  EXPECT_TRUE(local.spec("mixed")->parts.empty());  // not an array of strings
  // Every occurrence of the base is replaced, not just one at the start of the text.
  EXPECT_EQ(Engines::testHost("x" + base + base), "xhttp://127.0.0.1:8080/http://127.0.0.1:8080/");
}

TEST_F(EnginesTest, NoManifestGivesAnEmptyStatus) {
  Engines e(tmp.path() / "missing.json");
  Json s = e.status();
  // Counted before the lookups below, because operator[] on a missing key would add it as null,
  // and null also passes empty().
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s["_groups"].empty());
  EXPECT_EQ(s["_all"]["installed"], false);
  EXPECT_EQ(s["_all"]["have"], 0);
  // Needed beside the comparison above, since a floating 0.0 would equal 0 too.
  EXPECT_TRUE(s["_all"]["have"].is_number_integer());
  EXPECT_EQ(s["_all"]["total"], 0);
  EXPECT_EQ(s["_all"]["group"], "");
  EXPECT_EQ(s["_all"]["state"], "idle");
  EXPECT_EQ(s["_all"]["dir"], engines().string());
  // With no engines at all the answer is false, not true for want of a counterexample.
  EXPECT_FALSE(e.allInstalled());
}

TEST_F(EnginesTest, PlainFileInstalledBySizeAndPartialCounted) {
  auto e = load({{"voice-t3", {{"group", "voice"}, {"file", "t3.gguf"}, {"bytes", 100}}},
                 {"voice-s3", {{"group", "voice"}, {"file", "s3.gguf"}, {"bytes", 50}}}});
  writeBytes(engines() / "t3.gguf", 99);  // one byte short
  writeBytes(engines() / "t3.gguf.partial", 40);
  writeBytes(engines() / "s3.gguf.partial", 80);  // more than the file: capped
  EXPECT_FALSE(e.installed("voice-t3"));
  // The 99 bytes under the final name count for nothing because the size is not exact; the 40 come
  // from the .partial file. With the other engine capped at 50 the sum is 90 of 150.
  EXPECT_EQ(e.have({"voice-t3"}), 40);
  EXPECT_EQ(e.have({"voice-s3"}), 50);
  EXPECT_EQ(e.haveBytes(), 90);
  EXPECT_EQ(e.totalBytes(), 150);

  writeBytes(engines() / "t3.gguf", 100);
  writeBytes(engines() / "real-s3.gguf", 50);
  fs::create_symlink(engines() / "real-s3.gguf", engines() / "s3.gguf");
  EXPECT_TRUE(e.installed("voice-t3"));
  EXPECT_TRUE(e.installed("voice-s3"));  // through its link
  EXPECT_TRUE(e.allInstalled());
  // The .partial files are still there but add nothing to a complete engine: 100 + 50 gives 150.
  // An unknown id adds 0.
  EXPECT_EQ(e.have({"voice-t3", "voice-s3", "unknown"}), 150);
  EXPECT_EQ(e.total({"voice-t3", "unknown"}), 100);
}

TEST_F(EnginesTest, AMissingFileIsNotInstalledEvenWithoutAKnownSize) {
  auto e = load({{"voice-t3", {{"group", "voice"}, {"file", "t3.gguf"}}}});
  EXPECT_FALSE(e.installed("voice-t3"));
  EXPECT_FALSE(e.usable("voice-t3"));
  EXPECT_FALSE(e.allInstalled());
  writeBytes(engines() / "t3.gguf", 0);
  EXPECT_TRUE(e.installed("voice-t3"));  // the size in the manifest, 0, is met
}

TEST_F(EnginesTest, UnpackedFolderStampDecidesInstalledAndModelsDecideUsable) {
  auto e = load({{"voice-fast", {{"group", "voice"}, {"unzip", "kokoro"}, {"sha256", kSha}}}});
  EXPECT_EQ(*e.path("voice-fast"), engines() / "kokoro");
  EXPECT_FALSE(e.installed("voice-fast"));
  EXPECT_FALSE(e.usable("voice-fast"));

  fs::create_directories(engines() / "kokoro");
  atomicWrite(engines() / "kokoro" / ".ok", kSha + "\n");
  EXPECT_FALSE(e.installed("voice-fast"));  // the line end makes it differ
  EXPECT_FALSE(e.usable("voice-fast"));
  // A model in the folder makes the engine usable while the stamp is still wrong, so usable() can
  // be true where installed() is false.
  atomicWrite(engines() / "kokoro" / "vocoder.int8.onnx", "m");
  EXPECT_TRUE(e.usable("voice-fast"));
  atomicWrite(engines() / "kokoro" / ".ok", kSha);
  EXPECT_TRUE(e.installed("voice-fast"));
}

// A stamp that is a FIFO, a folder or a huge file (left by a sync tool or a person) reads as no
// stamp: nothing blocks or fills the memory, and the engine is not taken for installed.
TEST_F(EnginesTest, AStampThatIsNoSmallFileIsNoStamp) {
  auto e = load({{"voice-fast", {{"group", "voice"}, {"unzip", "kokoro"}, {"sha256", kSha}}}});
  const fs::path stamp = engines() / "kokoro" / ".ok";
  // The huge stamp begins with the right checksum, so reading only its first 64 characters would
  // wrongly accept it. Opening a FIFO for reading normally waits for a writer, so a plain read
  // would hang the test.
  const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directories(stamp); }},
      {"huge", [&] { atomicWrite(stamp, kSha + std::string(8192, ' ')); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    // Each kind uses the same path, and mkfifo fails if something is already there.
    fs::remove_all(engines() / "kokoro");
    fs::create_directories(engines() / "kokoro");
    make();
    EXPECT_FALSE(e.installed("voice-fast"));
  }
}

// An engine placed in the folder by hand, for a manifest entry that names no checksum: the
// file or folder counts once it holds what the workers load; an entry with a checksum still
// needs its stamp or exact size.
TEST_F(EnginesTest, EnginesPlacedByHandCountWhenTheManifestHasNoChecksum) {
  struct Case {
    const char* what;
    Json entry;
    std::vector<std::pair<std::string, size_t>> files;  // under the engines folder, with sizes
    // Expected alike from installed(), usable() and the group's status.
    bool installed;
  };
  const std::vector<Case> cases = {
      {"a voice pack folder with its model",
       {{"unzip", "pack"}},
       {{"pack/model.int8.onnx", 5}, {"pack/tokens.txt", 3}},
       true},
      {"a voice pack folder with its vocoder", {{"unzip", "pack"}}, {{"pack/vocoder.int8.onnx", 5}}, true},
      {"a diacritics folder", {{"unzip", "pack"}}, {{"pack/catt.onnx", 5}}, true},
      {"the older diacritics folder", {{"unzip", "pack"}}, {{"pack/shakkala.bin", 5}}, true},
      {"a folder without a model", {{"unzip", "pack"}}, {{"pack/tokens.txt", 3}}, false},
      {"a model beside the folder", {{"unzip", "pack"}}, {{"model.int8.onnx", 3}}, false},
      {"a folder when the manifest has a checksum",
       {{"unzip", "pack"}, {"sha256", kSha}},
       {{"pack/model.int8.onnx", 5}},
       false},
      {"a model file of unknown size", {{"file", "m.gguf"}}, {{"m.gguf", 7}}, true},
      {"a model file of the wrong size", {{"file", "m.gguf"}, {"bytes", 100}}, {{"m.gguf", 7}}, false},
      {"a model file when the manifest has a checksum", {{"file", "m.gguf"}, {"sha256", kSha}}, {{"m.gguf", 7}}, false},
      {"nothing placed", {{"file", "m.gguf"}}, {}, false},
  };
  for (const Case& c : cases) {
    // Without this the m.gguf of an earlier row would satisfy the last one, which expects nothing
    // to be found.
    fs::remove_all(engines());
    auto e = load({{"engine", c.entry}});
    for (const auto& [name, size] : c.files) writeBytes(engines() / name, size);
    EXPECT_EQ(e.installed("engine"), c.installed) << c.what;
    EXPECT_EQ(e.usable("engine"), c.installed) << c.what;
    EXPECT_EQ(e.status()["_groups"]["engine"]["installed"], c.installed) << c.what;
  }
}

TEST_F(EnginesTest, StatusSaysWhetherAnEngineIsAFileOrAFolder) {
  auto e = load({{"voice-fast", {{"unzip", "voice-fast"}}}, {"voice-t3", {{"file", "voice-t3.gguf"}}}});
  Json s = e.status();
  EXPECT_EQ(s["voice-fast"]["folder"], true);
  EXPECT_EQ(s["voice-fast"]["path"], (engines() / "voice-fast").string());
  EXPECT_EQ(s["voice-t3"]["folder"], false);
  EXPECT_EQ(s["voice-t3"]["path"], (engines() / "voice-t3.gguf").string());
}

TEST_F(EnginesTest, StatusMarksTheActiveAndQueuedGroups) {
  auto e = load({{"voice-t3", {{"group", "voice"}, {"bytes", 10}}},
                 {"listen", {{"group", "listen"}, {"bytes", 5}}},
                 {"write", {{"group", "write"}, {"bytes", 7}}}});
  // With current unset, the group of the first queued id counts as active, so "voice" is both
  // active and queued while "listen" is only queued.
  e.queue = {"voice-t3", "listen"};  // verifying a complete file: nothing current yet
  Json s = e.status();
  EXPECT_EQ(s["_groups"]["voice"]["active"], true);
  EXPECT_EQ(s["_groups"]["voice"]["queued"], true);
  EXPECT_EQ(s["_groups"]["listen"]["active"], false);
  EXPECT_EQ(s["_groups"]["listen"]["queued"], true);
  EXPECT_EQ(s["_groups"]["write"]["queued"], false);
  EXPECT_EQ(s["_all"]["group"], "voice");
  // Once current is set it wins over the front of the queue, which still holds "voice-t3".
  e.current = std::make_pair(std::string("listen"), 0);
  EXPECT_EQ(e.status()["_all"]["group"], "listen");
  EXPECT_EQ(s["voice-t3"]["bytes"], 10);
  // The entry names neither file nor folder, so its id serves as the file name.
  EXPECT_EQ(s["voice-t3"]["path"], (engines() / "voice-t3").string());
}

TEST_F(EnginesTest, EntriesWithoutSizeChecksumOrPiecesAreNotDownloadable) {
  const std::string base = Engines::kDownloadBase;
  // The first entry has all that a download needs; each of the others spoils one thing, so a
  // refusal points to that one.
  auto e = load({{"full", {{"bytes", 10}, {"sha256", kSha}, {"parts", {base + "f"}}}},
                 {"no-sum", {{"bytes", 10}, {"parts", {base + "f"}}}},
                 {"upper-sum", {{"bytes", 10}, {"sha256", std::string(64, 'A')}, {"parts", {base + "f"}}}},
                 {"no-parts", {{"bytes", 10}, {"sha256", kSha}}}});
  EXPECT_TRUE(e.downloadable("full"));
  EXPECT_FALSE(e.downloadable("no-sum"));
  EXPECT_FALSE(e.downloadable("upper-sum"));
  EXPECT_FALSE(e.downloadable("no-parts"));
  EXPECT_EQ(e.status()["no-parts"]["downloadable"], false);
}

TEST_F(EnginesTest, EnginesFolderComesFromTheEnvironmentOrTheDataFolder) {
  EXPECT_EQ(Engines::dir(), engines());
  // The fixture does not make this folder, so it has to exist as a result of the dir() call above.
  EXPECT_TRUE(fs::is_directory(engines()));
  unsetenv("OV_ENGINES_DIR");
  // Only the last two path components are compared, because what comes before them depends on the
  // machine and user.
  EXPECT_EQ(Engines::dir().filename(), "engines");
  EXPECT_EQ(Engines::dir().parent_path().filename(), "Orvane Audiobook Studio");
}

}  // namespace
}  // namespace ov
