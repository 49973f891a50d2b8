// A book changed on disk while it is open in the window (another program, a copy synced in):
// the window's next store asks first, and "open the version on disk" shows that one.
#include <gtest/gtest.h>

#include "book_window.h"

namespace ov::shell::test {
namespace {

TEST(DiskNewerWindow, ABookChangedOnDiskIsNotStoredOverWithoutAsking) {
  BookWindow w("disk-newer-window");
  ASSERT_TRUE(w.openBook());
  Json elsewhere = *parseJson(kBook);
  elsewhere["title"] = "Changed elsewhere";
  atomicWrite(Store::bookDir("b1") / "project.json", elsewhere.dump());

  w.change("line-text-c1l1", "Edited in the window.");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=disk-newer]')?.hidden === false;"));
  w.shot("disk-newer-question");
  EXPECT_EQ(w.stored()["title"], "Changed elsewhere");
  w.click("disk-newer-disk");
  EXPECT_TRUE(w.check("return document.querySelector('[data-testid=book-title]').textContent === 'Changed elsewhere';"));
  EXPECT_EQ(w.stored()["title"], "Changed elsewhere");
  EXPECT_EQ(linesOf(w.stored(), 0).at(0), "c1l1:First line. Second part.:done");

  // Stored over when the person says so.
  atomicWrite(Store::bookDir("b1") / "project.json", kBook);
  w.change("line-text-c1l1", "Edited again.");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=disk-newer]')?.hidden === false;"));
  w.click("disk-newer-mine");
  EXPECT_TRUE(w.storedWhen([](const Json& doc) { return linesOf(doc, 0).at(0).rfind("c1l1:Edited again.:", 0) == 0; }))
      << linesOf(w.stored(), 0).at(0);
}

}  // namespace
}  // namespace ov::shell::test
