// Editing a book in the real window: line edits, splits, joins, additions and deletions, the
// chapters' titles and order, and undo, each checked in the stored book document.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "book_window.h"
#include "window_input.h"

namespace ov::shell {
namespace {

using test::linesOf;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const Lines kChapterOne = {"c1l1:First line. Second part.:done", "c1l2:Third.:done"};

TEST(BookEditWindowTest, LineEditsAndUndoReachTheStoredBook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-book-edit");
  // A voice installed, so that the page asks for the takes the test speaks for.
  test::placeTinyVoicePack(w.dir.path());
  struct PrefixReset {
    ~PrefixReset() { Install::setPrefix(std::nullopt); }
  } prefixReset;
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  auto stored = [&](const Lines& want) { return w.storedWhen([&](const Json& d) { return linesOf(d, 0) == want; }); };
  auto type = [&](const std::string& id, const std::string& text) {
    w.js("const a = document.querySelector('[data-testid=\"line-text-" + id + "\"]'); a.focus(); a.value = " +
         Json(text).dump() + "; a.dispatchEvent(new Event('input', {bubbles: true})); a.blur();");
  };
  auto undo = [&] { w.click("book-undo"); };

  // Each change, then its undo: the chapter as stored after each, and as it was again.
  struct Step {
    const char* what;
    std::function<void()> act;
    Lines after;
  };
  const std::vector<Step> steps = {
      {"typing in a line", [&] { type("c1l2", "Third, changed."); },
       {"c1l1:First line. Second part.:done", "c1l2:Third, changed.:new"}},
      {"Enter inside a line splits it at the cursor",
       [&] {
         w.js("const a = document.querySelector('[data-testid=line-text-c1l1]'); a.focus(); a.setSelectionRange(11, 11);"
              "a.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));");
       },
       {"c1l1:First line.:new", "n1:Second part.:new", "c1l2:Third.:done"}},
      {"join with the next line", [&] { w.click("merge-c1l1"); }, {"c1l1:First line. Second part. Third.:new"}},
      {"Backspace at a line's start joins it to the one before",
       [&] {
         w.js("const a = document.querySelector('[data-testid=line-text-c1l2]'); a.focus(); a.setSelectionRange(0, 0);"
              "a.dispatchEvent(new KeyboardEvent('keydown', {key: 'Backspace', bubbles: true, cancelable: true}));");
       },
       {"c1l1:First line. Second part. Third.:new"}},
      {"delete a line", [&] { w.click("delete-c1l1"); }, {"c1l2:Third.:done"}},
      {"add a line after another", [&] { w.click("add-after-c1l2"); },
       {"c1l1:First line. Second part.:done", "c1l2:Third.:done", "n2::new"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_TRUE(stored(step.after)) << testing::PrintToString(linesOf(w.stored(), 0));
    undo();
    ASSERT_TRUE(stored(kChapterOne)) << testing::PrintToString(linesOf(w.stored(), 0));
  }
  EXPECT_EQ(w.value("document.querySelector('[data-testid=book-undo]').disabled"), "true") << "every change is undone";

  // Several changes in a row are taken back one by one, newest first.
  type("c1l2", "Third, changed.");
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third, changed.:new"}));
  w.click("delete-c1l1");
  ASSERT_TRUE(stored({"c1l2:Third, changed.:new"}));
  w.click("add-after-c1l2");
  ASSERT_TRUE(stored({"c1l2:Third, changed.:new", "n3::new"}));
  undo();
  ASSERT_TRUE(stored({"c1l2:Third, changed.:new"}));
  undo();
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third, changed.:new"}));
  undo();
  ASSERT_TRUE(stored(kChapterOne));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=book-undo]').disabled"), "true");
  // Redo makes them again, in order.
  w.click("book-redo");
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third, changed.:new"}));
  w.key("z", true, true);
  ASSERT_TRUE(stored({"c1l2:Third, changed.:new"}));
  undo();
  undo();
  ASSERT_TRUE(stored(kChapterOne));

  // A new line's text is typed and kept; Ctrl+Z outside the text takes the typing back; and
  // new lines never reuse an id handed out before, even to a line that was undone.
  w.click("add-after-c1l2");
  ASSERT_TRUE(w.check("return document.activeElement?.dataset.testid === 'line-text-n4';"));
  type("n4", "Fifth.");
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third.:done", "n4:Fifth.:new"}));
  w.key("z", true);
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third.:done", "n4::new"}));

  // A line narrated again after its edit keeps "new" when the edit is undone: its take now
  // speaks the edited words. The page asks for each take itself; the test speaks for the studio.
  w.recordRequests(true);
  type("c1l1", "Other words.");
  w.click("narrate-c1l1");
  ASSERT_TRUE(w.check("return window.__asked.some((m) => m.op === 'synth');"));
  w.js("OTB.event({event: 'voice', id: 'b1/c1l1', state: 'done'});");
  ASSERT_TRUE(stored({"c1l1:Other words.:done", "c1l2:Third.:done", "n4::new"}));
  undo();
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:new", "c1l2:Third.:done", "n4::new"}));
  EXPECT_EQ(w.value("document.querySelector('[data-testid=line-c1l1]').dataset.status"), "\"new\"");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=line-text-c1l1]').value"),
            "\"First line. Second part.\"");
  EXPECT_EQ(linesOf(w.stored(), 1), Lines{"c2l1:Fourth.:done"}) << "the other chapter is untouched";

  // Editing a line while it is being narrated drops that narration; undo then leaves it to be
  // narrated again.
  w.click("narrate-c1l2");
  ASSERT_TRUE(w.check("return window.__asked.filter((m) => m.op === 'synth').length === 2;"));
  w.js("OTB.event({event: 'voice', id: 'b1/c1l2', state: 'start'});");
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-c1l2]').dataset.status === 'narrating';"));
  type("c1l2", "Third, now.");
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:new", "c1l2:Third, now.:new", "n4::new"}));
  EXPECT_EQ(w.asked("synthCancel"), Json::parse(R"([{"ids":["b1/c1l2"]}])"));
  undo();
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:new", "c1l2:Third.:new", "n4::new"}));

  // Undo after choosing another chapter takes back the change where it was made, and shows it.
  w.click("chapter-1");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=line-text-c2l1]');"));
  type("c2l1", "Fourth, changed.");
  ASSERT_TRUE(w.storedWhen([](const Json& d) { return linesOf(d, 1) == Lines{"c2l1:Fourth, changed.:new"}; }));
  w.click("chapter-0");
  undo();
  ASSERT_TRUE(w.storedWhen([](const Json& d) { return linesOf(d, 1) == Lines{"c2l1:Fourth.:done"}; }));
  EXPECT_EQ(w.text("chapter-title"), "\"Two\"");
}

// Distinct colours inside a line's text field, in a picture of the window: a field drawn blank
// has one or two.
size_t coloursInLineText(test::BookWindow& w, const std::string& id) {
  auto box = parseJson(w.value("(() => { const r = document.querySelector('[data-testid=\"line-text-" + id +
                               "\"]').getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()"));
  const std::filesystem::path shot = w.dir.path() / ("rows-" + id + ".png");
  w.js("await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
       Json(shot.string()).dump() + "})});");
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  if (!picture || !box || !box->is_array() || box->size() != 4) {
    if (picture) g_object_unref(picture);
    return 0;
  }
  const int x0 = std::max(0, int((*box)[0].get<double>())), y0 = std::max(0, int((*box)[1].get<double>()));
  const int x1 = std::min(gdk_pixbuf_get_width(picture), int((*box)[0].get<double>() + (*box)[2].get<double>()));
  const int y1 = std::min(gdk_pixbuf_get_height(picture), int((*box)[1].get<double>() + (*box)[3].get<double>()));
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  std::set<uint32_t> colours;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(picture);
  return colours.size();
}

// The keys a person uses in a line's text, pressed in the real window: Enter splits the line at
// the cursor, Backspace at its start joins it to the one before, and Ctrl+Z straight after
// (the window's Edit › Undo shortcut, with the cursor still in the line) takes that back as the
// Undo button does, drawn at once; Ctrl+Shift+Z makes it again. Typing in the line is a change
// Ctrl+Z takes back too.
TEST(BookEditWindowTest, CtrlZInALineTakesBackTheSplitOrJoinJustMade) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-book-keys");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  gtk_widget_grab_focus(GTK_WIDGET(w.web));
  auto stored = [&](const Lines& want) { return w.storedWhen([&](const Json& d) { return linesOf(d, 0) == want; }); };
  auto cursorIn = [&](const std::string& id, int at) {
    w.js("const a = document.querySelector('[data-testid=\"line-text-" + id + "\"]'); a.focus(); a.setSelectionRange(" +
         std::to_string(at) + ", " + std::to_string(at) + ");");
  };
  auto shownLines = [&] {
    return w.value(
        "[...document.querySelectorAll('#book-lines li.line')].map((li) => "
        "li.dataset.testid.slice(5) + ':' + li.querySelector('textarea').value + ':' + li.dataset.status)");
  };
  auto key = [&](guint keyval, GdkModifierType mods = GdkModifierType(0)) { pressKey(w.app->window(), keyval, mods); };
  const std::string original = Json(kChapterOne).dump();

  struct Case {
    const char* what;
    std::string line;
    int at;
    guint key;
    Lines after;
  };
  const std::vector<Case> cases = {
      {"Enter splits", "c1l1", 11, GDK_KEY_Return, {"c1l1:First line.:new", "n1:Second part.:new", "c1l2:Third.:done"}},
      {"Backspace at the start joins", "c1l2", 0, GDK_KEY_BackSpace, {"c1l1:First line. Second part. Third.:new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cursorIn(c.line, c.at);
    key(c.key);
    ASSERT_TRUE(stored(c.after)) << testing::PrintToString(linesOf(w.stored(), 0));
    ASSERT_EQ(w.value("document.activeElement?.dataset.undo"), "\"book\"") << "the cursor stays in a line";
    key(GDK_KEY_z, GDK_CONTROL_MASK);
    ASSERT_TRUE(stored(kChapterOne)) << testing::PrintToString(linesOf(w.stored(), 0));
    EXPECT_EQ(shownLines(), original) << "the rows are drawn again at once";
    EXPECT_GT(coloursInLineText(w, "c1l1"), 8u) << "the line's words are drawn";
    key(GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    ASSERT_TRUE(stored(c.after));
    EXPECT_EQ(shownLines(), Json(c.after).dump());
    w.click("book-undo");
    ASSERT_TRUE(stored(kChapterOne));
  }

  // Words typed in a line, and Ctrl+Z with the cursor still there.
  cursorIn("c1l2", 6);
  for (char ch : std::string(" Late")) key(gdk_unicode_to_keyval(static_cast<guint32>(ch)));
  ASSERT_TRUE(stored({"c1l1:First line. Second part.:done", "c1l2:Third. Late:new"}));
  key(GDK_KEY_z, GDK_CONTROL_MASK);
  ASSERT_TRUE(stored(kChapterOne));
  EXPECT_EQ(shownLines(), original);
  w.shot("book-keys-undone.png");
}

// File › Close Window (Ctrl+W) with a book open and words just typed in a line: one press ends
// the studio, asking nothing, and the words are stored.
TEST(BookEditWindowTest, CloseWindowQuitsAtOnceKeepingWhatWasTyped) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-close-window");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  gtk_widget_grab_focus(GTK_WIDGET(w.web));
  w.js("const a = document.querySelector('[data-testid=line-text-c1l2]'); a.focus(); a.setSelectionRange(6, 6);");
  for (char ch : std::string(" Late")) pressKey(w.app->window(), gdk_unicode_to_keyval(static_cast<guint32>(ch)));
  ASSERT_TRUE(w.check("return document.querySelector('[data-testid=line-text-c1l2]').value === 'Third. Late';"));
  pressKey(w.app->window(), GDK_KEY_w, GDK_CONTROL_MASK);
  EXPECT_TRUE(MainQueue::runUntil([&] { return w.app->terminated(); }, 10s)) << "one Close Window ends the studio";
  EXPECT_EQ(linesOf(w.stored(), 0), (Lines{"c1l1:First line. Second part.:done", "c1l2:Third. Late:new"}));
}

TEST(BookEditWindowTest, ChaptersAndDetailsReachTheStoredBook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::BookWindow w("shell-book-chapters");
  ASSERT_TRUE(w.openBook()) << "the book never opened";
  auto titles = [](const Json& d) {
    std::vector<std::string> out;
    for (const Json& c : d["chapters"]) out.push_back(c.value("id", "") + ":" + c.value("title", ""));
    return out;
  };
  auto stored = [&](const std::vector<std::string>& want) {
    return w.storedWhen([&](const Json& d) { return titles(d) == want; });
  };
  const std::vector<std::string> original = {"c1:One", "c2:Two"};

  w.change("chapter-name", "The first night");
  ASSERT_TRUE(stored({"c1:The first night", "c2:Two"})) << w.stored().dump();
  EXPECT_EQ(w.text("chapter-title-0"), "\"The first night\"");
  w.click("book-undo");
  ASSERT_TRUE(stored(original));

  w.click("chapter-down");
  ASSERT_TRUE(stored({"c2:Two", "c1:One"}));
  EXPECT_EQ(w.text("chapter-title"), "\"One\"") << "the moved chapter stays the chosen one";
  EXPECT_EQ(w.value("document.querySelector('[data-testid=chapter-down]').disabled"), "true");
  w.click("chapter-up");
  ASSERT_TRUE(stored(original));

  w.click("chapter-add");
  ASSERT_TRUE(stored({"c1:One", "n1:Chapter 3", "c2:Two"}));
  EXPECT_EQ(linesOf(w.stored(), 1), std::vector<std::string>{"n2::new"});
  w.click("chapter-delete");
  ASSERT_TRUE(stored(original));
  w.click("book-undo");
  ASSERT_TRUE(stored({"c1:One", "n1:Chapter 3", "c2:Two"})) << "the deleted chapter is back in its place";

  // The book's details, typed in the details panel, are stored and shown in the head.
  w.js("document.querySelector('[data-testid=book-details]').open = true;");
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"title", "Rain at night"}, {"author", "Ann Lee"}, {"narrator", "Nerida"}, {"year", "2024"}, {"lang", "ar"}})
    w.change("detail-" + field, value);
  ASSERT_TRUE(w.storedWhen([](const Json& d) { return d.value("lang", "") == "ar"; })) << w.stored().dump();
  const Json doc = w.stored();
  EXPECT_EQ(doc.value("title", ""), "Rain at night");
  EXPECT_EQ(doc.value("author", ""), "Ann Lee");
  EXPECT_EQ(doc.value("narrator", ""), "Nerida");
  EXPECT_EQ(doc.value("year", ""), "2024");
  EXPECT_EQ(w.text("book-title"), "\"Rain at night\"");
  EXPECT_EQ(w.value("document.querySelector('[data-testid=export-narrator]').value"), "\"Nerida\"")
      << "the export panel shows the same details";
  w.click("book-undo");
  ASSERT_TRUE(w.storedWhen([](const Json& d) { return d.value("lang", "") == "en"; }));

  w.click("chapter-0");
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=split-c1l1]');"));
  w.shot("book-edit-en.png");
  ASSERT_TRUE(w.toggleLanguage(true));
  EXPECT_EQ(w.text("chapter-delete"), Json("احذف الفصل").dump());
  EXPECT_EQ(w.value("document.querySelector('[data-testid=split-c1l1]').textContent"), Json("تقسيم").dump());
  w.shot("book-edit-ar.png");
}

}  // namespace
}  // namespace ov::shell
