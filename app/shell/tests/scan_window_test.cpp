// Importing in the real window: a PDF and three page photos chosen together become one book,
// the PDF a chapter of its own and the photos one chapter in file-manager order.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "library/store.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "studio_app.h"
#include "test_pages.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
namespace tp = testpages;
using namespace std::chrono_literals;

// Takes the place of the desktop's file dialogs: a click on import reaches `openFiles`, which
// answers with `files`, so the test has no dialog to drive.
struct ChosenFiles : Panels {
  std::vector<fs::path> files;
  std::vector<std::string> exts;
  // Keeps the types asked for, so the test can check them later. The answer is posted to the main
  // queue, so this call returns before `done` runs, and the task holds its own copy of the list.
  void openFiles(const std::string&, const std::string&, const std::vector<std::string>& types, bool, Files done) override {
    exts = types;
    MainQueue::post([done, f = files] { done(f); });
  }
  // Answers with no value, as when nothing is chosen; this test sets only the files to open.
  void chooseFolder(const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
  void saveFile(const std::string&, const std::string&, const std::string&, File done) override {
    MainQueue::post([done] { done(std::nullopt); });
  }
};

TEST(ScanWindowTest, PdfAndPagePhotosBecomeOneBook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-scan"};
  // Both overrides are static, so they are set before the app starts and lifted at the end.
  Store::setTest(dir.path() / "store");
  Store::setResources(fs::path(OV_STAGE_DIR) / "share" / "orvane-studio");

  const fs::path docs = dir.path() / "docs";
  fs::create_directories(docs);
  tp::writeTextPdf(docs / "harbour.pdf", {{tp::englishSample(2), 2, false}}, {"The Harbour", "Ann Author"});
  // Compared as plain text, "page 10" comes before "page 2"; only comparing the numbers as numbers
  // gives 1, 2, 10. The ordinal word in each text shows which page a line came from.
  const std::pair<const char*, const char*> pages[] = {
      {"page 10.jpg", "Tenth page of the letter."}, {"page 2.jpg", "Second page of the letter."}, {"page 1.jpg", "First page of the letter."}};
  for (const auto& [name, text] : pages) {
    tp::writeJpeg(docs / name, tp::renderPage({{true, text}}, 850, 1100, false));
  }

  // The app takes ownership of the panels, so the plain pointer kept here is good only until
  // `app.reset()`.
  auto panels = std::make_unique<ChosenFiles>();
  ChosenFiles* chosen = panels.get();
  // The PDF stands between photos that are out of order, so the order chosen can't pass for the
  // order expected.
  chosen->files = {docs / "page 10.jpg", docs / "harbour.pdf", docs / "page 2.jpg", docs / "page 1.jpg"};

  auto app = startStudio(dir.path(), std::move(panels));
  ASSERT_TRUE(app) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) { return waitForTrue(web, script); };

  // The status bar says that the manuscript is being read while OCR runs.
  runScript(web, "window.statusSeen = [];"
                 "new MutationObserver(() => statusSeen.push(document.getElementById('status').dataset.i18n))"
                 ".observe(document.getElementById('status'), {childList: true, characterData: true, subtree: true});"
                 "document.querySelector('[data-testid=book-import]').click(); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"))
      << runScript(web, "return document.getElementById('library-notice').textContent;").value_or("");
  EXPECT_NE(std::find(chosen->exts.begin(), chosen->exts.end(), "pdf"), chosen->exts.end());
  EXPECT_NE(std::find(chosen->exts.begin(), chosen->exts.end(), "heic"), chosen->exts.end());
  // Results come back as JSON text, hence "true" here and the quoted "\"harbour\"" below.
  EXPECT_EQ(runScript(web, "return statusSeen.includes('importingName') && "
                           "document.getElementById('status').dataset.i18n === 'ready';"),
            "true");

  EXPECT_EQ(runScript(web, "return document.querySelectorAll('[data-testid=book-chapters] button').length;"), "2");
  // the PDF first (its name sorts first), with its text rebuilt
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=chapter-title]').textContent;"), "\"harbour\"");
  // The lines' texts are in their edit fields.
  const std::string lineTexts =
      "[...document.querySelectorAll('[data-testid=book-lines] textarea')].map(a => a.value).join('\\n')";
  // The values are joined with line breaks, so the sentence is found only if one line holds all of
  // it.
  EXPECT_EQ(runScript(web, "return " + lineTexts + ".includes("
                           "'The morning train waited patiently beside the abandoned observatory');"),
            "true");
  // the photos: one chapter, pages 1, 2, 10
  runScript(web, "document.querySelector('[data-testid=chapter-1]').click(); return 1;");
  // `indexOf` gives -1 for a page not found. Without the first test a missing First would pass, as
  // -1 is below any position; the other two are covered by having to come after it.
  const std::string order =
      "const t = " + lineTexts + ";"
      "const at = (w) => t.indexOf(w + ' page of the letter');"
      "return at('First') >= 0 && at('First') < at('Second') && at('Second') < at('Tenth');";
  EXPECT_TRUE(check(order)) << runScript(web, "return " + lineTexts + ";").value_or("");
  // The app goes first, so that it is not left running once the temporary store is unset.
  app.reset();
  Store::setTest(std::nullopt);
  Store::setResources(std::nullopt);
}

}  // namespace
}  // namespace ov::shell
