// What the page relies on: every op it calls is in the op table with a handler, and every
// text it or the menus show has its Arabic.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_menu.h"
#include "null_host.h"
#include "op_table.h"
#include "platform/files.h"
#include "shell_ops.h"
#include "ui_lang.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

// Ops of the table whose handlers come with work still under way; the one place to shrink.
const std::set<std::string> kOpsToCome = {};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page's scripts and markup.
std::map<std::string, std::string> pageFiles() {
  std::map<std::string, std::string> files;
  const fs::path web = fs::path(OV_SOURCE_DIR) / "resources" / "web";
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    const std::string ext = entry.path().extension().string();
    // By path: book.js and views/book.js are two files.
    if (ext == ".js" || ext == ".html") files[fs::relative(entry.path(), web).string()] = readText(entry.path());
  }
  return files;
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

class PageContractTest : public ::testing::Test {
 protected:
  TempDir dir{"page-contract"};
  SettingsFile file{dir.path() / "settings.json"};
  Prefs prefs{file};
  Bridge bridge{/*testOps=*/true};
  std::shared_ptr<CloseQuit> closeQuit = CloseQuit::create({[](auto done) { done(); }, [](double, auto) {}, [] {}});
};


TEST_F(PageContractTest, EveryOpThePageCallsHasAHandler) {
  test::NullHost host;
  ShellContext ctx{bridge, prefs, closeQuit, host, std::nullopt};
  registerShellOps(ctx);

  std::set<std::string> called;
  for (const auto& [name, text] : pageFiles()) {
    for (const std::string& op : matches(text, std::regex(R"(call\(\s*'([A-Za-z]+)')"))) called.insert(op);
  }
  ASSERT_FALSE(called.empty());
  for (const std::string& op : called) {
    EXPECT_NE(findOp(op), nullptr) << op << " is not in the op table";
    EXPECT_TRUE(bridge.has(op)) << "the page calls " << op << ", which has no handler";
  }
  // The table and the list of ops still to come stay true: each op is answered or listed.
  for (const OpInfo& info : opTable()) {
    const std::string op(info.name);
    EXPECT_NE(bridge.has(op), kOpsToCome.count(op) > 0)
        << op << (bridge.has(op) ? " has landed: take it off the list" : " has no handler and is not listed");
  }
  for (const std::string& op : kOpsToCome) EXPECT_NE(findOp(op), nullptr) << op;
}

TEST_F(PageContractTest, EveryPageTextHasItsArabic) {
  // The texts live in i18n.js and in the i18n_*.js files it merges in: every one of them.
  std::set<std::string> english;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(OV_SOURCE_DIR) / "resources" / "web")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("i18n", 0) == 0 && entry.path().extension() == ".js") files.push_back(entry.path());
  }
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& file : files) {
    const std::string i18n = readText(file);
    const size_t en = i18n.find("\n  en: {"), ar = i18n.find("\n  ar: {");
    ASSERT_NE(en, std::string::npos) << file;
    ASSERT_NE(ar, std::string::npos) << file;
    const size_t arEnd = i18n.find("\n  },", ar);
    ASSERT_NE(arEnd, std::string::npos) << file;
    const std::regex key(R"(\n    ([A-Za-z_]+):)");
    const std::set<std::string> own = matches(i18n.substr(en, ar - en), key);
    const std::set<std::string> arabic = matches(i18n.substr(ar, arEnd - ar), key);
    ASSERT_FALSE(own.empty()) << file;
    EXPECT_EQ(arabic, own) << file;
    english.insert(own.begin(), own.end());
  }

  std::set<std::string> used;
  for (const auto& [name, text] : pageFiles()) {
    for (const std::string& k : matches(text, std::regex(R"(\bt\('([A-Za-z_]+)')"))) used.insert(k);
    for (const std::string& k : matches(text, std::regex(R"(data-i18n="([A-Za-z_]+)\")"))) used.insert(k);
  }
  ASSERT_FALSE(used.empty());
  for (const std::string& k : used) EXPECT_TRUE(english.count(k)) << "the page shows " << k << ", which has no text";
}

// GTK's own dialogs (file choosers) speak the interface language: its texts come from the
// toolkit's catalogue in that language, and back in English after a switch back.
TEST(ToolkitTexts, FollowTheInterfaceLanguage) {
  if (!std::filesystem::exists("/usr/share/locale/ar/LC_MESSAGES/gtk30.mo")) GTEST_SKIP() << "no Arabic GTK texts";
  struct Case {
    const char* lang;
    bool translated;
  } cases[] = {{"ar", true}, {"en", false}, {"ar", true}, {"en", false}};
  for (const Case& c : cases) {
    setUiLang(c.lang);
    for (const char* text : {"_Cancel", "_Open", "Other Locations"}) {
      const std::string shown = g_dgettext("gtk30", text);
      if (c.translated) EXPECT_NE(shown, text) << c.lang;
      else EXPECT_EQ(shown, text) << c.lang;
    }
  }
  setUiLang("en");
}

TEST(MenuTexts, EveryMenuTitleAndItemHasItsArabic) {
  setUiLang("ar");
  for (const std::string& text : menuTexts()) EXPECT_NE(uiText(text), text) << text;
  setUiLang("en");
  for (const std::string& text : menuTexts()) EXPECT_EQ(uiText(text), text);
}

}  // namespace
}  // namespace ov::shell
