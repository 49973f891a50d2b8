// The studio's own GTK panels and questions in the real window: each carries a title in the
// interface language, and a path typed into a file panel's location field logs nothing of
// GTK's (the toolkit log watch linked into every window test fails a test on its criticals).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "neighbours.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "ui_lang.h"
#include "window_input.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The visible top-level windows of a type (file panels, questions).
std::vector<GtkWindow*> shown(GType type) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      out.push_back(GTK_WINDOW(w->data));
  g_list_free(all);
  return out;
}

class DialogWindowTest : public ::testing::Test {
 protected:
  TempDir dir{"shell-dialogs"};
  std::unique_ptr<StudioApp> app;

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    neighbours::setStoreRoot(dir.path() / "store");
    ::setenv("OV_ENGINES_DIR", (dir.path() / "engines").c_str(), 1);
    StudioApp::Options options;
    options.webRoot = fs::path(OV_STAGE_DIR) / "share" / "orvane-studio" / "web";
    options.settingsFile = dir.path() / "config" / "settings.json";
    options.onTerminate = [] {};
    app = std::make_unique<StudioApp>(std::move(options));
    app->start();  // the window's own panels, not a test's
    ASSERT_TRUE(MainQueue::runUntil([&] { return app->bridge().ready(); }, 60s)) << "the page never sent ready";
  }
  void TearDown() override {
    app.reset();
    setUiLang("en");
  }

  // Asks the studio for an op as the page does, without waiting for its answer.
  void ask(const std::string& op, const Json& args) {
    runScript(app->webView(), "window.webkit.messageHandlers.ot.postMessage({op: " + Json(op).dump() +
                                  ", args: " + Json(args.dump()).dump() + "}); return 1;");
  }
  // The one file panel open, once it shows.
  GtkWindow* panel() {
    MainQueue::runUntil([] { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).size() == 1; }, 10s);
    auto open = shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
    return open.size() == 1 ? open[0] : nullptr;
  }
  bool panelsClosed() {
    return MainQueue::runUntil([] { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); }, 10s);
  }
};

TEST_F(DialogWindowTest, EveryPanelAndQuestionIsTitledInTheInterfaceLanguage) {
  runScript(app->webView(), "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  ASSERT_TRUE(MainQueue::runUntil([&] { return uiLang() == "ar"; }, 10s));

  const struct {
    const char* op;
    Json args;
    const char* title;  // in English; shown in Arabic
  } kPanels[] = {
      {"export", {{"format", "m4b"}, {"name", "Rainy night"}, {"chapters", Json::array()}}, "Save the audiobook"},
      {"export",
       {{"format", "epub"}, {"name", "Rainy night"}, {"chapters", Json::array()}},
       "Save the read-along e-book"},
      {"export",
       {{"format", "mp3"}, {"name", "Rainy night"}, {"perChapter", true}, {"chapters", Json::array()}},
       "Choose a folder for the chapter files"},
      {"videoExport",
       {{"name", "Rainy night"}, {"design", "aurora"}, {"theme", "ocean"}, {"size", "16:9"}, {"chapters", Json::array()}},
       "Save the video"},
      {"projectSave", {{"id", "b1"}, {"name", "Rainy night"}}, "Save the project file"},
      {"projectOpen", Json::object(), "Open a project file"},
      {"importDoc", Json::object(), "Choose a manuscript, or several files (photos of pages too) to make one book"},
      {"bookCover", {{"id", "b1"}}, "Choose a cover picture"},
  };
  for (const auto& c : kPanels) {
    SCOPED_TRACE(c.title);
    ask(c.op, c.args);
    GtkWindow* open = panel();
    ASSERT_TRUE(open);
    const std::string arabic = uiText(c.title);
    ASSERT_NE(arabic, c.title) << "no Arabic text";
    EXPECT_STREQ(gtk_window_get_title(open), arabic.c_str());
    if (std::string(c.op) == "export" && c.args.value("format", "") == "m4b") {
      // A name already taken is asked about in a question of the studio's, titled too.
      atomicWrite(dir.path() / "Taken.m4b", "x");
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(open), dir.path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(open), "Taken");
      MainQueue::runFor(300ms);  // the panel moves to the folder
      gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_ACCEPT);
      ASSERT_TRUE(MainQueue::runUntil([] { return shown(GTK_TYPE_MESSAGE_DIALOG).size() == 1; }, 10s));
      GtkWindow* question = shown(GTK_TYPE_MESSAGE_DIALOG)[0];
      EXPECT_STREQ(gtk_window_get_title(question), uiText("Replace the file?").c_str());
      gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
      ASSERT_TRUE(MainQueue::runUntil([] { return shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }, 10s));
      EXPECT_EQ(readFile(dir.path() / "Taken.m4b"), "x");
    } else {
      gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(panelsClosed());
  }
}

// A path typed after Ctrl+L, then Return, as a person picks a file they know the place of. Each
// key's press and release come together, as they do when the studio is busy and the display's
// events queue up.
TEST_F(DialogWindowTest, PathTypedIntoTheFilePanelOpensTheFileWithoutToolkitCriticals) {
  const fs::path manuscript = dir.path() / "typed.txt";
  atomicWrite(manuscript, "Typed in\n\nThe path was typed into the panel.\n");
  runScript(app->webView(), "document.querySelector('[data-testid=book-import]').click(); return 1;");
  GtkWindow* open = panel();
  ASSERT_TRUE(open);
  MainQueue::runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(open)) != FALSE; }, 5s);
  pressKey(open, GDK_KEY_l, GDK_CONTROL_MASK);
  auto field = [&] { return GTK_IS_ENTRY(gtk_window_get_focus(open)) ? GTK_ENTRY(gtk_window_get_focus(open)) : nullptr; };
  ASSERT_TRUE(MainQueue::runUntil([&] { return field() != nullptr; }, 10s)) << "no location field";
  for (char ch : manuscript.string()) pressKey(open, gdk_unicode_to_keyval(static_cast<guint32>(ch)));
  // Every letter reached the field (the completion may add to what was typed, never take away).
  EXPECT_TRUE(MainQueue::runUntil(
      [&] { return field() && std::string(gtk_entry_get_text(field())).rfind(manuscript.string(), 0) == 0; }, 10s))
      << (field() ? gtk_entry_get_text(field()) : "");
  MainQueue::runFor(500ms);  // the field looks the folder up as the path is typed
  pressKey(open, GDK_KEY_Return);
  ASSERT_TRUE(panelsClosed());
  // The whole path reached the studio, which made a book of the file.
  EXPECT_TRUE(waitForTrue(app->webView(), "return !document.querySelector('[data-testid=book-view]').hidden;", 30s));
  EXPECT_EQ(runScript(app->webView(), "return document.querySelector('[data-testid=book-title]').textContent;"), "\"typed\"");
}

}  // namespace
}  // namespace ov::shell
