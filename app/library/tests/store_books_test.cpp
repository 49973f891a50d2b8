#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "platform/files.h"
#include "platform/tests/in_child.h"
#include "store.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;

// The roots follow the environment, read on first use: point it all into the build folder
// before any test runs, so no test touches the real home folder.
const bool kEnvironmentSet = [] {
  const std::string home = std::string(OV_BINARY_DIR) + "/library-test-home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("OV_STORE", (home + "/store-env").c_str(), 1);
  return true;
}();

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>("storetest", OV_BINARY_DIR);
    Store::setTest(root_->path());
  }
  void TearDown() override { Store::setTest(std::nullopt); }
  std::unique_ptr<TempDir> root_;
};

TEST(StoreRoots, OverrideComesFromOvStoreAndRootsAreCreated) {
  // The test binary runs with OV_STORE set; its value is the root until replaced.
  const char* env = std::getenv("OV_STORE");
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(Store::test(), fs::path(env));
  fs::remove_all(env);
  EXPECT_EQ(Store::books(), fs::path(env) / "Books");
  EXPECT_EQ(Store::support(), fs::path(env) / "Support");
  EXPECT_EQ(Store::myVoices(), fs::path(env) / "Support" / "voices");
  EXPECT_EQ(Store::previews(), fs::path(env) / "Support" / "previews");
  EXPECT_TRUE(fs::is_directory(fs::path(env) / "Books"));
  EXPECT_TRUE(fs::is_directory(fs::path(env) / "Support" / "voices"));
  EXPECT_TRUE(fs::is_directory(fs::path(env) / "Support" / "previews"));
}

TEST(StoreRoots, WithoutOverrideTheUserFoldersAreUsed) {
  auto saved = Store::test();
  Store::setTest(std::nullopt);
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Store::support(), fs::path(data) / "Orvane Audiobook Studio");
  EXPECT_EQ(Store::books(), fs::path(std::getenv("HOME")) / "Documents" / "Orvane Audiobook Studio");
  Store::setTest(saved);
}

TEST(StoreBookIds, ReduceToLettersNumbersAndHyphens) {
  struct Case {
    std::string id, folder;
  } cases[] = {
      {"", "book"},
      {"?!", "book"},
      {"a/b c", "abc"},
      {"my book", "mybook"},
      {"mybook", "mybook"},
      {"Ünïcode-Книга-١٢", "Ünïcode-Книга-١٢"},
      {"../../etc", "etc"},
      {"b0123456789a", "b0123456789a"},
      {"كتاب ١", "كتاب١"},
      // A prefix letter joins the character after it into its cluster: never a separator.
      {"\u0D4E/inner", "inner"},
      {"a\u0D4E/..\u0D4E/x", "ax"},
      {"\u0D4Eb", "\u0D4Eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Store::bookFolderName(c.id), c.folder) << c.id;
}

TEST_F(StoreTest, BookDirCreatesAudioOnlyWhenAsked) {
  fs::path dir = Store::bookDir("x y", false);
  EXPECT_EQ(dir, Store::books() / "xy");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(Store::bookDir("x y"), dir);
  EXPECT_TRUE(fs::is_directory(dir / "audio"));
}

TEST_F(StoreTest, ListingSkipsNonBooksAndSortsNewestFirst) {
  fs::path b = Store::books();
  fs::create_directories(b / "empty");
  writeBytes(b / ".hidden", "x");
  writeBytes(b / "three" / "project.json", R"({"title":"Three","updated":3,"stats":{"lines":4},"source":"/home/a/Three.epub"})");
  writeBytes(b / "frac" / "project.json", R"({"title":"Frac","updated":1.5,"language":"ar","author":"A","source":7})");
  writeBytes(b / "none" / "project.json", R"({})");
  writeBytes(b / "text" / "project.json", R"({"title":"T","updated":"yesterday"})");
  writeBytes(b / "three" / "cover.jpg", "jpeg");

  Store::BookList list = Store::listBooks();
  EXPECT_FALSE(list.denied);
  ASSERT_EQ(list.books.size(), 4u);
  EXPECT_EQ(list.books[0]["id"], "three");
  EXPECT_EQ(list.books[0]["stats"], Json::parse(R"({"lines":4})"));
  EXPECT_EQ(list.books[0]["cover"], (b / "three" / "cover.jpg").string());
  EXPECT_EQ(list.books[0]["source"], "/home/a/Three.epub");  // the file the book was read from
  EXPECT_EQ(list.books[1]["id"], "frac");
  EXPECT_EQ(list.books[1]["language"], "ar");
  EXPECT_EQ(list.books[1]["author"], "A");
  EXPECT_FALSE(list.books[1].contains("cover"));
  EXPECT_FALSE(list.books[1].contains("source"));  // a source that is no path is left out
  // The two without a numeric "updated" both count as 0 and keep the listing's order.
  std::set<std::string> rest = {list.books[2]["id"], list.books[3]["id"]};
  EXPECT_EQ(rest, (std::set<std::string>{"none", "text"}));
  const Json& none = list.books[2]["id"] == "none" ? list.books[2] : list.books[3];
  EXPECT_EQ(none["title"], "");
  EXPECT_EQ(none["author"], "");
  EXPECT_TRUE(none["updated"].is_number_integer());
  EXPECT_EQ(none["updated"], 0);
  EXPECT_EQ(none["language"], "auto");
  EXPECT_FALSE(none.contains("stats"));
  const Json& text = list.books[2]["id"] == "text" ? list.books[2] : list.books[3];
  // A time the card cannot show makes that card damaged, with where.
  EXPECT_EQ(text, (Json{{"id", "text"}, {"damaged", "badValue"}, {"field", "updated"}}));
}

// One value the page cannot draw or open damages its own book only, named where it is; the
// rest of the library lists as before, and the file stays as it is.
TEST_F(StoreTest, OneBadValueDamagesOnlyItsOwnBook) {
  const fs::path b = Store::books();
  const std::string line = R"({"id":"l1","text":"Hi"})";
  struct Case {
    std::string id, bytes, field;
  };
  const std::vector<Case> cases = {
      {"past-dates", R"({"title":"T","updated":8640000000000001})", "updated"},
      {"float-date", R"({"updated":1e16})", "updated"},
      {"before-dates", R"({"updated":-8640000000000001})", "updated"},
      {"title", R"({"title":5})", "title"},
      {"author", R"({"author":null})", "author"},
      {"stats", R"({"stats":[]})", "stats"},
      {"lines", R"({"stats":{"lines":-1}})", "stats.lines"},
      {"done", R"({"stats":{"done":1.5}})", "stats.done"},
      {"no-chapters", R"({"chapters":null})", "chapters"},
      {"chapter-object", R"({"chapters":{"a":1}})", "chapters"},
      {"null-chapter", R"({"chapters":[null]})", "chapters[0]"},
      {"null-line", R"({"chapters":[{"lines":[]},{"lines":[)" + line + R"(,null]}]})", "chapters[1].lines[1]"},
      {"chapter-title", R"({"chapters":[{"title":["x"],"lines":[]}]})", "chapters[0].title"},
      {"no-lines", R"({"chapters":[{"id":"c1"}]})", "chapters[0].lines"},
      {"line-text", R"({"chapters":[{"lines":[{"id":"l1"}]}]})", "chapters[0].lines[0].text"},
      {"line-id", R"({"chapters":[{"lines":[{"id":7,"text":"x"}]}]})", "chapters[0].lines[0].id"},
  };
  for (const Case& c : cases) writeBytes(b / c.id / "project.json", c.bytes);
  // At the very edge of a date, with values nested anywhere else, a book is a book.
  const std::string good = R"({"title":"Good","updated":8640000000000000,"stats":{"lines":1,"done":0,"chapters":1},)"
                           R"("settings":{"x":[null,{"y":[]}]},"chapters":[{"id":"c1","lines":[)" +
                           line + "]}]}";
  writeBytes(b / "good" / "project.json", good);

  const Store::BookList list = Store::listBooks();
  ASSERT_EQ(list.books.size(), cases.size() + 1);
  EXPECT_EQ(list.books.front()["title"], "Good");
  std::map<std::string, Json> listed;
  for (const Json& book : list.books) listed[book["id"]] = book;
  for (const Case& c : cases) {
    EXPECT_EQ(listed[c.id], (Json{{"id", c.id}, {"damaged", "badValue"}, {"field", c.field}})) << c.id;
    EXPECT_EQ(Store::loadBook(c.id), std::nullopt) << c.id;
    const Store::BookDamage damage = Store::bookDamageOf(c.id);
    EXPECT_EQ(damage.reason + " " + damage.field, "badValue " + c.field) << c.id;
    EXPECT_EQ(readBytes(b / c.id / "project.json"), c.bytes) << c.id;
    // Nor is such a document ever stored: not over a good book, not as a new one.
    for (const std::string& id : {std::string("good"), "new-" + c.id}) {
      Store::BookDamage refused;
      EXPECT_FALSE(Store::saveBook(id, c.bytes, nullptr, /*replaceDamaged=*/true, &refused)) << id;
      EXPECT_EQ(refused.reason + " " + refused.field, "badValue " + c.field) << id;
    }
    EXPECT_FALSE(fs::exists(b / ("new-" + c.id))) << c.id;
  }
  EXPECT_EQ(Store::loadBook("good"), good);
}

// The card comes from the summary kept beside the book while it describes the document as it
// is; a summary that is stale, damaged or names a bad value is made again from the document.
TEST_F(StoreTest, ListingReadsTheSummaryKeptBesideEachBook) {
  const fs::path b = Store::books();
  const fs::path summary = b / "b1" / ".summary.json";
  ASSERT_TRUE(Store::saveBook("b1", R"({"title":"Stored","updated":5,"chapters":[]})"));
  ASSERT_TRUE(fs::exists(summary));
  EXPECT_EQ(Store::listBooks().books.at(0)["title"], "Stored");

  // A current summary is what the listing reads: the document is not.
  Json kept = Json::parse(readBytes(summary));
  kept["card"]["title"] = "From the summary";
  writeBytes(summary, kept.dump());
  EXPECT_EQ(Store::listBooks().books.at(0)["title"], "From the summary");

  // Checked as the document is: a bad value in it draws no bad card.
  kept["card"]["updated"] = 1e16;
  writeBytes(summary, kept.dump());
  EXPECT_EQ(Store::listBooks().books.at(0)["title"], "Stored");
  EXPECT_EQ(Json::parse(readBytes(summary))["card"]["title"], "Stored") << "written again";

  // A document changed by other means than the studio, or a summary that is not one.
  writeBytes(b / "b1" / "project.json", R"({"title":"Edited by hand","updated":6})");
  EXPECT_EQ(Store::listBooks().books.at(0)["title"], "Edited by hand");
  for (const std::string& junk : std::vector<std::string>{"", "[1]", "{\"of\":3}", std::string(3u << 20, ' ')}) {
    writeBytes(summary, junk);
    EXPECT_EQ(Store::listBooks().books.at(0)["title"], "Edited by hand");
  }
  // Opening trusts a summary only for the document it was made of.
  ASSERT_TRUE(Store::loadBook("b1").has_value());
  writeBytes(b / "b1" / "project.json", R"({"title":"Broken)");
  EXPECT_EQ(Store::loadBook("b1"), std::nullopt);
  EXPECT_EQ(Store::listBooks().books.at(0), (Json{{"id", "b1"}, {"damaged", "notJson"}}));
  // No card is kept for a damaged document: it is scanned again at each listing.
  EXPECT_FALSE(fs::exists(summary));

  // A summary is never followed out of the library (the damaged document replaced as the
  // person asked).
  ASSERT_TRUE(Store::saveBook("b1", R"({"title":"Again"})", nullptr, /*replaceDamaged=*/true));
  Json planted = Json::parse(readBytes(summary));
  planted["card"]["title"] = "Planted";
  writeBytes(root_->path() / "elsewhere.json", planted.dump());
  fs::remove(summary);
  fs::create_symlink(root_->path() / "elsewhere.json", summary);
  EXPECT_EQ(Store::listBooks().books.at(0)["title"], "Again");
  EXPECT_EQ(Json::parse(readBytes(root_->path() / "elsewhere.json")), planted) << "left as it was";
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(summary)));

  // A long book's summary comes from the scan its store checked it with.
  const std::string longBook = R"({"title":"Long","pad":")" + std::string(5u << 20, 'x') + "\"}";
  ASSERT_TRUE(Store::saveBook("b2", longBook));
  EXPECT_EQ(Json::parse(readBytes(b / "b2" / ".summary.json"))["card"]["title"], "Long");
}

// A book whose stored lines are queued or being narrated (a run the studio quit during) says how
// many in its listing entry, whatever other texts read "queued"; a summary kept before cards
// counted them is read again from the book.
TEST_F(StoreTest, ListingCountsTheLinesARunLeftQueued) {
  ASSERT_TRUE(Store::saveBook("q1", R"({"title":"Held","stats":{"lines":4,"done":1},"chapters":[{"id":"c1",
    "status":"queued","lines":[{"id":"a","text":"x","status":"done"},{"id":"b","text":"x","status":"narrating"},
    {"id":"c","text":"x","status":"queued","take":{"status":"queued"}},{"id":"d","text":"queued","status":"new"}]}]})"));
  ASSERT_TRUE(Store::saveBook("q2", R"({"title":"Idle","status":"queued","chapters":[{"id":"c1","lines":[
    {"id":"a","text":"queued","status":"new"},{"id":"b","text":"x","status":["queued"]}]}]})"));
  auto listed = [] {
    std::map<std::string, Json> byId;
    for (const Json& b : Store::listBooks().books) byId[b.value("id", "")] = b;
    return byId;
  };
  auto books = listed();
  EXPECT_EQ(books["q1"].value("queued", Json()), Json(2));
  EXPECT_EQ(books["q1"]["stats"], (Json{{"lines", 4}, {"done", 1}}));
  EXPECT_FALSE(books["q2"].contains("queued")) << books["q2"];

  const fs::path summary = Store::books() / "q1" / ".summary.json";
  Json kept = Json::parse(readBytes(summary));
  kept["card"].erase("queued");
  kept["card"]["title"] = "Kept before";
  writeBytes(summary, kept.dump());
  books = listed();
  EXPECT_EQ(books["q1"]["title"], "Held");
  EXPECT_EQ(books["q1"].value("queued", Json()), Json(2));
  EXPECT_EQ(Json::parse(readBytes(summary))["card"]["queued"], 2) << "written again";
}

// A document far larger than any book the studio writes is listed as damaged with its size,
// without being read (a sparse 3 GiB one took 28 s and 4 GB to list), and left in place; it
// cannot be opened, and a save that large is refused with the stored book kept.
TEST_F(StoreTest, OversizedDocumentIsListedAsDamagedUnreadAndKept) {
  fs::path b = Store::books();
  writeBytes(b / "good" / "project.json", R"({"title":"Good","updated":2})");
  writeBytes(b / "huge" / "project.json", "");
  static constexpr off_t kHuge = off_t{3} << 30;
  ASSERT_EQ(::truncate((b / "huge" / "project.json").c_str(), kHuge), 0);

  auto end = testing::runInChild(
      [] {
        const Store::BookList list = Store::listBooks();
        return list.books.size() == 2 && list.books[0]["id"] == "good" &&
                       list.books[1] == Json({{"id", "huge"}, {"damaged", "tooLarge"}, {"bytes", kHuge}})
                   ? 0
                   : 1;
      },
      60, 512u << 20);
  EXPECT_TRUE(end.passed()) << (end.exited ? "wrong listing" : "the listing did not answer within its memory");
  EXPECT_EQ(fs::file_size(b / "huge" / "project.json"), static_cast<uintmax_t>(kHuge)) << "left as it is";
  EXPECT_FALSE(Store::loadBook("huge").has_value());

  // At the limit a document is still saved and read; past it the stored one stays.
  const std::string head = R"({"title":"Good","pad":")", tail = "\"}";
  ASSERT_TRUE(Store::saveBook("good", head + std::string(Store::kMaxBookBytes - head.size() - tail.size(), 'x') + tail));
  EXPECT_EQ(Store::loadBook("good")->size(), Store::kMaxBookBytes);
  EXPECT_FALSE(Store::saveBook("good", std::string(Store::kMaxBookBytes + 1, ' ')));
  EXPECT_EQ(fs::file_size(b / "good" / "project.json"), Store::kMaxBookBytes);
}

// Every folder with a document is listed; one the studio cannot open shows why, and its file
// stays as it is for the person to mend: it is never read as an empty book.
TEST_F(StoreTest, DamagedDocumentsAreListedWithTheirReasonAndKept) {
  const fs::path b = Store::books();
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  struct Case {
    std::string id, bytes, reason;
  };
  const std::vector<Case> written = {
      {"truncated", R"({"title":"Half)", "notJson"},
      {"latin1", "{\"title\":\"caf\xe9\"}", "notText"},
      {"array", "[1,2]", "notAnObject"},
      {"null", "null", "notAnObject"},
      {"number", "42", "notAnObject"},
      {"empty", "", "empty"},
      {"blank", " \n\t", "empty"},
      {"nan", R"({"updated":NaN})", "notJson"},
      {"comment", "{} // note", "notJson"},
      {"deep", deep, "tooDeep"},
  };
  for (const Case& c : written) writeBytes(b / c.id / "project.json", c.bytes);
  // Made on disk by other means: a folder, a FIFO, a link that loops, a linked document.
  fs::create_directories(b / "folder" / "project.json");
  fs::create_directories(b / "fifo");
  ASSERT_EQ(::mkfifo((b / "fifo" / "project.json").c_str(), 0600), 0);
  fs::create_directories(b / "loop");
  fs::create_symlink("project.json", b / "loop" / "project.json");
  writeBytes(root_->path() / "outside" / "project.json", R"({"title":"Outside"})");
  fs::create_directories(b / "linkeddoc");
  fs::create_symlink(root_->path() / "outside" / "project.json", b / "linkeddoc" / "project.json");
  fs::create_symlink(b / "selfloop", b / "selfloop");
  const std::map<std::string, std::string> made = {
      {"folder", "notAFile"}, {"fifo", "notAFile"}, {"loop", "link"}, {"linkeddoc", "link"}, {"selfloop", "link"}};
  writeBytes(b / "good" / "project.json", R"({"title":"Good","updated":5})");

  const Store::BookList list = Store::listBooks();
  std::map<std::string, std::string> listed;
  for (const Json& book : list.books) listed[book["id"]] = jsonString(book, "damaged", "-");
  std::map<std::string, std::string> expected = made;
  for (const Case& c : written) expected[c.id] = c.reason;
  expected["good"] = "-";
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(list.books.front()["id"], "good");

  for (const auto& [id, reason] : expected) {
    if (id == "good") continue;
    EXPECT_EQ(Store::loadBook(id), std::nullopt) << id;
    EXPECT_EQ(Store::bookDamage(id), reason) << id;
  }
  EXPECT_EQ(Store::bookDamage("good"), "");
  EXPECT_EQ(Store::bookDamage("unknown"), "");
  for (const Case& c : written) EXPECT_EQ(readBytes(b / c.id / "project.json"), c.bytes) << c.id;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(b / "linkeddoc" / "project.json")));
}

// A book folder that is a link leads out of the library: it is listed, but nothing of it is
// read, made or written, and what it leads to stays as it was.
TEST_F(StoreTest, LinkedBookFolderIsNeverReadNorWritten) {
  const fs::path b = Store::books(), outside = root_->path() / "outside";
  writeBytes(outside / "project.json", R"({"title":"Not a book of this library"})");
  writeBytes(outside / "audio" / "keep.wav", "x");
  fs::create_symlink(outside, b / "evil");

  EXPECT_EQ(Store::listBooks().books, std::vector<Json>({Json{{"id", "evil"}, {"damaged", "link"}}}));
  EXPECT_FALSE(Store::bookReachable("evil"));
  EXPECT_EQ(Store::loadBook("evil"), std::nullopt);
  EXPECT_FALSE(Store::saveBook("evil", R"({"title":"Overwritten"})"));
  EXPECT_EQ(Store::cleanAudio("evil", {}).removed, 0);
  Store::bookDir("evil", true);
  EXPECT_EQ(readBytes(outside / "project.json"), R"({"title":"Not a book of this library"})");
  EXPECT_TRUE(fs::exists(outside / "audio" / "keep.wav"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// The listing hands out folder names; a name the id rule would clean is still its own book,
// opened and stored in place, never in the cleaned folder beside it.
TEST_F(StoreTest, FolderNamedOtherwiseIsOpenedAndStoredInPlace) {
  const fs::path b = Store::books();
  writeBytes(b / "my_book" / "project.json", R"({"title":"Underscore"})");
  writeBytes(b / "two words" / "project.json", R"({"title":"Space"})");
  std::set<std::string> ids;
  for (const Json& book : Store::listBooks().books) ids.insert(book["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"my_book", "two words"}));
  for (const std::string id : {"my_book", "two words"}) {
    ASSERT_TRUE(Store::loadBook(id).has_value()) << id;
    EXPECT_TRUE(Store::saveBook(id, R"({"title":"Stored"})")) << id;
    EXPECT_EQ(readBytes(b / id / "project.json"), R"({"title":"Stored"})") << id;
  }
  EXPECT_FALSE(fs::exists(b / "mybook"));
  EXPECT_FALSE(fs::exists(b / "twowords"));
  // A name that is not UTF-8 could not come back from the page as itself: listed as damaged.
  fs::create_directories(b / "caf\xe9");
  writeBytes(b / "caf\xe9" / "project.json", "{}");
  bool named = false;
  for (const Json& book : Store::listBooks().books) named = named || jsonString(book, "damaged") == "name";
  EXPECT_TRUE(named);
}

// Runs check in a child process that, when we are root, first becomes the unprivileged user
// "nobody": permissions bind every user but root, and the suite also runs as root. The
// child's exit status is check's answer (100: the user could not be changed).
int inUnprivilegedChild(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StoreTest, UnreadableBooksFolderIsDenied) {
  // A root every user can reach, so only the books folder's own permissions can deny.
  TempDir open("storetest-denied", fs::temp_directory_path());
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(open.path(), readable);
  Store::setTest(open.path());
  const fs::path b = Store::books();
  writeBytes(b / "one" / "project.json", "{}");
  for (const fs::path& d : {b, b / "one"}) fs::permissions(d, readable);
  fs::permissions(b / "one" / "project.json", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);

  EXPECT_EQ(inUnprivilegedChild([] { return Store::listBooks().denied ? 1 : 0; }), 0) << "readable folder";
  fs::permissions(b, fs::perms::none);
  const int denied = inUnprivilegedChild([] {
    const Store::BookList list = Store::listBooks();
    return list.denied && list.books.empty() ? 0 : 1;
  });
  fs::permissions(b, fs::perms::owner_all);
  EXPECT_EQ(denied, 0) << "unreadable folder";
}

TEST(StoreDenied, PermissionErrorsAtAnyDepth) {
  EXPECT_TRUE(Store::isDenied(std::error_code(EACCES, std::generic_category())));
  EXPECT_TRUE(Store::isDenied(std::error_code(EPERM, std::generic_category())));
  EXPECT_FALSE(Store::isDenied(std::error_code(ENOENT, std::generic_category())));
  try {
    try {
      throw std::system_error(EACCES, std::generic_category(), "inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(Store::isDenied(e));
  }
  EXPECT_FALSE(Store::isDenied(std::runtime_error("plain")));
}

TEST_F(StoreTest, SaveAndLoadRoundTripAtomically) {
  EXPECT_TRUE(Store::saveBook("b1", R"({"id":"b1","title":"كتاب"})"));
  EXPECT_EQ(Store::loadBook("b1"), R"({"id":"b1","title":"كتاب"})");
  EXPECT_TRUE(Store::saveBook("b1", R"({"id":"b1","title":"Two"})"));
  EXPECT_EQ(Store::loadBook("b1"), R"({"id":"b1","title":"Two"})");
  // no temporary file left beside the document and its card's summary
  std::set<std::string> entries;
  for (auto& e : fs::directory_iterator(Store::bookDir("b1"))) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"audio", "project.json", ".summary.json"}));
  // not UTF-8, unknown id
  writeBytes(Store::bookDir("bad") / "project.json", "\xff\xfe");
  EXPECT_EQ(Store::loadBook("bad"), std::nullopt);
  EXPECT_EQ(Store::loadBook("unknown"), std::nullopt);
  EXPECT_FALSE(fs::exists(Store::bookDir("unknown", false)));  // reading a new id makes no folder
}

TEST_F(StoreTest, TwoIdsOfOneFolderDoNotOverwriteEachOther) {
  ASSERT_TRUE(Store::saveBook("my book", R"({"id":"my book","title":"First"})"));
  EXPECT_FALSE(Store::saveBook("my.book", R"({"id":"my.book","title":"Second"})"));
  EXPECT_EQ(Store::loadBook("my book"), R"({"id":"my book","title":"First"})");
  fs::path audio = Store::bookDir("my book") / "audio";
  writeBytes(audio / "take.wav", "x");
  EXPECT_EQ(Store::cleanAudio("my.book", {}).removed, 0);
  EXPECT_TRUE(fs::exists(audio / "take.wav"));
  std::string why;
  EXPECT_FALSE(Store::trashBook("my.book", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(fs::exists(Store::bookDir("my book", false)));
  // The id the listing gives (the folder's name) and the owner itself still save.
  EXPECT_TRUE(Store::saveBook("mybook", R"({"id":"my book","title":"Listed"})"));
  EXPECT_TRUE(Store::saveBook("my book", R"({"id":"my book","title":"Owner"})"));
}

TEST_F(StoreTest, TrashedBookIsNotBroughtBackByALateSave) {
  ASSERT_TRUE(Store::saveBook("gone", R"({"id":"gone"})"));
  std::string why;
  ASSERT_TRUE(Store::trashBook("gone", &why)) << why;
  EXPECT_TRUE(Store::trashed().count("gone"));
  EXPECT_FALSE(fs::exists(Store::bookDir("gone", false)));
  EXPECT_FALSE(Store::saveBook("gone", R"({"id":"gone","late":true})"));
  EXPECT_FALSE(fs::exists(Store::bookDir("gone", false)));
  // put back in place: saving works again
  fs::create_directories(Store::bookDir("gone", false));
  EXPECT_TRUE(Store::saveBook("gone", R"({"id":"gone"})"));
}

// A book document with one chapter of lines l1..ln, held as narrated, and its count.
std::string narratedBook(int lines) {
  Json doc = {{"id", "n"}, {"title", "N"}, {"stats", {{"lines", lines}, {"done", lines}, {"chapters", 1}}}};
  Json list = Json::array();
  for (int i = 1; i <= lines; ++i)
    list.push_back({{"id", "l" + std::to_string(i)}, {"text", "Line."}, {"status", "done"}, {"seconds", 1.5}});
  doc["chapters"] = Json::array({{{"id", "c1"}, {"lines", list}}});
  return doc.dump();
}

// A line is stored as narrated only where its take is, when asked (in a folder made anew, none
// is): the others are stored as not narrated, without their take's facts.
TEST_F(StoreTest, NarratedLinesAreStoredSoOnlyWithTheirTakes) {
  struct Case {
    const char* name;
    std::vector<std::string> takes;  // in the folder before the store; none: no folder
    bool asked;
    std::set<std::string> narrated;  // as stored
    std::size_t unnarrated;
  };
  const std::vector<Case> cases = {
      {"all takes there", {"l1.wav", "l2.wav", "l3.wav"}, true, {"l1", "l2", "l3"}, 0},
      {"one take gone", {"l1.wav", "l3.wav", "l2.m4a"}, true, {"l1", "l3"}, 1},
      {"not asked", {"l1.wav"}, false, {"l1", "l2", "l3"}, 0},
      {"folder made anew", {}, true, {}, 3},
  };
  for (const Case& c : cases) {
    fs::remove_all(Store::books() / "n");
    if (!c.takes.empty()) {
      fs::create_directories(Store::books() / "n" / "audio");
      for (const std::string& take : c.takes) writeBytes(Store::books() / "n" / "audio" / take, "x");
    }
    Store::StoreOptions options;
    options.narratedOnlyWithTakes = c.asked;
    const Store::StoreResult r = Store::storeBook("n", narratedBook(3), options);
    ASSERT_TRUE(r.stored) << c.name << ": " << r.detail;
    EXPECT_EQ(r.unnarrated, c.unnarrated) << c.name;
    const Json stored = Json::parse(*Store::loadBook("n"));
    std::set<std::string> narrated;
    for (const Json& line : stored["chapters"][0]["lines"]) {
      if (line["status"] == "done") {
        narrated.insert(line["id"].get<std::string>());
        EXPECT_EQ(line["seconds"], 1.5) << c.name;
      } else {
        EXPECT_EQ(line["status"], "new") << c.name;
        EXPECT_FALSE(line.contains("seconds")) << c.name;
      }
    }
    EXPECT_EQ(narrated, c.narrated) << c.name;
    EXPECT_EQ(stored["stats"]["done"], c.narrated.size()) << c.name;
    EXPECT_EQ(Store::listBooks().books.at(0)["stats"]["done"], c.narrated.size()) << c.name << ": the card";
  }
}

// Every refused store says why: the system's error, or the studio's own refusal, in words.
TEST_F(StoreTest, ARefusedStoreSaysWhy) {
  ASSERT_TRUE(Store::saveBook("binned", R"({"id":"binned"})"));
  ASSERT_TRUE(Store::trashBook("binned"));
  const Store::StoreResult trashed = Store::storeBook("binned", R"({"id":"binned"})");
  EXPECT_FALSE(trashed.stored);
  EXPECT_EQ(trashed.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(trashed.detail.empty());

  const Store::StoreResult nul = Store::storeBook(std::string("b\0x", 3), "{}");
  EXPECT_FALSE(nul.stored);
  EXPECT_FALSE(nul.detail.empty());

  const Store::StoreResult damaged = Store::storeBook("d", R"({"id":"d")");
  EXPECT_FALSE(damaged.stored);
  EXPECT_EQ(damaged.refused.reason, "notJson");
  EXPECT_FALSE(fs::exists(Store::books() / "d"));
}

TEST_F(StoreTest, CleanAudioRemovesOnlyUnkeptWavTakes) {
  fs::path audio = Store::bookDir("c") / "audio";
  for (const char* n : {"l1.wav", "l2.wav", "l3.m4a", "L4.WAV", ".hidden"}) writeBytes(audio / n, "x");
  // One that cannot be removed (a folder in a take's name) is told as failed, not removed.
  writeBytes(audio / "l5.wav" / "inside", "x");
  const Store::CleanedTakes cleaned = Store::cleanAudio("c", {"l1.wav"});
  EXPECT_EQ(cleaned.removed, 1);
  EXPECT_EQ(cleaned.failed, 1);
  EXPECT_TRUE(fs::exists(audio / "l5.wav" / "inside"));
  EXPECT_TRUE(fs::exists(audio / "l1.wav"));
  EXPECT_FALSE(fs::exists(audio / "l2.wav"));
  EXPECT_TRUE(fs::exists(audio / "l3.m4a"));
  EXPECT_TRUE(fs::exists(audio / "L4.WAV"));
  EXPECT_TRUE(fs::exists(audio / ".hidden"));
}

// A picture whose middle square (side = the shorter side) is green and the rest red.
fs::path writePicture(const fs::path& dir, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0xff0000ff);
  int side = std::min(w, h);
  GdkPixbuf* mid = gdk_pixbuf_new_subpixbuf(p, (w - side) / 2, (h - side) / 2, side, side);
  gdk_pixbuf_fill(mid, 0x00ff00ff);
  g_object_unref(mid);
  fs::path out = dir / ("pic-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
  EXPECT_TRUE(gdk_pixbuf_save(p, out.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  return out;
}

struct Rgb {
  int r, g, b;
};
Rgb pixel(GdkPixbuf* p, int x, int y) {
  const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  return {px[0], px[1], px[2]};
}

TEST_F(StoreTest, CoverIsASquareCropOfTheMiddle) {
  struct Case {
    int w, h, side;
  } cases[] = {{3000, 1000, 1400}, {300, 200, 300}, {200, 300, 300}};
  for (const auto& c : cases) {
    fs::path pic = writePicture(root_->path(), c.w, c.h);
    auto path = Store::setCover("cov", pic);
    ASSERT_TRUE(path) << c.w;
    EXPECT_EQ(fs::path(*path), Store::bookDir("cov") / "cover.jpg");
    GdkPixbuf* cover = gdk_pixbuf_new_from_file(path->c_str(), nullptr);
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(cover), c.side);
    EXPECT_EQ(gdk_pixbuf_get_height(cover), c.side);
    // Only the green middle shows, up to the edges.
    for (auto [x, y] : {std::pair{c.side / 2, c.side / 2}, {3, c.side / 2}, {c.side - 4, c.side / 2},
                        {c.side / 2, 3}, {c.side / 2, c.side - 4}}) {
      Rgb px = pixel(cover, x, y);
      EXPECT_LT(px.r, 40) << c.w << "x" << c.h << " at " << x << "," << y;
      EXPECT_GT(px.g, 200) << c.w << "x" << c.h << " at " << x << "," << y;
    }
    g_object_unref(cover);
  }
  writeBytes(root_->path() / "not-a-picture.png", "garbage");
  EXPECT_EQ(Store::setCover("cov2", root_->path() / "not-a-picture.png"), std::nullopt);
  EXPECT_FALSE(fs::exists(Store::bookDir("cov2") / "cover.jpg"));
}

}  // namespace
}  // namespace ov
