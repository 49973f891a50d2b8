// Deleting books in the real window with the mouse and the keyboard, as a person does it: the
// question is asked every time, after "Keep it", Escape, a tab switch and a book deleted before,
// from a card and from the book's own view, in English and in Arabic.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "book_window.h"
#include "window_input.h"

namespace ov::shell {
namespace {

using namespace std::chrono_literals;

class TrashWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    for (const auto& [id, title] : {std::pair{"b2", "Dry day"}, std::pair{"b3", "Long road"}})
      Store::saveBook(id, Json{{"version", 1}, {"id", id}, {"title", title}, {"lang", "en"},
                               {"chapters", Json::array({Json{{"id", "c1"}, {"title", "One"},
                                                              {"lines", Json::array({Json{{"id", "c1l1"}, {"text", "Hello."}, {"status", "new"}}})}}})}}
                                  .dump());
    ASSERT_TRUE(w.start());
  }

  // A real click in the middle of the control, brought into sight first, once the library is
  // drawn (a card replaced between the press and the release takes no click).
  void click(const std::string& testid) {
    ASSERT_TRUE(w.check("return !document.getElementById('book-cards').hasAttribute('aria-busy');", 30s));
    const std::string at = w.value("(() => { const el = document.querySelector('[data-testid=\"" + testid +
                                   "\"]'); el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
                                   " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    auto point = parseJson(at);
    ASSERT_TRUE(point && point->is_array() && point->size() == 2) << testid << ": " << at;
    clickAt(w.web, (*point)[0].get<double>(), (*point)[1].get<double>());
  }
  bool asked() { return w.check("return !!document.querySelector('[data-testid=delete-confirm]:not([hidden])');", 20s); }
  bool answered() { return w.check("return document.getElementById('question').hidden;", 20s); }
  bool cardGone(const std::string& id) {
    return w.check("return !document.querySelector('[data-testid=book-" + id + "]');", 30s);
  }
  size_t books() { return Store::listBooks().books.size(); }

  test::BookWindow w{"shell-trash"};
};

TEST_F(TrashWindowTest, DeleteAsksEveryTimeAndMovesEachBookConfirmed) {
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-delete-b1]');"));

  // Kept with the button, with Escape, and after a tab switch that draws the library again.
  click("book-delete-b1");
  ASSERT_TRUE(asked());
  EXPECT_NE(w.text("delete-confirm-text").find("Rainy night"), std::string::npos);
  shootWindow(w.web, "trash-question-en.png");
  click("delete-confirm-no");
  ASSERT_TRUE(answered());
  click("book-delete-b1");
  ASSERT_TRUE(asked());
  pressKey(w.app->window(), GDK_KEY_Escape);
  ASSERT_TRUE(answered());
  click("tab-voices");
  click("tab-library");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=library]').hidden && "
                      "!!document.querySelector('[data-testid=book-delete-b1]');"));
  click("book-delete-b1");
  ASSERT_TRUE(asked());
  click("delete-confirm-no");
  ASSERT_TRUE(answered());
  EXPECT_EQ(books(), 3u);

  // Two books in a row, each from a card of a library drawn again.
  click("book-delete-b2");
  ASSERT_TRUE(asked());
  click("delete-confirm-yes");
  ASSERT_TRUE(cardGone("b2"));
  click("book-delete-b1");
  ASSERT_TRUE(asked());
  click("delete-confirm-yes");
  ASSERT_TRUE(cardGone("b1"));
  EXPECT_EQ(books(), 1u);

  // In Arabic, from the book's own view: kept once, then moved.
  click("lang-toggle");
  ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl';"));
  click("book-b3");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  shootWindow(w.web, "trash-book-ar.png");
  click("book-delete");
  ASSERT_TRUE(asked());
  shootWindow(w.web, "trash-question-ar.png");
  click("delete-confirm-no");
  ASSERT_TRUE(answered());
  click("book-delete");
  ASSERT_TRUE(asked());
  click("delete-confirm-yes");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=library]').hidden;", 30s));
  ASSERT_TRUE(cardGone("b3"));
  EXPECT_EQ(books(), 0u);
}

// A book the studio cannot open shows why on its card, is not opened by a click, and goes to
// the Trash like any other; for a linked book the link goes, and what it leads to stays.
TEST_F(TrashWindowTest, DamagedAndLinkedBooksShowWhyAndGoToTheTrash) {
  const fs::path books = Store::books(), outside = w.dir.path() / "outside";
  fs::create_directories(books / "torn");
  atomicWrite(books / "torn" / "project.json", R"({"title":"Half)");
  fs::create_directories(outside);
  atomicWrite(outside / "project.json", R"({"title":"Elsewhere"})");
  fs::create_symlink(outside, books / "linked");
  click("tab-voices");
  click("tab-library");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-damaged-torn]') && "
                      "!!document.querySelector('[data-testid=book-damaged-linked]');"));
  EXPECT_NE(w.text("book-damaged-torn").find("not valid JSON"), std::string::npos) << w.text("book-damaged-torn");
  EXPECT_NE(w.text("book-damaged-linked").find("is a link"), std::string::npos) << w.text("book-damaged-linked");
  EXPECT_EQ(w.value("!!document.querySelector('[data-testid=book-reveal-torn]')"), "true");
  shootWindow(w.web, "trash-damaged-en.png");
  click("book-torn");
  EXPECT_FALSE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;", 2s));

  for (const std::string id : {"torn", "linked"}) {
    click("book-delete-" + id);
    ASSERT_TRUE(asked()) << id;
    click("delete-confirm-yes");
    ASSERT_TRUE(cardGone(id)) << id;
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(books / "torn", ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(books / "linked", ec)));
  EXPECT_EQ(readFile(outside / "project.json"), R"({"title":"Elsewhere"})");
}

// A card pressed, the library drawn again (a tab switch, a take of a closed book finishing),
// then the button let go: the book opens. Cards of one book read from two files tell which
// file each came from. In English and in Arabic.
TEST_F(TrashWindowTest, ACardPressedWhileTheLibraryIsDrawnAgainOpensItsBook) {
  for (const auto& [id, file] : {std::pair{"b4", "/home/me/Same book.epub"}, std::pair{"b5", "/home/me/Same book.docx"}})
    Store::saveBook(id, Json{{"version", 1}, {"id", id}, {"title", "Same book"}, {"lang", "en"}, {"updated", 5},
                             {"source", file},
                             {"chapters", Json::array({Json{{"id", "c1"}, {"title", "One"},
                                                            {"lines", Json::array({Json{{"id", "c1l1"}, {"text", "Hi."}, {"status", "new"}}})}}})}}
                                .dump());
  for (const bool arabic : {false, true}) {
    SCOPED_TRACE(arabic ? "ar" : "en");
    if (arabic) click("lang-toggle");
    click("tab-library");
    ASSERT_TRUE(w.check(std::string("return document.documentElement.dir === '") + (arabic ? "rtl" : "ltr") +
                        "' && !!document.querySelector('[data-testid=book-b5]');"));
    // Every card drawn in the language shown.
    ASSERT_TRUE(w.check(std::string("return [...document.querySelectorAll('.card-source:not([hidden])')].every((p) => "
                                    "p.textContent.startsWith('") + (arabic ? "من" : "From") + "'));"));
    auto shownText = [&](const std::string& testid) { return parseJson(w.text(testid)).value_or(Json("")).get<std::string>(); };
    const std::string source = shownText("book-source-b4") + " | " + shownText("book-source-b5");
    EXPECT_EQ(source, arabic ? "من \u2066Same book.epub\u2069 (كتاب EPUB إلكتروني) | من \u2066Same book.docx\u2069 (مستند وورد)"
                             : "From \u2066Same book.epub\u2069 (EPUB e-book) | From \u2066Same book.docx\u2069 (Word document)");
    shootWindow(w.web, std::string("library-sources-") + (arabic ? "ar" : "en") + ".png");

    ASSERT_TRUE(w.check("return !document.getElementById('book-cards').hasAttribute('aria-busy');", 30s));
    auto point = parseJson(w.value("(() => { const r = document.querySelector('[data-testid=book-b5] h3').getBoundingClientRect();"
                                   " return [r.left + r.width / 2, r.top + r.height / 2]; })()"));
    ASSERT_TRUE(point && point->is_array() && point->size() == 2);
    const double x = (*point)[0].get<double>(), y = (*point)[1].get<double>();
    mouse(w.web, Mouse::Move, x, y);
    mouse(w.web, Mouse::Press, x, y);
    w.js(R"(const cards = document.getElementById('book-cards');
            window.__drawn = false;
            new MutationObserver((m, o) => {
              if (cards.hasAttribute('aria-busy')) return;
              window.__drawn = true;
              o.disconnect();
            }).observe(cards, {attributes: true, attributeFilter: ['aria-busy']});
            document.querySelector('[data-testid=tab-library]').click();)");
    ASSERT_TRUE(w.check("return window.__drawn;", 30s)) << "the library was not drawn again";
    mouse(w.web, Mouse::Release, x, y);
    ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;", 20s)) << "the click was lost";
    EXPECT_TRUE(w.check("return document.querySelector('[data-testid=book-title]').textContent === 'Same book';"));
    click("book-back");
  }
}

// A book folder that leaves the books folder (to the Trash) and comes back (restored from it)
// while the library is in sight goes from the library and comes back to it with no tab switch,
// in either language; a book opened meanwhile stays open.
TEST_F(TrashWindowTest, ABookRestoredFromTheTrashComesBackWithoutATabSwitch) {
  const fs::path books = Store::books(), trash = w.dir.path() / "Trash" / "files";
  fs::create_directories(trash);
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-b2]');"));
  for (const bool arabic : {false, true}) {
    SCOPED_TRACE(arabic ? "ar" : "en");
    if (arabic) {
      click("lang-toggle");
      ASSERT_TRUE(w.check("return document.documentElement.dir === 'rtl';"));
    }
    fs::rename(books / "b2", trash / "b2");
    ASSERT_TRUE(cardGone("b2"));
    fs::rename(trash / "b2", books / "b2");
    ASSERT_TRUE(
        w.check("return document.querySelector('[data-testid=book-b2] .card-title')?.textContent === 'Dry day';", 30s))
        << "the book brought back is not listed";
    shootWindow(w.web, std::string("library-book-back-") + (arabic ? "ar" : "en") + ".png");
  }
  // Out of sight, the library is listed when it is shown again, as before.
  click("book-b3");
  ASSERT_TRUE(w.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  fs::rename(books / "b2", trash / "b2");
  MainQueue::runFor(1500ms);
  EXPECT_EQ(w.value("document.querySelector('[data-testid=book-title]').textContent"), "\"Long road\"");
  click("book-back");
  ASSERT_TRUE(cardGone("b2"));
}

}  // namespace
}  // namespace ov::shell
