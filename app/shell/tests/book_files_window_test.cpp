// Whole books in the real window: a new empty book typed into and narrated, more files added to
// it as chapters, takes no line uses freed, an export started and cancelled, and the book moved
// to the Trash from its card after the person confirms.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>

#include "road_window.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string click(const std::string& testid) {
  return "document.querySelector('[data-testid=\"" + testid + "\"]').click(); return 1;";
}

TEST(BookFilesWindowTest, NewBookAddedFilesFreedTakesCancelledExportAndTrash) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-book-files");
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "memoir.m4b")) << "the page never sent ready";
  WebKitWebView* web = road.web;

  // A new book: its title, then one empty line that takes the text typed into it.
  runScript(web, click("book-new"));
  runScript(web, "const t = document.querySelector('[data-testid=new-book-title]'); t.value = 'My Memoir';"
                 "document.querySelector('[data-testid=new-book-create]').click(); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-view]').hidden && "
                         "document.activeElement?.dataset.testid === 'line-text-c1l1';"));
  runScript(web, "const a = document.activeElement; a.value = 'The sea was calm when we sailed.';"
                 "a.dispatchEvent(new Event('input', { bubbles: true })); a.blur(); return 1;");
  runScript(web, click("narrate-c1l1"));
  ASSERT_TRUE(road.check("return document.querySelector('[data-testid=line-c1l1]').dataset.status === 'done';"));
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  const fs::path audio = Store::bookDir(bookId, false) / "audio";

  // More files: a Markdown manuscript of two chapters, added at the end.
  const fs::path more = road.dir.path() / "docs" / "More.md";
  fs::create_directories(more.parent_path());
  std::ofstream(more) << "# The Harbour\n\nWe came home at night.\n\n# The Lamp\n\nIt was still burning.\n";
  road.answers->openWith = {more};
  runScript(web, "document.querySelector('[data-testid=book-details]').open = true; " + click("book-add-files"));
  ASSERT_TRUE(road.check("return document.querySelectorAll('#book-chapters .chapter').length === 3;"));
  EXPECT_EQ(runScript(web, "return [...document.querySelectorAll('#book-chapters .chapter-name')].map(c => c.textContent).join('|');"),
            Json("Chapter 1|The Harbour|The Lamp").dump());

  // Free space: a take no line uses goes, the narrated line's stays.
  std::ofstream(audio / "n99.wav") << "RIFF";
  runScript(web, click("book-clean"));
  ASSERT_TRUE(road.check("return /Removed 1 take/.test(document.querySelector('[data-testid=book-job]').textContent);"))
      << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");
  EXPECT_FALSE(fs::exists(audio / "n99.wav"));
  EXPECT_TRUE(fs::exists(audio / "c1l1.wav"));

  // An export: the lines not narrated are left out on the person's word; while it runs Export
  // waits and Cancel shows; cancelled or not, the page ends ready for another.
  runScript(web, "document.querySelector('[data-testid=export-format]').value = 'm4b';" + click("export-book"));
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=unnarrated]').hidden;"));
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=unnarrated-text]').textContent;"),
            Json("2 lines are not narrated yet and would be left out.").dump());
  runScript(web, "document.querySelector('[data-testid=unnarrated-anyway]').click();"
                 "return document.querySelector('[data-testid=export-book]').disabled;");
  runScript(web, "const cancel = document.querySelector('[data-testid=export-cancel]');"
                 "if (!cancel.hidden) cancel.click(); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=export-book]').disabled && "
                         "document.querySelector('[data-testid=export-cancel]').hidden && "
                         "/cancelled|Exported/i.test(document.querySelector('[data-testid=book-job]').textContent);"))
      << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");

  // The Trash, from the book's card, only after the person confirms.
  runScript(web, click("book-back"));
  ASSERT_TRUE(road.check("return !!document.querySelector('[data-testid=book-delete-" + bookId + "]');"));
  runScript(web, click("book-delete-" + bookId));
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=delete-confirm]').hidden;"));
  runScript(web, click("delete-confirm-no"));
  EXPECT_EQ(Store::listBooks().books.size(), 1u);
  runScript(web, click("book-delete-" + bookId));
  runScript(web, click("delete-confirm-yes"));
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-" + bookId + "]');"))
      << runScript(web, "return document.querySelector('[data-testid=library-notice]').textContent;").value_or("");
  EXPECT_TRUE(Store::listBooks().books.empty());
}

}  // namespace
}  // namespace ov::shell
