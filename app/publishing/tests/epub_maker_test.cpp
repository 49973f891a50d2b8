// Whole read-along books from plain tone takes: the archive's layout, the pages and
// overlays, the mended edge cases and the export's events.
#include <gtest/gtest.h>

#include "audio/audio_err.h"
#include "audio/busy.h"
#include "epub_book.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "publishing/epub_maker.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::EpubBook;

// One script line of a job. As the expected pages show, title makes it the chapter's heading and
// paraEnd closes the paragraph after it.
Json line(const std::string& id, const std::string& text, bool title = false, bool paraEnd = false) {
  return {{"id", id}, {"text", text}, {"title", title}, {"paraEnd", paraEnd}};
}

// Gives each test its own temporary folder and two ways to make a book: build() runs on the
// calling thread and collects its events in progress, while the export tests use the shared maker
// and pump the main queue themselves.
class EpubMakerTest : public ::testing::Test {
 protected:
  TempDir dir{"epub-test"};
  std::vector<Json> progress;

  void SetUp() override {
    // Every hold gets a plain Activity object in place of the platform's own.
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
  }
  void TearDown() override {
    // The shared maker outlives the test, and the handlers capture the test's local variables by
    // reference; a handler left in place would point at dead objects.
    EpubMaker::shared().onEvent = nullptr;
    Busy::setPlatformForTesting({});
  }
  // Writes a real WAV file under "takes" as a side effect, so the path in the job exists by the
  // time the book is built.
  Json item(const std::string& name, double seconds) {
    return {{"path", test::toneTake(dir.path() / "takes" / name, seconds).string()}};
  }
  fs::path build(const Json& job, const std::string& name = "book.epub") {
    const fs::path out = dir.path() / name;
    EpubMaker::build(job, out, [this](const Json& e) { progress.push_back(e); });
    return out;
  }
};

// One chapter with audio and one with text only go through a whole build, and the archive, page,
// overlay and package are then checked against each other.
TEST_F(EpubMakerTest, BookHoldsPagesOverlaysAndAudioInTheArchiveOrderReadersNeed) {
  Json job = {{"lang", "en"},
              {"tailMs", 500},
              {"meta", {{"title", "Sea & Sky"}, {"author", "Ann"}, {"narrator", "Bo"}}},
              {"chapters",
               {{{"title", "One"},
                 {"items", {item("a.wav", 1.0), item("b.wav", 0.8), item("c.wav", 0.6)}},
                 {"ids", {"h", "l1", "l2"}},
                 {"lines", {line("h", "One", true), line("l1", "First <line>", false, true), line("l2", "Second")}}},
                {{"title", ""}, {"items", Json::array()}, {"lines", {line("z", "Only text")}}}}}};
  const fs::path out = build(job);
  EpubBook book(out);

  // "mimetype" first and stored, so its name starts at byte 30 and its text follows it.
  ASSERT_GT(book.raw.size(), 60u);
  EXPECT_EQ(book.raw.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(book.raw.substr(30, 8), "mimetype");
  // Offset 38 is 30 plus the eight letters of the name, which holds only while the entry carries
  // no extra field in between.
  EXPECT_EQ(book.raw.substr(38, 20), "application/epub+zip");
  const std::vector<std::string> names = book.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "mimetype");
  EXPECT_EQ(book.method("mimetype"), ZIP_CM_STORE);
  for (const std::string& n : names) {
    EXPECT_NE(n.back(), '/') << "no folder entries";
    if (n != "mimetype") {
      EXPECT_EQ(book.method(n), ZIP_CM_DEFLATE) << n;
    }
  }
  for (const char* n : {"META-INF/container.xml", "OEBPS/package.opf", "OEBPS/nav.xhtml", "OEBPS/style.css",
                        "OEBPS/text/ch001.xhtml", "OEBPS/smil/ch001.smil", "OEBPS/audio/ch001.m4a",
                        "OEBPS/text/ch002.xhtml"})
    EXPECT_TRUE(book.has(n)) << n;
  // The second chapter has no takes, so it gets a page but neither an overlay nor audio, and the
  // package below must not mention an overlay for it.
  EXPECT_FALSE(book.has("OEBPS/smil/ch002.smil"));
  EXPECT_FALSE(book.has("OEBPS/audio/ch002.m4a"));
  EXPECT_FALSE(book.has("OEBPS/cover.jpg"));

  // The heading line becomes the h1 under its own id. Line l1 ends its paragraph, which is why l2
  // opens a new one.
  const std::string page = book.read("OEBPS/text/ch001.xhtml");
  EXPECT_NE(page.find("<section epub:type=\"chapter\" id=\"chapter\">\n<h1 id=\"ln-h\">One</h1>\n"
                      "<p><span id=\"ln-l1\">First &lt;line&gt;</span></p>\n<p><span id=\"ln-l2\">Second</span></p>\n"
                      "</section>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("xml:lang=\"en\" lang=\"en\" dir=\"ltr\""), std::string::npos);
  // A chapter without a heading line gets its number as its heading.
  EXPECT_NE(book.read("OEBPS/text/ch002.xhtml").find("<h1>2</h1>\n<p><span id=\"ln-z\">Only text</span></p>"),
            std::string::npos);

  const std::string smil = book.read("OEBPS/smil/ch001.smil");
  EXPECT_NE(smil.find("epub:textref=\"../text/ch001.xhtml#chapter\""), std::string::npos);
  // Three clips with two sources each, one for the text and one for the audio.
  EXPECT_EQ(test::attributes(smil, "src").size(), 6u);
  const auto begins = test::attributes(smil, "clipBegin"), ends = test::attributes(smil, "clipEnd");
  ASSERT_EQ(begins.size(), 3u);
  // Head silence 0.7 s, then the takes with 0.4 s gaps.
  EXPECT_EQ(begins[0], "0:00:00.700");
  // Clips meet without a hole: one ends at the very time the next begins, although the takes have
  // silence between them.
  EXPECT_EQ(ends[0], begins[1]);
  EXPECT_EQ(ends[1], begins[2]);

  const std::string opf = book.read("OEBPS/package.opf");
  EXPECT_NE(opf.find("<dc:title>Sea &amp; Sky</dc:title>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:creator>Ann</dc:creator>"), std::string::npos);
  EXPECT_NE(opf.find("<meta property=\"media:narrator\">Bo</meta>"), std::string::npos);
  EXPECT_NE(opf.find("refines=\"#smil001\""), std::string::npos);
  EXPECT_EQ(opf.find("#smil002"), std::string::npos);
  EXPECT_NE(opf.find("<item id=\"ch002\" href=\"text/ch002.xhtml\" media-type=\"application/xhtml+xml\"/>"),
            std::string::npos);
  EXPECT_NE(opf.find("<spine page-progression-direction=\"ltr\">\n<itemref idref=\"ch001\"/>\n<itemref "
                     "idref=\"ch002\"/>\n</spine>"),
            std::string::npos);
  // The last clip ends where the tail silence starts.
  EXPECT_NEAR(test::clockSeconds(ends[2]), test::clockSeconds(test::durationOf(opf, "#smil001")) - 0.5, 0.002);

  // Two chapters give two progress events, the first of them at 0.0.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], (Json{{"event", "export"}, {"state", "progress"}, {"progress", 0.0}, {"chapter", 0}}));
  EXPECT_DOUBLE_EQ(progress[1]["progress"].get<double>(), 0.475);
}

// A book of English and Arabic chapters: each page reads in its chapter's language and
// direction, the package names both languages, and a chapter without one reads as the book.
TEST_F(EpubMakerTest, EachChapterReadsInItsOwnLanguageAndDirection) {
  // The third chapter names no language and has no takes, so its page has to fall back on the
  // book's "en".
  Json job = {{"lang", "en"},
              {"meta", {{"title", "Two Shores"}}},
              {"chapters",
               {{{"title", "Morning"}, {"lang", "en"}, {"items", {item("a.wav", 0.5)}}, {"ids", {"l1"}},
                 {"lines", {line("l1", "The boat left early.")}}},
                {{"title", "المساء"}, {"lang", "ar"}, {"items", {item("b.wav", 0.5)}}, {"ids", {"l2"}},
                 {"lines", {line("l2", "عاد القارب في المساء.")}}},
                {{"title", "Night"}, {"items", Json::array()}, {"lines", {line("l3", "Quiet.")}}}}}};
  EpubBook book(build(job));
  EXPECT_NE(book.read("OEBPS/text/ch001.xhtml").find("xml:lang=\"en\" lang=\"en\" dir=\"ltr\""), std::string::npos);
  EXPECT_NE(book.read("OEBPS/text/ch002.xhtml").find("xml:lang=\"ar\" lang=\"ar\" dir=\"rtl\""), std::string::npos);
  EXPECT_NE(book.read("OEBPS/text/ch003.xhtml").find("xml:lang=\"en\" lang=\"en\" dir=\"ltr\""), std::string::npos);
  const std::string opf = book.read("OEBPS/package.opf");
  // English is listed once although two chapters read in it, and the book's own language comes
  // first.
  EXPECT_NE(opf.find("<dc:language>en</dc:language>\n<dc:language>ar</dc:language>"), std::string::npos) << opf;
  // The page progression follows the book's language; the Arabic chapter turns only its own page
  // and its entry in the contents.
  EXPECT_NE(opf.find("page-progression-direction=\"ltr\""), std::string::npos);
  const std::string nav = book.read("OEBPS/nav.xhtml");
  EXPECT_NE(nav.find("<li xml:lang=\"ar\" lang=\"ar\" dir=\"rtl\"><a href=\"text/ch002.xhtml\">المساء</a></li>"),
            std::string::npos)
      << nav;
}

TEST_F(EpubMakerTest, UnsafeOrOddInputStillMakesAValidBook) {
  // The language value contains quotes that would end its attribute, and the first line contains a
  // control character that XML 1.0 does not allow.
  Json job = {{"lang", "en\" onload=\"x"},
              {"meta", {{"title", ""}}},
              {"chapters",
               {{{"title", "Repeats"},
                 {"items", {item("a.wav", 0.5), item("b.wav", 0.5), item("c.wav", 0.5), item("d.wav", 0.5)}},
                 // The same line spoken twice, one take of a line the page lacks, one absent id.
                 {"ids", {"r", "r", "missing", 7}},
                 {"lines", {line("r", "again\x01"), line("r", "and again"), line("r.", "third")}}},
                {{"title", "Untimed"}, {"items", {item("e.wav", 0.5)}}, {"lines", {line("u", "words")}}}}}};
  EpubBook book(build(job));
  // Ids must be unique on a page. The repeated "r" gets the suffix -2, and "r." loses its dot,
  // collides as well and gets -3. The control character is gone from the first line.
  const std::string page = book.read("OEBPS/text/ch001.xhtml");
  EXPECT_NE(page.find("<span id=\"ln-r\">again</span> <span id=\"ln-r-2\">and again</span> <span "
                      "id=\"ln-r-3\">third</span>"),
            std::string::npos)
      << page;
  // The two attributes are looked for side by side: had the quote passed through, "onload" would
  // stand between them.
  EXPECT_NE(page.find("xml:lang=\"en\" lang=\"en\""), std::string::npos);
  const std::string smil = book.read("OEBPS/smil/ch001.smil");
  // Takes with the same id are matched to the lines in order, the first to ln-r and the second to
  // ln-r-2. The id "missing" and the number 7 match no line and add no clip, which leaves two
  // clips with two sources each.
  EXPECT_EQ(test::attributes(smil, "src"),
            (std::vector<std::string>{"../text/ch001.xhtml#ln-r", "../audio/ch001.m4a", "../text/ch001.xhtml#ln-r-2",
                                      "../audio/ch001.m4a"}));
  // The second take's clip still ends where the unmatched third take starts.
  const auto begins = test::attributes(smil, "clipBegin"), ends = test::attributes(smil, "clipEnd");
  // The 0.5 s take and a gap of 0.4 s make 0.9 s; a clip that ran on over the third take would
  // exceed 1.0 s.
  EXPECT_LT(test::clockSeconds(ends[1]) - test::clockSeconds(begins[1]), 1.0);

  // Audio no line is timed against is left out altogether.
  EXPECT_FALSE(book.has("OEBPS/audio/ch002.m4a"));
  const std::string opf = book.read("OEBPS/package.opf");
  EXPECT_EQ(opf.find("#smil002"), std::string::npos);
  // An empty title is replaced by "Audiobook", while an absent author leaves out the whole creator
  // element.
  EXPECT_NE(opf.find("<dc:title>Audiobook</dc:title>"), std::string::npos);
  EXPECT_EQ(opf.find("dc:creator"), std::string::npos);
  EXPECT_NE(book.read("OEBPS/nav.xhtml").find("<title>Audiobook</title>"), std::string::npos);
}

TEST_F(EpubMakerTest, ExportReportsProgressThenDoneAndRefusesASecondOneMeanwhile) {
  std::vector<Json> events;
  EpubMaker& maker = EpubMaker::shared();
  maker.onEvent = [&](const Json& e) { events.push_back(e); };
  const fs::path out = dir.path() / "out.epub";
  Json job = {{"chapters", {{{"title", "A"}, {"items", {item("a.wav", 0.5)}}, {"ids", {"x"}}, {"lines", {line("x", "X")}}}}}};
  maker.make(job, out);
  EXPECT_TRUE(maker.busy);
  EXPECT_TRUE(Busy::held("epub"));
  // The refusal is reported before make() returns, whereas nothing of the running export has
  // arrived yet, as the main queue has not been run. That makes the count of one event certain.
  maker.make(job, dir.path() / "other.epub");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"event", "export"}, {"state", "busy"}}));
  // Running the queue is what delivers the export's events and clears busy; simply waiting on this
  // thread would never end.
  ASSERT_TRUE(MainQueue::runUntil([&] { return !maker.busy; }, std::chrono::seconds(60)));
  EXPECT_FALSE(Busy::held("epub"));
  // One refusal, one progress event for the only chapter, and the end.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["state"], "progress");
  EXPECT_EQ(events[2]["state"], "done");
  EXPECT_EQ(events[2]["files"], Json::array({out.string()}));
  EXPECT_TRUE(events[2]["ms"].is_number_integer());
  EXPECT_EQ(events[2]["seconds"], 0);
  EXPECT_FALSE(fs::exists(dir.path() / "other.epub"));
  EXPECT_TRUE(EpubBook(out).has("OEBPS/audio/ch001.m4a"));
}

TEST_F(EpubMakerTest, ABookWithoutChaptersIsAnErrorAndKeepsTheEarlierFile) {
  std::vector<Json> events;
  EpubMaker& maker = EpubMaker::shared();
  maker.onEvent = [&](const Json& e) { events.push_back(e); };
  const fs::path out = dir.path() / "kept.epub";
  atomicWrite(out, "earlier book");
  // The key is absent, the list is empty, or the value is of the wrong type: all three have to end
  // in the same error.
  for (const Json& job : {Json::object(), Json{{"chapters", Json::array()}}, Json{{"chapters", "x"}}}) {
    events.clear();
    maker.make(job, out);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !maker.busy; }, std::chrono::seconds(30)));
    // Compares the whole list, so a progress event ahead of the error would fail the test too.
    EXPECT_EQ(events, (std::vector<Json>{{{"event", "export"}, {"state", "error"}, {"error", "nothing to export"}}}))
        << job.dump();
  }
  EXPECT_EQ(readFile(out), "earlier book");
  // No staging folder or temporary archive is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(EpubMakerTest, ACancelledExportEndsAsCancelledAndKeepsTheEarlierFile) {
  std::vector<Json> events;
  EpubMaker& maker = EpubMaker::shared();
  maker.onEvent = [&](const Json& e) { events.push_back(e); };
  const fs::path out = dir.path() / "kept.epub";
  atomicWrite(out, "earlier book");
  // Forty takes: the book is still being made when the cancel comes.
  Json items = Json::array(), ids = Json::array(), lines = Json::array();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "l" + std::to_string(i);
    items.push_back(item(id + ".wav", 0.5));
    ids.push_back(id);
    lines.push_back(line(id, "Line " + std::to_string(i)));
  }
  Json job = {{"chapters", {{{"title", "A"}, {"items", items}, {"ids", ids}, {"lines", lines}}}}};
  maker.make(job, out);
  // Called straight after make() on the same thread, before the queue has run, so no event of the
  // export has been handled yet.
  maker.cancel();
  ASSERT_TRUE(MainQueue::runUntil([&] { return !maker.busy; }, std::chrono::seconds(60)));
  ASSERT_FALSE(events.empty());
  // Only the last event is fixed: depending on how far the work got, progress may come before it.
  EXPECT_EQ(events.back(), (Json{{"event", "export"}, {"state", "cancelled"}}));
  EXPECT_EQ(readFile(out), "earlier book");
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".tmp");
  // The next book is made in full: the stop belonged to the one cancelled.
  events.clear();
  // Uses the same maker, job and target again, so a cancel flag left set would show up here.
  maker.make(job, out);
  ASSERT_TRUE(MainQueue::runUntil([&] { return !maker.busy; }, std::chrono::seconds(60)));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_TRUE(EpubBook(out).has("OEBPS/audio/ch001.m4a"));
  // A stop asked of the build itself: nothing is written.
  try {
    // The last argument is asked whether to stop and says yes from the first time; build() then
    // leaves by throwing Cancelled, and the line after it is reached only if it did not.
    EpubMaker::build(
        job, dir.path() / "stopped.epub", [](const Json&) {}, [] { return true; });
    ADD_FAILURE() << "no stop";
  } catch (const EpubMaker::Cancelled&) {}
  EXPECT_FALSE(fs::exists(dir.path() / "stopped.epub"));
}

TEST_F(EpubMakerTest, AnArchiveThatCannotBeWrittenFailsAndLeavesNoStagingBehind) {
  // With a temporary folder of its own, anything the build leaves behind is visible as an entry in
  // an otherwise empty folder.
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const char* before = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  Json job = {{"chapters", {{{"title", "A"}, {"items", {item("a.wav", 0.3)}}, {"ids", {"x"}}, {"lines", {line("x", "X")}}}}}};
  try {
    // The parent folders do not exist, so writing the archive fails after the chapter's audio has
    // a valid take to work from.
    build(job, "missing/folder/book.epub");
    ADD_FAILURE() << "no error";
  } catch (const AudioErr& e) {
    // A position of 0 means that the message starts with this text; what follows it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("encode(\"zip", 0), 0u) << e.what();
  }
  // An unset variable is unset again, since an empty TMPDIR would not be the same state for later
  // tests.
  if (before) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(EpubMakerTest, CoverComesFromAPictureAndIsLeftOutForAnythingElse) {
  const fs::path png = dir.path() / "cover.png";
  test::solidPng(png, 64, 96);

  auto job = [this](const fs::path& cover) {
    return Json{{"meta", {{"cover", cover.string()}}},
                {"chapters",
                 {{{"title", "A"}, {"items", {item("a.wav", 0.3)}}, {"ids", {"x"}}, {"lines", {line("x", "X")}}}}}};
  };
  {
    EpubBook book(build(job(png), "with.epub"));
    const std::string jpeg = book.read("OEBPS/cover.jpg");
    ASSERT_GT(jpeg.size(), 4u);
    // A JPEG starts with these three bytes, so the PNG was converted and not merely renamed.
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
    const std::string opf = book.read("OEBPS/package.opf");
    // The package announces the cover in both ways, the meta element that EPUB 2 readers look for
    // and the manifest property of EPUB 3.
    EXPECT_NE(opf.find("<meta name=\"cover\" content=\"cover-image\"/>"), std::string::npos);
    EXPECT_NE(opf.find("href=\"cover.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\""), std::string::npos);
  }
  // The first path is an existing file that is no picture, written by item() for the book above;
  // the second does not exist. Either way the book is still made.
  for (const fs::path& notAPicture : {dir.path() / "takes" / "a.wav", dir.path() / "nowhere.png"}) {
    EpubBook book(build(job(notAPicture), "without.epub"));
    EXPECT_TRUE(book.has("OEBPS/package.opf"));
    EXPECT_FALSE(book.has("OEBPS/cover.jpg")) << notAPicture;
    EXPECT_EQ(book.read("OEBPS/package.opf").find("cover-image"), std::string::npos);
  }
}

}  // namespace
}  // namespace ov
