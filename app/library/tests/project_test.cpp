/*
 * Saves, opens and packages books with Project on a real store on disk, then reads the resulting
 * files back. SetUp builds a fresh store with book "b1" for each fixture test. Project::save turns
 * such a book into a zip with a manifest, ovab.json, and Project::open puts the zip back into the
 * library under a free id with its paths rewritten. Small helpers list folders and archives in
 * sorted order and turn a thrown error into its message, so that failure tests can compare both
 * the error and the unchanged state of the disk. The store override and the interface language are
 * shared by the whole process, so tests that change them also put them back.
 */
#include "project.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <regex>
#include <unistd.h>

#include "audio/audio_err.h"
#include "audio/lang.h"
#include "app_globals.h"
#include "platform/files.h"
#include "platform/json.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;
using testing::zipBytes;

// Runs as a static initialiser, before main and so before any test. The last argument 1 makes
// setenv replace values inherited from the shell, which keeps the tests away from the home and
// data folders of whoever runs them.
const bool kEnvironmentSet = [] {
  const std::string home = std::string(OV_BINARY_DIR) + "/project-test-home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("OV_STORE", (home + "/store-env").c_str(), 1);
  fs::create_directories(home + "/data");  // the Trash lives there
  return true;
}();

// Turns the outcome of a call into one comparable string: "" when nothing was thrown, the bare
// message for an AudioErr, and "other: " plus the text for another standard exception. An expected
// kind such as "zip" therefore matches only an AudioErr.
std::string kindOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AudioErr& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// Sorted because a zip lists its entries in the order they were added. An archive that cannot be
// opened gives an empty list. Closing with zip_discard guarantees that the archive under test is
// not written to.
std::vector<std::string> entriesOf(const fs::path& archive) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
  zip_discard(z);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a member unpacked in full. A missing archive, a missing member and an empty member all
// give "", so a caller that needs the member to exist has to check its content or parse it.
std::string memberOf(const fs::path& archive, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    out.resize(st.size);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

// Lists one level only, hidden names included. A folder that is missing gives an empty list
// instead of an exception, and sorting removes the unspecified order of directory iteration, so
// two listings can be compared directly.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A narrated book "b1" with a user voice, an outside music file, a file of its own "media"
// folder and a path into a neighbour "b10" that must survive the rewriting.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("projecttest", OV_BINARY_DIR);
    Store::setTest(root_->path() / "store");
    L::setLang("en");
    outside_ = root_->path() / "outside";
    book_ = Store::bookDir("b1");
    const std::string b = book_.string();
    // 5004 bytes that only start like a WAV file. The tests compare the bytes and do not play
    // them; the member keeps them for the comparison after a round trip.
    take_ = std::string("RIFF") + std::string(5000, '\x11');
    writeBytes(book_ / "audio" / "l1.wav", take_);
    writeBytes(book_ / "cover.jpg", "jpeg");
    writeBytes(book_ / "original" / "manuscript.txt", "Hello");
    writeBytes(book_ / "media" / "own.mp3", "own");
    // The round trip test expects no entry for this file, which pins down that hidden files stay
    // out of the archive.
    writeBytes(book_ / ".hidden", "no");
    // The quotation marks in the folder name are escaped inside project.json, so a search for the
    // raw path would miss it there. This makes the tests cover paths whose JSON form differs from
    // their form on disk.
    music_ = outside_ / "music \"x\"" / "theme.mp3";
    writeBytes(music_, "theme-bytes");
    writeBytes(Store::myVoices() / "anna" / "sample.wav", "anna-sample");
    writeBytes(Store::myVoices() / "anna" / "speaker_emb.npy", "emb");
    // Holds one path for each way of treating it: inside the book, outside it, and under
    // ".../b10". The last starts with the same characters as ".../b1", so a plain prefix
    // replacement would damage it.
    Json doc = {{"id", "b1"},
                {"title", "My Book"},
                {"takes", {b + "/audio/l1.wav"}},
                {"cover", b + "/cover.jpg"},
                {"music", music_.string()},
                {"own", b + "/media/own.mp3"},
                {"neighbour", Store::books().string() + "/b10/audio/x.wav"},
                {"source", (outside_ / "docs" / "manuscript.txt").string()},
                {"voice", "u:anna"}};
    writeBytes(book_ / "project.json", toJson(doc));
  }
  // Runs before the fixture's members are destroyed, so the store no longer points into root_ when
  // that folder's owner goes.
  void TearDown() override { Store::setTest(std::nullopt); }

  std::unique_ptr<TempDir> root_;
  fs::path outside_, book_, music_;
  std::string take_;
};

TEST_F(ProjectTest, SavedBookReopensWithTakesVoiceAndMediaAtTheirNewPlaces) {
  const fs::path file = root_->path() / "My Book.ovab";
  // Of the three voices only "u:anna" is a user voice with a folder in this store. The built-in
  // one and the one without files are dropped without an error, as the manifest's voice list shows
  // below.
  Project::save("b1", {"u:anna", "b:builtin", "u:gone"}, {music_.string()}, file);

  auto manifest = parseJson(memberOf(file, "ovab.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["voices"], Json({"u:anna"}));
  // The author's path is replaced by a neutral key, and the value names the entry in the zip. The
  // 1 is the file's position in the media list given to save.
  EXPECT_EQ((*manifest)["media"], Json({{"ovab:media/1-theme.mp3", "media/1-theme.mp3"}}));
  EXPECT_EQ((*manifest)["bookDir"], "ovab:book");
  // Nothing of the author's folders travels: not the book's, not the music's, not the
  // manuscript's (named by the copy the book keeps).
  const std::string packed = memberOf(file, "project.json");
  // The book folder is searched for with a closing "/" or quotation mark, because the bare
  // ".../b1" would also be found in the neighbour's ".../b10", which is meant to stay.
  for (const std::string& folder : {book_.string() + "/", book_.string() + "\"", outside_.string()}) {
    EXPECT_EQ(packed.find(folder), std::string::npos) << folder << " in " << packed;
    EXPECT_EQ(memberOf(file, "ovab.json").find(folder), std::string::npos) << folder;
  }
  EXPECT_EQ((*manifest)["format"], 1);
  // The complete list is compared, so an unwanted extra entry fails the test as surely as a
  // missing one. Folders have entries of their own, ending in "/".
  EXPECT_EQ(entriesOf(file), (std::vector<std::string>{"audio/", "audio/l1.wav", "cover.jpg", "media/",
                                                       "media/1-theme.mp3", "media/own.mp3", "original/",
                                                       "original/manuscript.txt", "ovab.json", "project.json",
                                                       "voices/", "voices/anna/", "voices/anna/sample.wav",
                                                       "voices/anna/speaker_emb.npy"}));
  // The finished file is the only addition beside the fixture's two folders, so a working file
  // left next to the target would show here.
  EXPECT_EQ(namesIn(root_->path()), (std::vector<std::string>{"My Book.ovab", "outside", "store"}));

  // Trash the book and the voice, then open the file as on another machine.
  std::string why;
  ASSERT_TRUE(Store::trashBook("b1", &why)) << why;
  // With the voice and the outside folder deleted as well, the bytes checked after opening can
  // only have come from the archive.
  fs::remove_all(Store::myVoices() / "anna");
  fs::remove_all(outside_);
  // Starts with a value that open would not produce, so the "" expected below proves that open
  // sets it even when the book is not a copy.
  std::string copyOf = "unset";
  const std::string id = Project::open(file, &copyOf);
  EXPECT_EQ(id, "b1");
  EXPECT_EQ(copyOf, "");
  const fs::path book = Store::bookDir(id, false);
  EXPECT_EQ(readBytes(book / "audio" / "l1.wav"), take_);
  EXPECT_EQ(readBytes(book / "media" / "own.mp3"), "own");
  EXPECT_EQ(readBytes(Store::myVoices() / "anna" / "sample.wav"), "anna-sample");
  auto doc = parseJson(readBytes(book / "project.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["id"], "b1");
  EXPECT_EQ((*doc)["music"], (book / "media" / "1-theme.mp3").string());
  EXPECT_EQ(readBytes((*doc)["music"].get<std::string>()), "theme-bytes");
  EXPECT_EQ((*doc)["takes"][0], (book / "audio" / "l1.wav").string());
  EXPECT_EQ((*doc)["neighbour"], Store::books().string() + "/b10/audio/x.wav");
  // The document named outside/docs/manuscript.txt. It now names the copy in the book's own
  // "original" folder, found by the same file name.
  EXPECT_EQ((*doc)["source"], (book / "original" / "manuscript.txt").string());
  // SetUp writes no "updated" field, so the save or the open must have added it.
  EXPECT_GT((*doc)["updated"].get<long long>(), 1700000000000LL);

  // Saved again and opened beside itself: a new id, and the media travel once more.
  const fs::path again = root_->path() / "again.ovab";
  // The media list is empty this time. The music lies in the book's own media folder since the
  // first opening, so it travels with the book's files and keeps the name 1-theme.mp3.
  Project::save(id, {}, {}, again);
  copyOf = "unset";
  const std::string second = Project::open(again, &copyOf);
  // "b1" is still in the library, so the opened book gets "b" and eleven hexadecimal digits, and
  // the existing book is not overwritten.
  EXPECT_TRUE(std::regex_match(second, std::regex("b[0-9a-f]{11}"))) << second;
  EXPECT_EQ(copyOf, "b1") << "the library had the book: the person is told the new one is a copy";
  const fs::path book2 = Store::bookDir(second, false);
  auto doc2 = parseJson(readBytes(book2 / "project.json"));
  EXPECT_EQ((*doc2)["music"], (book2 / "media" / "1-theme.mp3").string());
  EXPECT_EQ(readBytes(book2 / "media" / "1-theme.mp3"), "theme-bytes");
  EXPECT_EQ((*doc2)["id"], second);
  // Opened twice, the voice already here is kept as it is.
  EXPECT_EQ(namesIn(Store::myVoices()), (std::vector<std::string>{"anna"}));
  // Staging happens in the support folder and leaves nothing behind.
  for (const std::string& name : namesIn(Store::support())) EXPECT_EQ(name.rfind("ovab-", 0), std::string::npos);
}

// /dev/shm is a memory file system on Linux, and a rename cannot cross file systems. Staging in
// TMPDIR and renaming into the store would therefore fail here, though it works where both lie on
// one disk.
TEST_F(ProjectTest, OpensWhereTheTemporaryFolderIsAnotherFileSystem) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const fs::path file = root_->path() / "b.ovab";
  Project::save("b1", {"u:anna"}, {music_.string()}, file);
  fs::remove_all(Store::myVoices() / "anna");
  const char* old = std::getenv("TMPDIR");
  // Copied before the variable changes, because setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/dev/shm", 1);
  std::string id;
  // EXPECT_NO_THROW catches a failure here, so the lines that restore TMPDIR still run and later
  // tests do not inherit the changed value.
  EXPECT_NO_THROW(id = Project::open(file));
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(readBytes(Store::bookDir(id, false) / "audio" / "l1.wav"), take_);
  EXPECT_TRUE(fs::exists(Store::myVoices() / "anna" / "sample.wav"));
}

// The books folder on another file system than the support folder: the finished book is
// copied over, and the staging folder goes.
TEST_F(ProjectTest, OpensWhereTheBooksFolderIsAnotherFileSystem) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const fs::path file = root_->path() / "b.ovab";
  Project::save("b1", {}, {music_.string()}, file);
  TempDir shm("projecttest", "/dev/shm");
  const fs::path books = Store::books();
  // The real books folder steps aside and a link to the other file system takes its name, so the
  // store's paths stay the same while renames into them cross a file system border.
  fs::rename(books, root_->path() / "books-aside");
  fs::create_directory_symlink(shm.path(), books);
  std::string id;
  EXPECT_NO_THROW(id = Project::open(file));
  const fs::path book = Store::bookDir(id, false);
  EXPECT_EQ(readBytes(book / "audio" / "l1.wav"), take_);
  EXPECT_EQ(jsonString(*parseJson(readBytes(book / "project.json")), "music"), (book / "media" / "1-theme.mp3").string());
  for (const std::string& name : namesIn(Store::support())) EXPECT_EQ(name.rfind("ovab-", 0), std::string::npos);
  // Removes only the link, not the folder behind it. It has to go first, as the real folder
  // returns under the same name.
  fs::remove(books);
  fs::rename(root_->path() / "books-aside", books);
}

TEST_F(ProjectTest, MediaListPacksOnlyOutsideFilesThatExistUnderTheirPosition) {
  writeBytes(outside_ / "a" / "theme.mp3", "a");
  writeBytes(outside_ / "b" / "theme.mp3", "b");
  const fs::path file = root_->path() / "m.ovab";
  // Numbers follow positions in this list, not the count of packed files. Position 1 is already in
  // the book and position 2 does not exist, so the two outside files become 3-theme.mp3 and
  // 4-theme.mp3, which also keeps their equal names apart.
  Project::save("b1", {},
                {(book_ / "media" / "own.mp3").string(), (outside_ / "missing.mp3").string(),
                 (outside_ / "a" / "theme.mp3").string(), (outside_ / "b" / "theme.mp3").string()},
                file);
  EXPECT_EQ(memberOf(file, "media/3-theme.mp3"), "a");
  EXPECT_EQ(memberOf(file, "media/4-theme.mp3"), "b");
  auto manifest = parseJson(memberOf(file, "ovab.json"));
  EXPECT_EQ((*manifest)["media"].size(), 2u);

  // An outside file whose entry name the book's own media folder already has fails the save.
  writeBytes(book_ / "media" / "1-x.mp3", "mine");
  writeBytes(outside_ / "x.mp3", "theirs");
  const fs::path clash = root_->path() / "clash.ovab";
  // At position 1, x.mp3 would become media/1-x.mp3, which the book already holds. The save must
  // fail, because one of the two files would otherwise be lost or stand in for the other.
  EXPECT_NE(kindOf([&] { Project::save("b1", {}, {(outside_ / "x.mp3").string()}, clash); }), "");
  EXPECT_FALSE(fs::exists(clash));
}

TEST_F(ProjectTest, SavingFollowsNoLinkInsideTheBook) {
  writeBytes(outside_ / "secret.txt", "secret");
  // One link to a file and one to a folder, since a recursive walk can follow either. Both names
  // contain "link", which is what the loop below searches for in the entry names.
  fs::create_symlink(outside_ / "secret.txt", book_ / "original" / "link.txt");
  fs::create_symlink(outside_, book_ / "linked-folder");
  const fs::path file = root_->path() / "l.ovab";
  Project::save("b1", {}, {}, file);
  for (const std::string& e : entriesOf(file)) {
    EXPECT_EQ(e.find("link"), std::string::npos) << e;
  }
  EXPECT_EQ(memberOf(file, "original/manuscript.txt"), "Hello");
}

// A manuscript the book keeps no copy of is not named at all: its path is the author's.
TEST_F(ProjectTest, ManuscriptWithoutAKeptCopyIsLeftOutOfTheDocument) {
  // The document's "source" can only be pointed at a copy with the same file name in "original".
  // Without that copy the key is dropped, while the rest of the document is kept.
  fs::remove(book_ / "original" / "manuscript.txt");
  const fs::path file = root_->path() / "s.ovab";
  Project::save("b1", {}, {}, file);
  auto doc = parseJson(memberOf(file, "project.json"));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("source")) << doc->dump();
  EXPECT_EQ((*doc)["title"], "My Book");
}

TEST_F(ProjectTest, FailedSaveLeavesTheOldFileAndNoPartialFile) {
  const fs::path file = root_->path() / "keep.ovab";
  writeBytes(file, "old project");
  // No book: the old file stays.
  EXPECT_EQ(kindOf([&] { Project::save("nobook", {}, {}, file); }), "no book");
  EXPECT_EQ(readBytes(file), "old project");
  // A take that cannot be read makes the archive fail: the old file stays, nothing partial.
  writeBytes(book_ / "audio" / "locked.wav", "x");
  fs::permissions(book_ / "audio" / "locked.wav", fs::perms::none);
  // Some users, root above all, can read a file without any permissions. The save would then
  // succeed, so the failure is expected only where the file is really unreadable.
  if (::access((book_ / "audio" / "locked.wav").c_str(), R_OK) != 0) {
    EXPECT_EQ(kindOf([&] { Project::save("b1", {}, {}, file); }), "zip");
    EXPECT_EQ(readBytes(file), "old project");
    EXPECT_EQ(namesIn(root_->path()), (std::vector<std::string>{"keep.ovab", "outside", "store"}));
  }
  fs::remove(book_ / "audio" / "locked.wav");
  // A good save replaces it.
  Project::save("b1", {}, {}, file);
  // The old content was plain text, so a manifest that parses proves that the file was replaced.
  EXPECT_TRUE(parseJson(memberOf(file, "ovab.json")));
  EXPECT_EQ(namesIn(root_->path()), (std::vector<std::string>{"keep.ovab", "outside", "store"}));
}

// Builds valid JSON of a chosen depth: 2 gives {"a":{"a":1}}. The text itself is well formed, so
// only its depth can be the reason for a refusal.
std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST_F(ProjectTest, BadAndHostileArchivesAreRefusedWithNothingWritten) {
  const std::string manifest = R"({"bookId":"evil","bookDir":"/x","media":{}})";
  // A parser that recurses once per level could exhaust the stack at this depth and end the
  // process, where an ordinary refusal is expected.
  const std::string deep = nestedObjects(100000);
  // "bookDir" ":" rewrites every ":" before a quotation mark, so the document stops being JSON
  // only after the book's files and its voice would have moved.
  const std::string colonDir = R"({"bookId":"colon","bookDir":":","media":{"/m/x.mp3":"media/1-x.mp3"}})";
  struct Case {
    const char* name;
    std::string bytes;
    // The expected message tells how far the opening got: "unzip" for an unreadable archive or a
    // forbidden entry name, "not a project" for a manifest or document that is missing or does not
    // parse, and "book" for a document that is no object or breaks when its paths are rewritten.
    const char* error;
  } cases[] = {
      {"not a zip", "plain text", "unzip"},
      {"parent entry", zipBytes({{"ovab.json", manifest}, {"project.json", "{}"}, {"../escape.txt", "x"}}), "unzip"},
      {"absolute entry", zipBytes({{"ovab.json", manifest}, {"project.json", "{}"}, {"/tmp/abs.txt", "x"}}), "unzip"},
      {"voice escaping", zipBytes({{"ovab.json", manifest}, {"project.json", "{}"}, {"voices/../../x", "x"}}), "unzip"},
      {"no manifest", zipBytes({{"project.json", "{}"}, {"audio/a.wav", "x"}}), "not a project"},
      {"manifest a list", zipBytes({{"ovab.json", "[]"}, {"project.json", "{}"}}), "not a project"},
      {"no document", zipBytes({{"ovab.json", manifest}}), "not a project"},
      {"document not UTF-8", zipBytes({{"ovab.json", manifest}, {"project.json", "{\"t\":\"\xff\"}"}}),
       "not a project"},
      {"document a list", zipBytes({{"ovab.json", manifest}, {"project.json", "[1]"}, {"audio/a.wav", "x"}}), "book"},
      {"document nested 100000 deep", zipBytes({{"ovab.json", manifest}, {"project.json", deep}}), "not a project"},
      {"manifest nested 100000 deep", zipBytes({{"ovab.json", deep}, {"project.json", "{}"}}), "not a project"},
      {"document broken by the rewriting",
       zipBytes({{"ovab.json", colonDir},
                 {"project.json", R"({"title":"T","music":"/m/x.mp3"})"},
                 {"audio/a.wav", "x"},
                 {"media/1-x.mp3", "m"},
                 {"voices/zed/sample.wav", "zed"}}),
       "book"},
  };
  // Taken once before the loop. No case may add anything, so every case is compared with the same
  // two lists, and a leftover from one case would fail the following ones too.
  const auto booksBefore = namesIn(Store::books());
  const auto voicesBefore = namesIn(Store::myVoices());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_->path() / "hostile.ovab";
    writeBytes(file, c.bytes);
    EXPECT_EQ(kindOf([&] { Project::open(file); }), c.error);
    EXPECT_EQ(namesIn(Store::books()), booksBefore);
    EXPECT_EQ(namesIn(Store::myVoices()), voicesBefore);
    EXPECT_FALSE(fs::exists(root_->path() / "escape.txt"));
    for (const std::string& name : namesIn(Store::support())) EXPECT_EQ(name.rfind("ovab-", 0), std::string::npos);
  }
}

// The library changes only once everything is checked: when the book folder cannot be made
// (here the books folder is a file), no voice is installed and nothing stays staged.
// Opens that fail at the last steps: nothing reaches the library, neither a partly filled
// book folder nor the book's voices. The old folder of a damaged file names "{", so its
// document stops being JSON only once its paths are moved to the new book.
TEST_F(ProjectTest, OpenThatCannotPlaceTheBookChangesNothing) {
  struct Case {
    const char* name;
    const char* bookDir;
    bool booksIsAFile;
    // An empty string accepts any failure: where the books folder is a file, only the fact that
    // open throws is fixed, not its message.
    const char* kind;
  } cases[] = {
      {"the books folder is a file", "/old", true, ""},
      {"the document breaks when its paths move", "{", false, "book"},
  };
  const fs::path books = Store::books();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_->path() / "v.ovab";
    // The folder name is put into the JSON text as it is. "{" is harmless inside the manifest's
    // string, but in the document {"title":"T"} it matches the opening brace, and replacing that
    // with a path leaves text that is no JSON.
    writeBytes(file, zipBytes({{"ovab.json", std::string(R"({"bookId":"fresh","bookDir":")") + c.bookDir + "\"}"},
                               {"project.json", R"({"title":"T"})"},
                               {"audio/a.wav", "x"},
                               {"voices/zed/sample.wav", "zed"}}));
    const auto booksBefore = namesIn(books);
    if (c.booksIsAFile) {
      fs::rename(books, root_->path() / "books-aside");
      writeBytes(books, "not a folder");
    }
    std::string kind = kindOf([&] { Project::open(file); });
    EXPECT_NE(kind, "");
    if (*c.kind) {
      EXPECT_EQ(kind, c.kind);
    }
    if (c.booksIsAFile) {
      // The file standing in for the folder must keep its content, so open may not clear it away
      // to make room.
      EXPECT_EQ(readBytes(books), "not a folder");
      fs::remove(books);
      fs::rename(root_->path() / "books-aside", books);
    }
    EXPECT_EQ(namesIn(books), booksBefore);
    EXPECT_FALSE(fs::exists(Store::myVoices() / "zed"));
    for (const std::string& name : namesIn(Store::support())) EXPECT_EQ(name.rfind("ovab-", 0), std::string::npos);
  }
}

// 80 MiB of zeros packs into some 80 KB: a thousand times its size is refused before a byte
// is written. The zeros are a sparse file, so the test itself writes little.
TEST_F(ProjectTest, ArchiveThatUnpacksFarBeyondItsOwnSizeIsRefused) {
  const fs::path zeros = root_->path() / "zeros.bin";
  writeBytes(zeros, "");
  // Extending the empty file gives 83,886,080 bytes that read as zeros without being written one
  // by one.
  fs::resize_file(zeros, uint64_t{80} << 20);
  const fs::path file = root_->path() / "bomb.ovab";
  const std::string manifest = R"({"bookId":"bomb","bookDir":"/old"})";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  ASSERT_TRUE(z);
  // The last 0 of zip_source_buffer leaves the memory with the caller. libzip reads it when the
  // archive is closed, so the manifest string has to live until zip_close.
  ASSERT_GE(zip_file_add(z, "ovab.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0), 0);
  ASSERT_GE(zip_file_add(z, "project.json", zip_source_buffer(z, "{}", 2, 0), 0), 0);
  ASSERT_GE(zip_file_add(z, "audio/silence.wav", zip_source_file(z, zeros.c_str(), 0, -1), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  // Only possible after zip_close, because a file source is read while the archive is being
  // written.
  fs::remove(zeros);
  // Makes sure of the premise: under 1 MiB holding 80 MiB is a ratio above 80. If the zeros had
  // been stored unpacked, the refusal below would test nothing.
  ASSERT_LT(fs::file_size(file), uint64_t{1} << 20);

  const auto booksBefore = namesIn(Store::books());
  EXPECT_EQ(kindOf([&] { Project::open(file); }), "unzip");
  EXPECT_EQ(namesIn(Store::books()), booksBefore);
  for (const std::string& name : namesIn(Store::support())) EXPECT_EQ(name.rfind("ovab-", 0), std::string::npos);
}

TEST_F(ProjectTest, MediaEntriesOutsideTheMediaFolderAreSkipped) {
  // Only the third entry names a file directly inside "media". The first climbs out of the folder
  // and the second lies one folder deeper.
  Json manifest = {{"bookId", "b1"},
                   {"bookDir", "/old/b1"},
                   {"media", {{"/x/a.mp3", "../x"}, {"/x/b.mp3", "media/a/b"}, {"/x/c.mp3", "media/c.mp3"}}}};
  Json doc = {{"a", "/x/a.mp3"}, {"b", "/x/b.mp3"}, {"c", "/x/c.mp3"}, {"take", "/old/b1/audio/1.wav"}};
  const fs::path file = root_->path() / "m.ovab";
  // media/a/b is really in the archive, so its path stays unchanged because of the entry's form
  // and not because the file is missing.
  writeBytes(file, zipBytes({{"ovab.json", toJson(manifest)},
                             {"project.json", toJson(doc)},
                             {"media/c.mp3", "c"},
                             {"media/a/b", "ab"}}));
  const std::string id = Project::open(file);
  EXPECT_NE(id, "b1");  // b1 is taken here
  const fs::path book = Store::bookDir(id, false);
  auto out = parseJson(readBytes(book / "project.json"));
  EXPECT_EQ((*out)["a"], "/x/a.mp3");
  EXPECT_EQ((*out)["b"], "/x/b.mp3");
  EXPECT_EQ((*out)["c"], (book / "media" / "c.mp3").string());
  // Skipped media entries do not stop the rest: paths under the old book folder are still moved to
  // the new one.
  EXPECT_EQ((*out)["take"], (book / "audio" / "1.wav").string());
  EXPECT_EQ(readBytes(book / "media" / "c.mp3"), "c");
}

TEST_F(ProjectTest, KeptIdIsTheReducedFolderNameAndNeverAliasesAnotherBook) {
  struct Case {
    std::string bookId;
    // "my.book" loses its dot and becomes "mybook", while "b-1" is kept unchanged. "b.1" would
    // become "b1", which belongs to another book, and an empty id leaves no name at all; both get
    // a new id.
    std::string expect;  // empty: a new id
  } cases[] = {{"my.book", "mybook"}, {"b-1", "b-1"}, {"b.1", ""}, {"", ""}};
  writeBytes(Store::bookDir("b1") / "project.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bookId);
    const fs::path file = root_->path() / "k.ovab";
    // The manifest holds nothing but the id, so this also shows that "bookDir" and "media" may be
    // absent.
    writeBytes(file, zipBytes({{"ovab.json", toJson(Json{{"bookId", c.bookId}})}, {"project.json", "{}"}}));
    const std::string id = Project::open(file);
    if (c.expect.empty()) EXPECT_TRUE(std::regex_match(id, std::regex("b[0-9a-f]{11}"))) << id;
    else EXPECT_EQ(id, c.expect);
    // Reducing the id again changes nothing, so the id and the name of its folder are the same
    // text and two ids cannot share one folder.
    EXPECT_EQ(Store::bookFolderName(id), id);
    EXPECT_EQ(jsonString(*parseJson(readBytes(Store::bookDir(id, false) / "project.json")), "id"), id);
  }
}

TEST(ProjectJsonEsc, EscapesAsTheJsonWriterDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/a/b \"q\".mp3", "/a/b \\\"q\\\".mp3"},
               {"/é/ü", "/é/ü"},
               {"back\\slash", "back\\\\slash"},
               {"line\nfeed\x01", "line\\nfeed\\u0001"}};
  for (const Case& c : cases) EXPECT_EQ(Project::jsonEsc(c.in), c.out);
}

// Text with n line feeds gives n + 1 strings, and a final line feed gives an empty last one. The
// exact count of lines in Contents.txt thus also shows that it does not end in a line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
  out.push_back(text.substr(pos));
  return out;
}

TEST_F(ProjectTest, PackageFolderHoldsTheFilesAndContentsListsThemLineByLine) {
  const fs::path into = root_->path() / "dest";
  fs::create_directories(into);
  const std::string docx = (outside_ / "manuscript.docx").string();
  writeBytes(docx, "docx");
  // No file exists at this path, but the book keeps an "original" file with the same name, and
  // that one is packaged. The path in "missing" has no such copy and is reported as missing.
  const std::string gone = (outside_ / "old" / "manuscript.txt").string();  // copied from "original"
  const std::string missing = (outside_ / "nowhere.txt").string();
  const std::string cover = (outside_ / "cover.jpg").string();
  writeBytes(cover, "jpg");
  const fs::path dir = Project::package("b1", "My Book", {docx, missing, gone}, {music_.string()},
                                        {{"u:anna", "Anna"}, {"u:gone", "Gone"}}, cover, into);
  EXPECT_EQ(dir, into / "My Book - Package");
  auto lines = linesOf(readBytes(dir / "Contents.txt"));
  // The title, the packaging line, a blank line, three originals, one sound, the cover, one voice
  // and the project file make ten. The voice "u:gone" has no sample and gets no line.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "My Book");
  const std::string packaged = "Packaged by Orvane Audiobook Studio " + kAppVersion + " on ";
  EXPECT_EQ(lines[1].rfind(packaged, 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), packaged.size() + 8);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Original: Original files/manuscript.docx    (from " + docx + ")");
  EXPECT_EQ(lines[4], "MISSING  Original: " + missing);
  EXPECT_EQ(lines[5], "Original: Original files/manuscript.txt    (from " + gone + ")");
  EXPECT_EQ(lines[6], "Sound: Music and sound effects/theme.mp3    (from " + music_.string() + ")");
  EXPECT_EQ(lines[7], "Cover: cover.jpg    (from " + cover + ")");
  EXPECT_EQ(lines[8], "Voice: Voice samples/Anna.wav");
  EXPECT_EQ(lines[9], "Project file: My Book.ovab  (open it in Orvane Audiobook Studio to carry on)");
  EXPECT_EQ(readBytes(dir / "Original files" / "manuscript.txt"), "Hello");
  // The sample is named after the voice's display name, while inside the project file it keeps the
  // folder name "anna".
  EXPECT_EQ(readBytes(dir / "Voice samples" / "Anna.wav"), "anna-sample");
  EXPECT_EQ(memberOf(dir / "My Book.ovab", "voices/anna/sample.wav"), "anna-sample");

  // A second package of an unsafe name into the same folder, a clashing copy and no extension.
  writeBytes(outside_ / "two" / "manuscript.docx", "docx2");
  writeBytes(outside_ / "three" / "manuscript.docx", "docx3");
  writeBytes(outside_ / "README", "r1");
  writeBytes(outside_ / "r" / "README", "r2");
  const fs::path second = Project::package("b1", "A/B: Notes", {docx, (outside_ / "two" / "manuscript.docx").string(),
                                                                  (outside_ / "three" / "manuscript.docx").string(),
                                                                  (outside_ / "README").string(),
                                                                  (outside_ / "r" / "README").string()},
                                           {}, {}, "", into);
  // "/" and ":" each become a space. With the space already after the colon, that leaves two
  // before "Notes".
  EXPECT_EQ(second.filename(), "A B  Notes - Package");
  // The number goes before the extension, or at the end where there is none, and counts up: the
  // third manuscript.docx becomes "manuscript 3.docx". The numbered names sort first because a
  // space comes before a dot.
  EXPECT_EQ(namesIn(second / "Original files"),
            (std::vector<std::string>{"README", "README 2", "manuscript 2.docx", "manuscript 3.docx",
                                      "manuscript.docx"}));
  // The folder of the previous call is still there, so the new package gets a number and does not
  // mix its files into the old one.
  EXPECT_EQ(Project::package("b1", "A/B: Notes", {}, {}, {}, "", into).filename(), "A B  Notes - Package 2");
}

TEST(ProjectDate, ArabicInterfaceWritesLatinDigits) {
  L::setLang("ar");
  const std::string ar = Project::packageDate();
  // Set back before the checks, so a failing one cannot leave the process in Arabic, and the last
  // line compares with the English date.
  L::setLang("en");
  EXPECT_FALSE(ar.empty());
  EXPECT_TRUE(std::regex_search(ar, std::regex("[0-9]"))) << ar;
  // The ten Arabic-Indic digits, U+0660 to U+0669. Each is searched for as its whole UTF-8
  // sequence, so the Arabic letters of the month's name cannot match by accident.
  for (const char* arabicDigit : {"\u0660", "\u0661", "\u0662", "\u0663", "\u0664", "\u0665", "\u0666", "\u0667",
                                  "\u0668", "\u0669"})
    EXPECT_EQ(ar.find(arabicDigit), std::string::npos) << ar;
  EXPECT_NE(ar, Project::packageDate());  // the month's name is Arabic
}

}  // namespace
}  // namespace ov
