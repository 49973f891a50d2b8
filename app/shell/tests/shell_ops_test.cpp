// The ops the shell answers itself, driven through the dispatcher with a fake window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/app_globals.h"
#include "library/store.h"
#include "platform/files.h"
#include "neighbours.h"
#include "shell_ops.h"
#include "ui_lang.h"

namespace ov::shell {
namespace {

// Sends JSON ops through the bridge's dispatcher and checks three results: the reply, what the
// window was asked to do, and what reached the settings file. The fake window writes its calls as
// short strings into one log, so a test compares whole lists and a surplus or misplaced call fails
// it. The fixture joins the bridge, preferences, quit handshake and fake window in one context,
// and its helper sends an op and parses the answer. The last tests need no window and check the
// settings file and the start-up language directly.
struct FakeHost : ShellHost {
  std::vector<std::string> log;
  // What copyText returns. The text is logged either way, so a refused copy still leaves its
  // "copy:" entry.
  bool clipboardTakes = true;
  void applyTheme(const std::string& name) override { log.push_back("theme:" + name); }
  void languageChanged() override { log.push_back("lang:" + uiLang()); }
  void reveal(const std::string& path) override { log.push_back("reveal:" + path); }
  void openFolder(const std::string& path) override { log.push_back("folder:" + path); }
  bool copyText(const std::string& text) override {
    log.push_back("copy:" + text);
    return clipboardTakes;
  }
  void openLink(const std::string& url) override { log.push_back("open:" + url); }
  bool openPrivacy() override { return false; }
  // Calls done before returning, because ask expects the reply by the time dispatch comes back.
  void snapshot(const std::string& path, std::function<void()> done) override {
    log.push_back("shot:" + path);
    done();
  }
  // The casts cut off fractions, so a width of 800.5 is logged as 800.
  void resizeContent(double w, double h) override {
    log.push_back("resize:" + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void dropped(const std::string& path) override { log.push_back("dropped:" + path); }
  void catchUpVoices() override { log.push_back("catchUp"); }
};

class ShellOpsTest : public ::testing::Test {
 protected:
  // Members are built in the order declared: the folder comes before the file inside it, the file
  // before the preferences that use it, and ctx after the four objects it is given. Keep that
  // order when adding members.
  TempDir dir{"shell-ops"};
  SettingsFile file{dir.path() / "cfg" / "settings.json"};
  Prefs prefs{file};
  Bridge bridge{/*testOps=*/true};
  FakeHost host;
  // A handshake whose page settles at once, whose timer never fires and whose termination does
  // nothing, so no test here can end the process.
  std::shared_ptr<CloseQuit> closeQuit = CloseQuit::create({[](auto done) { done(); }, [](double, auto) {}, [] {}});
  ShellContext ctx{bridge, prefs, closeQuit, host, std::nullopt};
  std::vector<std::string> order;  // replies and evaluated scripts, as they happen

  void SetUp() override {
    // The interface language is shared by the whole process, and one test below leaves it at "fr",
    // so each test starts again from English.
    setUiLang("en");
    registerShellOps(ctx);
    bridge.setEvaluator([this](const std::string& s) { order.push_back("eval:" + s); });
  }
  // Leaves the "args" key out altogether when none are given, which is how the tests tell missing
  // arguments from empty ones. The reply has to arrive inside dispatch, since the callback writes
  // to a local by reference. Without a reply the check fails and a null value is returned.
  Json ask(const std::string& op, std::optional<std::string> args = std::nullopt) {
    Json body = {{"op", op}};
    if (args) body["args"] = *args;
    std::optional<std::string> reply;
    bridge.dispatch(body, [&](std::optional<std::string> text) {
      reply = text;
      order.push_back("reply:" + op);
    });
    EXPECT_TRUE(reply.has_value()) << op;
    return reply ? Json::parse(*reply) : Json();
  }
};

TEST_F(ShellOpsTest, ReadyDeliversQueuedEventsBeforeItsReplyAndCatchesUpAfter) {
  // Sent before the page is ready, so both events must wait; the checks below want them evaluated
  // in sending order, ahead of the reply.
  bridge.send(R"({"event":"menu","action":"new"})");
  bridge.send(R"({"event":"menu","action":"play"})");
  ctx.openAtLaunch = "/books/a.epub";
  host.log.clear();
  EXPECT_EQ(ask("ready"), (Json{{"ok", true}}));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], R"(eval:OTB.event({"event":"menu","action":"new"}))");
  EXPECT_EQ(order[1], R"(eval:OTB.event({"event":"menu","action":"play"}))");
  EXPECT_EQ(order[2], "reply:ready");
  EXPECT_EQ(host.log, (std::vector<std::string>{"dropped:/books/a.epub", "catchUp"}));

  host.log.clear();
  ask("ready");  // a reloaded page: nothing is handed over again
  EXPECT_EQ(host.log, (std::vector<std::string>{"catchUp"}));
}

TEST_F(ShellOpsTest, AppInfoDescribesThisInstallation) {
  ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
  neighbours::setStoreRoot(dir.path() / "store");
  Json info = ask("appInfo");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["version"], kAppVersion);  // the build's one version
  EXPECT_TRUE(info["appleSilicon"].is_boolean());
  int threads = info["threads"].get<int>();
  EXPECT_GE(threads, 2);
  EXPECT_LE(threads, 8);
  EXPECT_EQ(info["enginesDir"], (dir.path() / "engines").string());
  EXPECT_EQ(info["booksDir"], (dir.path() / "store" / "Books").string());
  // The test makes neither this folder nor the engines folder itself; both must exist once the op
  // has answered.
  EXPECT_TRUE(std::filesystem::is_directory(info["booksDir"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "engines"));
  // The six keys are the ones checked above, so adding a key to the reply means extending this
  // test.
  EXPECT_EQ(info.size(), 6u);
  ::unsetenv("OV_ENGINES_DIR");
}

TEST_F(ShellOpsTest, BookOpenRecordsTheReport) {
  ask("bookOpen", R"({"open":true})");
  EXPECT_TRUE(closeQuit->bookOpen());
  // A report the studio cannot read changes nothing.
  EXPECT_EQ(ask("bookOpen", R"({"open":1})")["reason"], "badArgs");
  EXPECT_EQ(ask("bookOpen")["reason"], "badArgs");
  // Still true from the first report, so a refused report that cleared the flag would show here.
  EXPECT_TRUE(closeQuit->bookOpen());
  ask("bookOpen", R"({"open":false})");
  EXPECT_FALSE(closeQuit->bookOpen());
}

// The page names its open book, so a page loaded again after its process ended is told it.
TEST_F(ShellOpsTest, ReadyAfterThePageEndedNamesTheBookThatWasOpen) {
  ask("bookOpen", R"({"open":true,"id":"b7"})");
  EXPECT_EQ(ctx.openBook, "b7");
  // Stands in for the page's process ending while b7 is open; true means the page should be loaded
  // again. The next "ready" carries the restored book, and the one after it does not.
  EXPECT_TRUE(ctx.recovery.ended("crashed", ctx.openBook));
  EXPECT_EQ(ask("ready"), (Json{{"ok", true}, {"restored", {{"reason", "crashed"}, {"book", "b7"}}}}));
  EXPECT_EQ(ask("ready"), (Json{{"ok", true}}));
  ask("bookOpen", R"({"open":false,"id":"b7"})");
  EXPECT_EQ(ctx.openBook, "");
}

TEST_F(ShellOpsTest, PrefsRoundTripThroughTheSettingsFile) {
  EXPECT_EQ(ask("prefsGet"), Json::object());
  const std::string text = R"({"lang":"en","theme":"dark","voice":"b:amy","n":[1,2]})";
  EXPECT_EQ(ask("prefsSet", text), (Json{{"ok", true}}));
  EXPECT_EQ(ask("prefsGet"), Json::parse(text));
  // The key "n" comes last in the text, so parsing it and writing it back with sorted keys would
  // fail this comparison.
  EXPECT_EQ(file.text(Prefs::kKey), text);  // stored exactly as the page sent it
  // A second object on the same path has to read from disk, which shows that the write got there
  // and not just into memory.
  SettingsFile reread(file.path());
  EXPECT_EQ(Prefs(reread).get(), Json::parse(text));

  // Settings that are no object are refused unread: the stored ones stay.
  EXPECT_EQ(ask("prefsSet", "[1,2]")["reason"], "badArgs");
  EXPECT_EQ(file.text(Prefs::kKey), text);
  EXPECT_EQ(ask("prefsGet"), Json::parse(text));
}

TEST_F(ShellOpsTest, LanguageChangeRebuildsOnceThemeAppliesEveryTime) {
  ask("prefsSet", R"({"lang":"ar","theme":"dark"})");
  ask("prefsSet", R"({"lang":"ar","theme":"dark"})");
  ask("prefsSet", R"({"lang":7,"theme":null})");
  // The first call logs the language and the theme, the second only the theme because the language
  // is already "ar", and the third nothing because 7 and null are not strings.
  EXPECT_EQ(host.log, (std::vector<std::string>{"lang:ar", "theme:dark", "theme:dark"}));
  EXPECT_EQ(uiLang(), "ar");
  EXPECT_NE(uiText("Orvane Audiobook Studio"), "Orvane Audiobook Studio");
  EXPECT_NE(uiText("Works on this computer only. Nothing you make is uploaded."),
            "Works on this computer only. Nothing you make is uploaded.");
  ask("prefsSet", R"({"lang":"fr"})");
  EXPECT_EQ(uiText("Orvane Audiobook Studio"), "Orvane Audiobook Studio");
}

TEST_F(ShellOpsTest, TestPrefsReplaceTheStoreWithoutTouchingIt) {
  file.setText(Prefs::kKey, R"({"lang":"en"})");
  prefs.setTestPrefs(Json{{"lang", "ar"}});
  EXPECT_EQ(ask("prefsGet"), (Json{{"lang", "ar"}}));
  ask("prefsSet", R"({"theme":"light"})");
  // Setting replaces the whole object rather than merging into it: "lang" is gone.
  EXPECT_EQ(ask("prefsGet"), (Json{{"theme", "light"}}));
  EXPECT_EQ(file.text(Prefs::kKey), R"({"lang":"en"})");
}

TEST_F(ShellOpsTest, DesktopServices) {
  // Only a file of the library is shown: the page may name any path.
  Store::setTest(dir.path() / "store");
  // Built after the test store is set, so it lies under the temporary folder. The file is never
  // created: reveal goes by where the path lies.
  const std::string take = (Store::books() / "b1" / "audio" / "x y.wav").string();
  ask("reveal", R"({"path":""})");
  ask("reveal", R"({"path":"/tmp/x y.wav"})");
  ask("reveal", Json{{"path", take}}.dump());
  EXPECT_EQ(ask("copyText", R"({"text":""})"), (Json{{"ok", true}}));
  EXPECT_EQ(ask("copyText")["reason"], "badArgs");
  host.clipboardTakes = false;
  EXPECT_EQ(ask("copyText", R"({"text":"hi"})"), (Json{{"ok", false}}));
  EXPECT_EQ(ask("openPrivacy"), (Json{{"ok", false}}));
  // The empty path and the one under /tmp leave no entry. Empty text is still copied, while a call
  // with no arguments is refused before it reaches the clipboard.
  EXPECT_EQ(host.log, (std::vector<std::string>{"reveal:" + take, "copy:", "copy:hi"}));
  Store::setTest(std::nullopt);
}

TEST_F(ShellOpsTest, TheEnginesFolderOpensWhateverThePageSends) {
  ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
  host.log.clear();
  // The path sent is ignored; the folder opened is the one named by the environment variable, and
  // it is created if absent.
  EXPECT_EQ(ask("enginesFolderOpen", R"({"path":"/etc"})"), (Json{{"ok", true}}));
  EXPECT_EQ(host.log, (std::vector<std::string>{"folder:" + (dir.path() / "engines").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "engines"));
  ::unsetenv("OV_ENGINES_DIR");
}

TEST_F(ShellOpsTest, OnlyHttpsLinksOpen) {
  const std::vector<std::pair<std::string, bool>> links = {
      {"https://example.org/a?b=1", true}, {"http://example.org", false}, {"HTTPS://example.org", false},
      {"file:///etc/passwd", false},       {"https://", false},           {"javascript:alert(1)", false},
      {"", false},                         {"https://exa mple.org", false},
  };
  // The reply is ok even for a link that is not opened, so only the window's log tells the two
  // apart. The scheme must be lower case, something must follow it, and a space rules the link
  // out.
  for (const auto& [url, opens] : links) {
    host.log.clear();
    EXPECT_EQ(ask("openLink", Json{{"url", url}}.dump()), (Json{{"ok", true}})) << url;
    EXPECT_EQ(host.log.size(), opens ? 1u : 0u) << url;
  }
}

TEST_F(ShellOpsTest, TestOps) {
  testing::internal::CaptureStdout();
  ask("testLog", R"({"msg":"hello"})");
  ask("testLog");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TEST hello\nTEST \n");
  ask("testResize");
  EXPECT_EQ(ask("testResize", R"({"w":800.5,"h":true})")["reason"], "badArgs");
  ask("testResize", R"({"w":800.5,"h":1})");
  EXPECT_EQ(ask("testShot", R"({"path":"/tmp/a.png"})"), (Json{{"ok", true}}));
  // Without arguments the size is 1320x840. The call with a boolean height adds no entry, so its
  // valid width is not applied alone.
  EXPECT_EQ(host.log, (std::vector<std::string>{"resize:1320x840", "resize:800x1", "shot:/tmp/a.png"}));
}

TEST(SettingsFileTest, UnreadableFileIsKeptAsideNotOverwritten) {
  TempDir dir("shell-settings");
  fs::path path = dir.path() / "settings.json";
  atomicWrite(path, "{broken");
  SettingsFile file(path);
  EXPECT_FALSE(file.text("prefs.v1").has_value());
  EXPECT_TRUE(file.setText("prefs.v1", "{}"));
  fs::path aside = path;
  // Appends to the file name, giving settings.json.bad in the same folder.
  aside += ".bad";
  EXPECT_EQ(readFile(aside), "{broken");
  EXPECT_EQ(file.text("prefs.v1"), "{}");
  // Keys of other owners survive a write.
  file.setValue("window.main", Json{{"w", 10}});
  EXPECT_EQ(file.text("prefs.v1"), "{}");
}

// A settings file far larger than the studio writes is not read (a sparse one takes no disk):
// it is kept aside whole like any file the studio cannot read.
TEST(SettingsFileTest, OversizedFileIsKeptAsideUnread) {
  TempDir dir("shell-settings");
  fs::path path = dir.path() / "settings.json";
  atomicWrite(path, "{}");
  // Grows the two-byte file to 3 GiB, 3221225472 bytes. The shift is done in off_t because that
  // number does not fit a 32-bit int.
  ASSERT_EQ(::truncate(path.c_str(), off_t{3} << 30), 0);
  SettingsFile file(path);
  EXPECT_FALSE(file.text("prefs.v1").has_value());
  fs::path aside = path;
  aside += ".bad";
  EXPECT_EQ(fs::file_size(aside), std::uintmax_t{3} << 30);
}

TEST(SettingsFileTest, DefaultPathFollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(SettingsFile::defaultPath(), fs::path("/x/cfg/orvane-studio/settings.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SettingsFile::defaultPath(), fs::path("/home/u/.config/orvane-studio/settings.json"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UiLangTest, StartUpChoice) {
  std::string fr = "fr", empty;
  EXPECT_EQ(chooseUiLang(&fr, "ar_EG.UTF-8"), "fr");
  // An empty stored choice is still a choice and comes back as it is; only a null pointer lets the
  // locale decide, where "ar_EG.UTF-8" gives "ar" and an empty locale gives "en".
  EXPECT_EQ(chooseUiLang(&empty, "ar"), "");
  EXPECT_EQ(chooseUiLang(nullptr, "ar_EG.UTF-8"), "ar");
  EXPECT_EQ(chooseUiLang(nullptr, "en_GB"), "en");
  EXPECT_EQ(chooseUiLang(nullptr, ""), "en");
}

}  // namespace
}  // namespace ov::shell
