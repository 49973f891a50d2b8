// Project files through the bridge ops and the routing of files dropped on the window or
// opened from the desktop, with a scratch library and scripted panels.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "file_opens.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

// Routes dropped files as the window does, and notes them.
struct RoutingHost : ShellHost {
  // A plain pointer because host and ctx refer to each other: the fixture builds host first and
  // SetUp fills this in. dropped() dereferences it, so it must be set before a file is routed.
  ShellContext* ctx = nullptr;
  std::vector<std::string> droppedPaths;
  void applyTheme(const std::string&) override {}
  void languageChanged() override {}
  void reveal(const std::string&) override {}
  void openFolder(const std::string&) override {}
  bool copyText(const std::string&) override { return true; }
  void openLink(const std::string&) override {}
  bool openPrivacy() override { return false; }
  // Calls done before returning and takes no picture, so a caller that waits for it can go on.
  void snapshot(const std::string&, std::function<void()> done) override { done(); }
  void resizeContent(double, double) override {}
  // Notes the path before routing it, so droppedPaths shows the call even when the routing sends
  // no event.
  void dropped(const std::string& path) override {
    droppedPaths.push_back(path);
    routeFile(*ctx, path);
  }
  void catchUpVoices() override {}
};

// Stands in for the file panels: a call notes what was asked, takes one entry from answers, and
// posts the result to the main queue. A test must therefore list its answers in the order the ops
// will ask.
struct ScriptedPanels : Panels {
  std::vector<fs::path> answers;  // empty path: cancelled
  std::vector<std::string> asked;
  // A used-up list counts as cancelled, just like an empty path; the tests rely on this by asking
  // once more after their last answer.
  std::optional<fs::path> next() {
    if (answers.empty()) return std::nullopt;
    fs::path a = answers.front();
    answers.erase(answers.begin());
    if (a.empty()) return std::nullopt;
    return a;
  }
  void openFiles(const std::string& message, const std::string&, const std::vector<std::string>& exts, bool,
                 Files done) override {
    asked.push_back("open:" + message + " [" + (exts.empty() ? "" : exts[0]) + "]");
    auto f = next();
    // Posted, not called here, so the answer comes through the main loop as from a real panel. The
    // answer was taken above, at the time of asking, so it belongs to this request whenever the
    // callback runs.
    MainQueue::post([done, f] { done(f ? std::vector<fs::path>{*f} : std::vector<fs::path>{}); });
  }
  void chooseFolder(const std::string& message, File done) override {
    asked.push_back("folder:" + message);
    // f = next() runs when the lambda is made, not when the queue runs it, so answers are used up
    // in the order of the requests.
    MainQueue::post([done, f = next()] { done(f); });
  }
  void saveFile(const std::string&, const std::string& name, const std::string& ext, File done) override {
    asked.push_back("save:" + name + " [" + ext + "]");
    MainQueue::post([done, f = next()] { done(f); });
  }
};

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the whole text is in the file when
  // this returns. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

// Members are built in the order they are declared: file needs dir, prefs needs file, and ctx
// takes the bridge, prefs, closeQuit, host and panels above it. Keep ctx below them.
class ProjectOpsTest : public ::testing::Test {
 protected:
  TempDir dir{"project-ops"};
  SettingsFile file{dir.path() / "cfg" / "settings.json"};
  Prefs prefs{file};
  Bridge bridge{false};
  RoutingHost host;
  ScriptedPanels panels;
  std::shared_ptr<CloseQuit> closeQuit = CloseQuit::create({[](auto done) { done(); }, [](double, auto) {}, [] {}});
  ShellContext ctx{bridge, prefs, closeQuit, host, std::nullopt, &panels};
  std::vector<Json> events;

  // The store is pointed at the scratch folder first, because bookDir and myVoices further down
  // must resolve inside it.
  void SetUp() override {
    Store::setTest(dir.path() / "store");
    host.ctx = &ctx;
    registerShellOps(ctx);
    bridge.setEvaluator([this](const std::string& script) {
      // The prefix "OTB.event(" is 10 characters and the closing parenthesis one more, hence 11.
      // For OTB.event({"event":"x"}), 24 characters long, this cuts 13 from position 10:
      // {"event":"x"}.
      Json ev = Json::parse(script.substr(10, script.size() - 11));  // OTB.event(<json>)
      // The books folder's watch tells of a book a project opened whenever it next looks, so
      // between any two events of these tests: not what they judge.
      if (jsonString(ev, "event") != "booksChanged") events.push_back(std::move(ev));
    });
    const fs::path book = Store::bookDir("b1");
    writeText(book / "audio" / "l1.wav", "take");
    // The take's path is put between the quotes as it is, without escaping, so the scratch path
    // must hold no quote or backslash.
    writeText(book / "project.json", R"({"id":"b1","title":"My Book","take":")" + (book / "audio/l1.wav").string() +
                                         "\"}");
    // The voice the tests name as "u:anna".
    writeText(Store::myVoices() / "anna" / "sample.wav", "sample");
  }
  // The store override is shared by the whole process; left set, it would carry this test's folder
  // into the next one.
  void TearDown() override { Store::setTest(std::nullopt); }

  // Sends an op with its arguments as JSON text and turns the main loop until the reply comes. The
  // outer optional says that a reply came, the inner one whether it has text, so an empty reply
  // also ends the wait. Both an empty reply and a timeout give null, but the timeout fails the
  // test too; text that is not JSON comes back as a JSON string.
  Json ask(const std::string& op, const Json& args = Json::object()) {
    std::optional<std::optional<std::string>> reply;
    bridge.dispatch(Json{{"op", op}, {"args", args.dump()}}, [&](std::optional<std::string> t) { reply = t; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return reply.has_value(); }, std::chrono::seconds(30))) << op;
    if (!reply || !*reply) return Json();
    auto parsed = parseJson(**reply);
    return parsed ? *parsed : Json(**reply);
  }

  // Waits until the events hold count entries.
  void waitEvents(size_t count) {
    // The result is dropped: after a timeout the caller's own check of the size fails. Stopping at
    // count or more lets that check also catch surplus events that have already come.
    MainQueue::runUntil([&] { return events.size() >= count; }, std::chrono::seconds(30));
  }
};

// The steps build on each other: the project saved first is the one opened later, and the package
// goes into the same "out" folder.
TEST_F(ProjectOpsTest, SaveOpenAndPackageThroughThePanels) {
  bridge.markReady();
  // The chosen name gets its extension; the suggested name is the safe form of the title.
  const fs::path chosen = dir.path() / "out" / "Saved";
  fs::create_directories(chosen.parent_path());
  panels.answers = {chosen};
  Json saved = ask("projectSave", {{"id", "b1"}, {"name", "My/Book"}, {"voices", {"u:anna"}}, {"media", Json::array()}});
  EXPECT_EQ(saved, (Json{{"ok", true}, {"path", chosen.string() + ".ovab"}}));
  EXPECT_EQ(panels.asked.back(), "save:My Book.ovab [ovab]");
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "projectSaving"}}}));
  EXPECT_TRUE(fs::is_regular_file(chosen.string() + ".ovab"));

  panels.answers = {dir.path() / "out" / "x.ovab"};
  // An unknown book is found out only after the panel has answered, so the reply has the chosen
  // path and no "cancelled". The empty name falls back to "Audiobook".
  EXPECT_EQ(ask("projectSave", {{"id", "nobook"}, {"name", ""}}),
            (Json{{"ok", false}, {"path", (dir.path() / "out" / "x.ovab").string()}}));
  EXPECT_EQ(panels.asked.back(), "save:Audiobook.ovab [ovab]");
  EXPECT_EQ(ask("projectSave", {{"id", "b1"}}), (Json{{"ok", false}, {"cancelled", true}}));

  // Opening from the panel: "importing" with the file name, then the reply with the new id.
  events.clear();
  panels.answers = {chosen.string() + ".ovab"};
  Json opened = ask("projectOpen");
  EXPECT_EQ(panels.asked.back(), "open:Open a project file [ovab]");
  // The whole list is compared: an open from the panel reports its result in the reply, with no
  // "projectOpened" event, unlike a dropped project.
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "importing"}, {"name", "Saved.ovab"}}}));
  EXPECT_EQ(opened["ok"], true);
  // Taken from the file name Saved.ovab, not from the book's title, "My Book".
  EXPECT_EQ(opened["name"], "Saved");
  // The library still has "b1": the book opened is a copy of it, and the page is told so.
  EXPECT_EQ(opened["copyOf"], "b1");
  EXPECT_TRUE(std::regex_match(opened["id"].get<std::string>(), std::regex("b[0-9a-f]{11}"))) << opened;
  EXPECT_TRUE(fs::is_regular_file(Store::bookDir(opened["id"], false) / "audio" / "l1.wav"));
  EXPECT_EQ(ask("projectOpen"), (Json{{"ok", false}, {"cancelled", true}}));

  // A package keeps only the voice pairs of exactly two texts.
  events.clear();
  panels.answers = {dir.path() / "out"};
  // One text and three texts are the entries to be left out. They also keep the list an array: the
  // JSON initializer would turn a list made only of text pairs into an object.
  Json packed = ask("projectPackage", {{"id", "b1"},
                                       {"name", "My Book"},
                                       {"voices", {{"u:anna", "Anna"}, {"u:x"}, {"a", "b", "c"}}},
                                       {"sources", Json::array()},
                                       {"media", Json::array()},
                                       {"cover", ""}});
  EXPECT_EQ(packed, (Json{{"ok", true}, {"path", (dir.path() / "out" / "My Book - Package").string()}}));
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "projectSaving"}, {"package", true}}}));
  EXPECT_EQ(panels.asked.back(), "folder:Choose where to put the package folder");
  std::vector<std::string> samples;
  for (const auto& e : fs::directory_iterator(dir.path() / "out" / "My Book - Package" / "Voice samples"))
    samples.push_back(e.path().filename().string());
  // Directory order is unspecified, but with a single entry expected the exact comparison holds.
  // The sample is named after the second text of its pair.
  EXPECT_EQ(samples, (std::vector<std::string>{"Anna.wav"}));
  panels.answers = {dir.path() / "nowhere" / "file-not-folder"};
  writeText(dir.path() / "nowhere" / "file-not-folder", "x");
  // The chosen "folder" is a plain file, so no package folder can be made in it; the reply has
  // neither a path nor "cancelled".
  EXPECT_EQ(ask("projectPackage", {{"id", "b1"}, {"name", "B"}}), (Json{{"ok", false}}));
  EXPECT_EQ(ask("projectPackage", {{"id", "b1"}}), (Json{{"ok", false}, {"cancelled", true}}));
}

TEST_F(ProjectOpsTest, DroppedFilesAreRoutedByTheirExtension) {
  bridge.markReady();
  // The upper-case extension is kept on saving, and the same file then serves as the first case
  // below, where it must still be routed as a project.
  panels.answers = {dir.path() / "Book.OVAB"};
  ASSERT_EQ(ask("projectSave", {{"id", "b1"}, {"name", "Book"}})["ok"], true);
  writeText(dir.path() / "Tale.md", "# One\n\nText.\n");
  writeText(dir.path() / "song.mp3", "mp3");
  writeText(dir.path() / "README", "plain");
  writeText(dir.path() / "empty.txt", "");
  writeText(dir.path() / "blank.txt", "  \n\n\t\n");

  struct Case {
    std::string file;
    std::vector<Json> expect;  // "id" of "projectOpened" is checked apart
  } cases[] = {
      {"Book.OVAB",
       {{{"event", "importing"}, {"name", "Book.OVAB"}}, {{"event", "projectOpened"}, {"ok", true}, {"name", "Book"}, {"copyOf", "b1"}}}},
      {"song.mp3", {{{"event", "droppedFile"}, {"path", (dir.path() / "song.mp3").string()}, {"ext", "mp3"}}}},
      {"README", {{{"event", "droppedFile"}, {"path", (dir.path() / "README").string()}, {"ext", ""}}}},
      {"gone.txt",
       {{{"event", "importing"}, {"name", "gone.txt"}},
        {{"event", "imported"}, {"ok", false}, {"reason", "missing"}, {"file", "gone.txt"}}}},
      {"empty.txt",
       {{{"event", "importing"}, {"name", "empty.txt"}},
        {{"event", "imported"}, {"ok", false}, {"reason", "noText"}, {"file", "empty.txt"}}}},
      {"blank.txt",
       {{{"event", "importing"}, {"name", "blank.txt"}},
        {{"event", "imported"}, {"ok", false}, {"reason", "noText"}, {"file", "blank.txt"}}}},
      {"broken.ovab",
       {{{"event", "importing"}, {"name", "broken.ovab"}},
        {{"event", "projectOpened"}, {"ok", false}, {"name", "broken.ovab"}}}},
  };
  // Must exist before the loop drops it; gone.txt is deliberately not written, to get the reason
  // "missing".
  writeText(dir.path() / "broken.ovab", "not a zip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Also drops the "projectSaving" event left by the save above, which would otherwise count
    // towards the first case.
    events.clear();
    host.dropped((dir.path() / c.file).string());
    waitEvents(c.expect.size());
    ASSERT_EQ(events.size(), c.expect.size());
    for (size_t i = 0; i < events.size(); ++i) {
      // A copy, since the new book's id cannot be known in the table and is erased before
      // comparing. A failed "projectOpened" is compared whole.
      Json got = events[i];
      if (jsonString(got, "event") == "projectOpened" && jsonBool(got, "ok", false)) {
        EXPECT_TRUE(Store::bookDir(jsonString(got, "id"), false) != Store::bookDir("b1", false));
        got.erase("id");
      }
      EXPECT_EQ(got, c.expect[i]);
    }
  }

  // A manuscript: "importing", then "imported" with the chapters, the file and its path.
  events.clear();
  host.dropped((dir.path() / "Tale.md").string());
  waitEvents(2);
  // Stops the test here, because events[1] below would otherwise read past the end of the vector.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "imported");
  EXPECT_EQ(events[1]["ok"], true);
  EXPECT_EQ(events[1]["path"], (dir.path() / "Tale.md").string());
  EXPECT_FALSE(events[1]["chapters"].empty());
}

TEST_F(ProjectOpsTest, DesktopOpensWaitForTheReadyPageAndOnlyTheFirstCounts) {
  desktopOpen(ctx, {"/tmp/one.mp3", "/tmp/two.mp3", "/tmp/three.mp3"});
  desktopOpen(ctx, {});
  desktopOpen(ctx, {"/tmp/later.mp3", "/tmp/ignored.mp3"});
  EXPECT_TRUE(host.droppedPaths.empty());
  EXPECT_TRUE(events.empty());
  // The checks below follow without another wait, so the held file must be routed by the time this
  // reply is in.
  ask("ready");
  EXPECT_EQ(host.droppedPaths, (std::vector<std::string>{"/tmp/later.mp3"}));
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "droppedFile"}, {"path", "/tmp/later.mp3"}, {"ext", "mp3"}}}));
  // Once ready, an open is routed at once.
  desktopOpen(ctx, {"/tmp/now.mp3"});
  // Checked without turning the main loop: desktopOpen has to route the file before it returns.
  EXPECT_EQ(host.droppedPaths.back(), "/tmp/now.mp3");
  EXPECT_FALSE(ctx.openAtLaunch);
}

TEST(ProjectExtension, AppendedOnlyWhenMissing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/Book", "/a/Book.ovab"}, {"/a/Book.ovab", "/a/Book.ovab"}, {"/a/Book.OVAB", "/a/Book.OVAB"},
               {"/a/Book.zip", "/a/Book.zip.ovab"}, {"/a/v1.2", "/a/v1.2.ovab"}};
  // The extension is matched without regard to case and added, not swapped: "/a/v1.2" becomes
  // "/a/v1.2.ovab", where replacing the extension would give "/a/v1.ovab".
  for (const Case& c : cases) EXPECT_EQ(withProjectExt(c.in), fs::path(c.out)) << c.in;
}

}  // namespace
}  // namespace ov::shell
