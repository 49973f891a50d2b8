// A book opened again from its card during its own run, in the real window with the tiny voice
// pack: every line its run narrated is stored narrated, with its take, and its card counts them.
#include <gtest/gtest.h>

#include <fstream>

#include "book_window.h"
#include "engines/voice_engine.h"
#include "engines/worker_launch.h"

namespace ov::shell {
namespace {

using namespace std::chrono_literals;

// A book of one chapter of `lines` short lines, none narrated.
std::string newBook(const std::string& id, int lines) {
  Json rows = Json::array();
  for (int l = 1; l <= lines; ++l)
    rows.push_back({{"id", "c1l" + std::to_string(l)}, {"text", "Line " + std::to_string(l) + "."}, {"status", "new"}});
  Json chapters = Json::array({Json{{"id", "c1"}, {"title", "Part 1"}, {"lines", rows}}});
  return Json{{"version", 1}, {"id", id},     {"title", "Book " + id}, {"author", ""},
              {"sid", 0},     {"lang", "en"}, {"chapters", chapters}}
      .dump();
}

class RunReopenWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    test::placeTinyVoicePack(w.dir.path());
  }
  void TearDown() override { Install::setPrefix(std::nullopt); }

  bool inBook(const std::string& id) {
    return w.check(
        "return !document.querySelector('[data-testid=book-view]').hidden && "
        "document.getElementById('book-title').textContent === 'Book " +
        id + "';");
  }
  // The takes made of a book's lines so far.
  static int takes(const std::string& id) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Store::bookDir(id) / "audio", ec))
      if (entry.path().extension() == ".wav") ++n;
    return n;
  }
  // The stored book's lines not narrated, as "id status".
  static std::vector<std::string> storedNotDone(const std::string& id) {
    std::vector<std::string> out;
    auto doc = parseJson(Store::loadBook(id).value_or("{}"));
    if (!doc || !doc->contains("chapters")) return {"no book " + id};
    for (const Json& c : (*doc)["chapters"])
      for (const Json& l : c["lines"])
        if (l.value("status", "") != "done") out.push_back(l.value("id", "") + " " + l.value("status", ""));
    return out;
  }

  test::BookWindow w{"shell-run-reopen"};
};

// The Library tab keeps the book open behind the library; its card, chosen right after a take
// landed (the book is stored a moment later), shows that book again, and the Title field
// clicked there stores it as it is.
TEST_F(RunReopenWindowTest, ABookOpenedAgainFromItsCardDuringItsRunKeepsEveryTake) {
  constexpr int kLines = 40;
  Store::saveBook("q1", newBook("q1", kLines));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-q1]');"));
  w.click("book-q1");
  ASSERT_TRUE(inBook("q1"));
  w.click("narrate-book");
  ASSERT_TRUE(
      w.check("return /^([3-9]|\\d\\d+) of /.test(document.getElementById('book-progress-label').textContent);", 120s))
      << w.text("book-progress-label") << " " << w.text("status");
  // The next take to land: the library by its tab and the book's card, at once.
  w.js(R"(const told = window.OTB.event;
          window.OTB.event = (ev) => {
            told(ev);
            if (ev?.event !== 'voice' || ev.state !== 'done') return;
            window.OTB.event = told;
            document.querySelector('[data-testid=tab-library]').click();
            document.querySelector('[data-testid=book-q1]').click();
            window.__reopened = true;
          };)");
  ASSERT_TRUE(w.check("return window.__reopened === true;", 60s));
  ASSERT_TRUE(inBook("q1"));
  w.js("document.querySelector('[data-testid=book-details]').open = true;");
  w.js("document.getElementById('detail-title').focus();");
  MainQueue::runFor(300ms);
  w.shot("reopened-title-field.png");
  w.click("tab-library");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=library]').hidden;"));
  ASSERT_TRUE(MainQueue::runUntil([] { return takes("q1") == kLines; }, 300s)) << takes("q1") << " takes";
  EXPECT_TRUE(MainQueue::runUntil([] { return storedNotDone("q1").empty(); }, 30s))
      << ::testing::PrintToString(storedNotDone("q1"));
  EXPECT_TRUE(w.check("return document.querySelector('[data-testid=book-progress-q1]')?.textContent === '" +
                          std::to_string(kLines) + " of " + std::to_string(kLines) + " lines narrated';",
                      20s))
      << w.text("book-progress-q1");
  w.shot("reopened-run-over.png");
}

}  // namespace
}  // namespace ov::shell
