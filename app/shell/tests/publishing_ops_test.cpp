// Read-along books exported through the "export" op from takes the tiny voice pack narrated,
// checked by epubcheck and ffprobe, and "phoneShare" handing one to a phone over loopback.
#include <sys/stat.h>

#include <regex>

#include "audio/studio.h"
#include "ops_fixture.h"
#include "publishing/tests/epub_book.h"
#include "publishing/epub_maker.h"
#include "publishing/phone_share.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

using test::OpsFixture;

// Single quotes carry spaces and non-ASCII letters to the shell unchanged, so the path itself must
// hold no single quote.
std::string shellArg(const fs::path& p) { return "'" + p.string() + "'"; }

// A command's exit status, from its last line of output.
int exitStatus(const std::string& command) {
  // The marker is searched from the end, so the same text in the command's own output does no
  // harm. For "exit=7\n" the number starts five characters after the match, and stoi stops at the
  // newline. Without a marker the result is -1, which no command can return.
  const std::string out = ov::test::run(command + " 2>&1; echo \"exit=$?\"");
  const size_t at = out.rfind("exit=");
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
}

// The id is used three ways: in the synth job's id, as the name of the WAV file and as the key
// that ties the take to its text in the export job.
struct Line {
  std::string id, text;
};
struct Chapter {
  std::string title;
  std::vector<Line> lines;
};

// Drives exports and phone sharing through the same ops the page sends. A test usually calls
// narratedJob to make the takes, exportEpub to build the book from them, then checkBook for each
// book and epubcheck once for all of them. Export events land in the fixture's event list, where
// waitEvent looks for them.
class PublishingOpsTest : public OpsFixture {
 protected:
  void SetUp() override {
    OpsFixture::SetUp();
    ::setenv("OV_SHARE_HOST", "127.0.0.1", 1);
    // The callback holds a pointer to this fixture while the maker is shared between tests, so
    // TearDown has to clear it before the fixture goes away.
    EpubMaker::shared().onEvent = [this](const Json& e) { events.push_back(e); };
  }
  void TearDown() override {
    // A test may end with a file still being shared, so sharing stops here first.
    PhoneShare::shared().stop();
    ::unsetenv("OV_SHARE_HOST");
    EpubMaker::shared().onEvent = nullptr;
    OpsFixture::TearDown();
  }

  // Narrates every line with the tiny English pack (the only tiny pack that speaks without
  // a named voice) and returns the EPUB job the page would send.
  Json narratedJob(const std::string& book, const std::string& lang, const std::vector<Chapter>& chapters) {
    // The jobs of all chapters form one flat list. At least one line is needed, because the last
    // job's id is read below.
    Json jobs = Json::array();
    for (const Chapter& c : chapters)
      for (const Line& l : c.lines)
        jobs.push_back({{"engine", "fast"}, {"id", book + "/" + l.id}, {"book", book}, {"file", l.id + ".wav"},
                        {"text", l.text}, {"voice", ""}, {"lang", "en"}});
    EXPECT_EQ(ask("synth", {{"jobs", jobs}})["ok"], true);
    const std::string last = jobs.back()["id"];
    // Waiting for any state but "start" lets a failed narration end the wait too, and its event is
    // then printed by the check.
    const Json* end = waitEvent("voice", [&](const Json& e) { return e["id"] == last && e["state"] != "start"; });
    EXPECT_TRUE(end && (*end)["state"] == "done") << (end ? end->dump() : "no event");

    // Items, ids and lines are parallel arrays: entry n of each describes the same line. The path
    // repeats the place where the synth job above put its take, so both must change together.
    Json out = Json::array();
    for (const Chapter& c : chapters) {
      Json items = Json::array(), ids = Json::array(), lines = Json::array();
      for (const Line& l : c.lines) {
        items.push_back({{"path", (Store::bookDir(book) / "audio" / (l.id + ".wav")).string()}});
        ids.push_back(l.id);
        lines.push_back({{"id", l.id}, {"text", l.text}, {"title", false}, {"paraEnd", true}});
      }
      out.push_back({{"title", c.title}, {"items", items}, {"ids", ids}, {"lines", lines}, {"lang", lang}});
    }
    // The language given here is the book's, while the takes are spoken as "en" whatever it is.
    // Title, author and cover are left for the caller to add under "meta".
    return {{"format", "epub"}, {"name", book}, {"lang", lang}, {"chapters", out}};
  }

  // Exports through the save panel and waits for the book.
  fs::path exportEpub(const Json& job, const std::string& name) {
    const fs::path out = dir.path() / "out" / name;
    fs::create_directories(out.parent_path());
    // Old events go first, or the "done" of an earlier export in the same test would satisfy the
    // wait below.
    events.clear();
    panels.answers = {{out}};
    // The reply carries the chosen path before the book is finished; the end is known from the
    // event.
    EXPECT_EQ(ask("export", job), (Json{{"ok", true}, {"path", out.string()}}));
    const Json* done = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
    EXPECT_TRUE(done && (*done)["state"] == "done") << (done ? done->dump() : "no event");
    return out;
  }

  // What every reading system relies on: a valid book, "mimetype" stored first, overlay
  // clips inside their audio, and durations that match the audio.
  // epubcheck on every book at once: each run spends most of its time starting up.
  void epubcheck(const std::vector<fs::path>& books) {
    // Each check runs in a background subshell and the final "wait" holds the shell until all have
    // ended. Since "wait" does not hand back every status, each subshell writes its own to a .rc
    // file beside the book, where success reads "0" and a newline.
    std::string script;
    for (const fs::path& b : books)
      script += "(java -jar /usr/bin/epubcheck " + shellArg(b) + " > " + shellArg(b.string() + ".log") +
                " 2>&1; echo $? > " + shellArg(b.string() + ".rc") + ") & ";
    ov::test::run(script + "wait");
    for (const fs::path& b : books)
      EXPECT_EQ(readFile(b.string() + ".rc"), "0\n") << readFile(b.string() + ".log");
  }

  void checkBook(const fs::path& file, const std::string& dir) {
    ov::test::EpubBook book(file);
    // A ZIP local header has 30 fixed bytes, then the name. "mimetype" takes 8, so its content
    // starts at byte 38 and runs for 20, provided the entry is uncompressed and has no extra
    // field.
    EXPECT_EQ(book.raw.substr(30, 8), "mimetype");
    EXPECT_EQ(book.raw.substr(38, 20), "application/epub+zip");
    ASSERT_FALSE(book.names().empty());
    EXPECT_EQ(book.names()[0], "mimetype");
    EXPECT_EQ(book.method("mimetype"), ZIP_CM_STORE);

    const std::string opf = book.read("OEBPS/package.opf");
    EXPECT_NE(opf.find("page-progression-direction=\"" + dir + "\""), std::string::npos);
    const TempDir unpacked("epub-unpacked");
    int chaptersWithAudio = 0;
    char nnn[16];
    // The comma first writes the number, "001" for 1, and then asks whether that chapter exists,
    // so the loop ends at the first number not in the book.
    for (int i = 1; std::snprintf(nnn, sizeof nnn, "%03d", i), book.has(std::string("OEBPS/text/ch") + nnn + ".xhtml");
         ++i) {
      EXPECT_NE(book.read(std::string("OEBPS/text/ch") + nnn + ".xhtml").find("dir=\"" + dir + "\""), std::string::npos);
      const std::string smil = book.read(std::string("OEBPS/smil/ch") + nnn + ".smil");
      // A chapter without an overlay has no audio to measure. The count makes sure that at least
      // one chapter was really measured.
      if (smil.empty()) continue;
      ++chaptersWithAudio;
      const fs::path audio = unpacked.path() / (std::string("ch") + nnn + ".m4a");
      atomicWrite(audio, book.read(std::string("OEBPS/audio/ch") + nnn + ".m4a"));
      // These ffprobe options print the bare number of seconds, which stod can read directly.
      const double probed = std::stod(
          ov::test::run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + shellArg(audio)));
      const double stated = ov::test::clockSeconds(ov::test::durationOf(opf, std::string("#smil") + nnn));
      EXPECT_NEAR(probed, stated, 0.05) << nnn;
      const auto begins = ov::test::attributes(smil, "clipBegin"), ends = ov::test::attributes(smil, "clipEnd");
      // The loop uses one index for both lists, so unequal sizes must end the check here.
      ASSERT_EQ(begins.size(), ends.size());
      EXPECT_FALSE(begins.empty());
      for (size_t k = 0; k < begins.size(); ++k) {
        const double b = ov::test::clockSeconds(begins[k]), e = ov::test::clockSeconds(ends[k]);
        EXPECT_GE(b, 0);
        EXPECT_GT(e, b);
        EXPECT_LE(e, stated) << nnn;
        // The probed length gets a millisecond of slack for rounding; the stated duration above
        // gets none.
        EXPECT_LE(e, probed + 0.001) << nnn;
      }
    }
    EXPECT_GT(chaptersWithAudio, 0);
  }
};

TEST_F(PublishingOpsTest, NarratedBooksInEnglishAndArabicAndWithACoverPassEpubcheck) {
  installTinyPack();
  Json english = narratedJob("en1", "en",
                             {{"The Harbour", {{"c1l1", "The boats came home at dusk."}, {"c1l2", "Nobody spoke."}}},
                              {"Morning", {{"c2l1", "Then the sun rose over the water."}}}});
  english["meta"] = {{"title", "Harbour Tales"}, {"author", "A. Writer"}};
  const fs::path englishBook = exportEpub(english, "english.epub");
  checkBook(englishBook, "ltr");

  Json arabic = narratedJob("ar1", "ar", {{"الميناء", {{"c1l1", "عادت القوارب عند الغروب."}, {"c1l2", "لم يتكلم أحد."}}}});
  arabic["meta"] = {{"title", "حكايات الميناء"}};
  const fs::path arabicBook = exportEpub(arabic, "arabic.epub");
  checkBook(arabicBook, "rtl");

  const fs::path png = dir.path() / "cover.png";
  ov::test::solidPng(png, 300, 450);
  // The job is reused with its takes already on disk, so nothing is narrated again. The PNG is
  // expected in the book as a JPEG.
  english["meta"]["cover"] = png.string();
  const fs::path covered = exportEpub(english, "covered.epub");
  checkBook(covered, "ltr");
  EXPECT_TRUE(ov::test::EpubBook(covered).has("OEBPS/cover.jpg"));

  epubcheck({englishBook, arabicBook, covered});
}

TEST_F(PublishingOpsTest, ASecondReadAlongExportWhileOneRunsIsRefusedWithoutAPanel) {
  const fs::path take = dir.path() / "t.wav";
  // 24000 samples at 24000 Hz make a take of one second.
  AudioIO::writeWAV(Samples(24000, 0.1f), 24000, take, 16);
  const Json job = {{"format", "epub"},
                    {"name", "A"},
                    {"chapters", {{{"title", "A"}, {"items", {{{"path", take.string()}}}}, {"ids", {"x"}},
                                   {"lines", {{{"id", "x"}, {"text", "X"}}}}}}}};
  panels.answers = {{dir.path() / "a.epub"}};
  EXPECT_EQ(ask("export", job)["ok"], true);
  // The refusal below means something only while the first export is still running.
  ASSERT_TRUE(EpubMaker::shared().busy);
  EXPECT_EQ(ask("export", job), (Json{{"ok", false}, {"busy", true}}));
  // One question in all: the second export was turned down before the panel opened.
  EXPECT_EQ(panels.asked.size(), 1u);
  ASSERT_TRUE(waitEvent("export", [](const Json& e) { return e["state"] == "done"; }));
  EXPECT_FALSE(EpubMaker::shared().busy);
}

TEST_F(PublishingOpsTest, CancellingTheExportsStopsAReadAlongBookToo) {
  const fs::path take = dir.path() / "t.wav";
  AudioIO::writeWAV(Samples(24000, 0.1f), 24000, take, 16);
  // Forty takes: the book is still being made when the cancel comes.
  Json items = Json::array(), ids = Json::array(), lines = Json::array();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "l" + std::to_string(i);
    // All forty entries point at the same one-second file; only the ids and texts differ.
    items.push_back({{"path", take.string()}});
    ids.push_back(id);
    lines.push_back({{"id", id}, {"text", "Line " + std::to_string(i)}});
  }
  const Json job = {{"format", "epub"},
                    {"name", "A"},
                    {"chapters", {{{"title", "A"}, {"items", items}, {"ids", ids}, {"lines", lines}}}}};
  panels.answers = {{dir.path() / "a.epub"}};
  EXPECT_EQ(ask("export", job)["ok"], true);
  ASSERT_TRUE(EpubMaker::shared().busy);
  EXPECT_EQ(ask("studioCancel", Json::object())["ok"], true);
  const Json* end = waitEvent("export", [](const Json& e) { return e["state"] != "progress"; });
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["state"], "cancelled") << end->dump();
  // A cancelled export leaves nothing at the chosen path.
  EXPECT_FALSE(fs::exists(dir.path() / "a.epub"));
  EXPECT_FALSE(EpubMaker::shared().busy);
}

TEST_F(PublishingOpsTest, PhoneShareHandsTheFileToAPhoneUntilStopped) {
  const fs::path file = Store::books() / "Book é.epub";
  std::string bytes(70000, '\0');
  // 31 is odd, so the low byte runs through all 256 values before repeating. Zeros and newlines
  // are among them, so a transfer that cut or converted the data would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
  atomicWrite(file, bytes);

  const Json r = ask("phoneShare", {{"path", file.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The file lies in the library, so its path is accepted without asking.
  EXPECT_TRUE(panels.asked.empty());
  EXPECT_EQ(r["qr"], (Store::support() / "phone-qr.png").string());
  EXPECT_EQ(r["name"], "Book é.epub");
  const std::string link = r["link"];
  EXPECT_EQ(ov::test::run("zbarimg --raw -q " + shellArg(r["qr"].get<std::string>())), link + "\n");
  const fs::path got = dir.path() / "got.epub";
  // The headers go to standard output and the body to a file, so each can be compared exactly.
  const std::string headers = ov::test::run("curl -s --max-time 30 -D - -o " + shellArg(got) + " '" + link + "'");
  EXPECT_EQ(headers, PhoneShare::header(file, bytes.size()));
  EXPECT_EQ(readFile(got), bytes);

  EXPECT_EQ(ask("phoneShareStop"), (Json{{"ok", true}}));
  // Exit status 7 is curl's code for failing to connect.
  EXPECT_EQ(exitStatus("curl -s --max-time 10 -o /dev/null '" + link + "'"), 7) << "connection refused";
  // Stopping when nothing is shared also answers ok.
  EXPECT_EQ(ask("phoneShareStop"), (Json{{"ok", true}}));

  // No file named: the panel asks for one; cancelling it answers "cancelled".
  EXPECT_EQ(ask("phoneShare", {{"path", (dir.path() / "gone.m4b").string()}}), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(panels.asked, (std::vector<std::string>{"open:Choose the audiobook, video or e-book to send to your phone"}));
  ::setenv("OV_SHARE_HOST", "none", 1);
  panels.answers = {{file}};
  EXPECT_EQ(ask("phoneShare", {{"path", ""}}), (Json{{"ok", false}, {"reason", "network"}}));
}

// The page may name any path: only a regular file of a kind the studio exports, inside the
// library or where an export was put, is sent. Anything else is treated as no path (the
// user picks the file in the panel), and the panel's pick must be such a file too.
TEST_F(PublishingOpsTest, PhoneShareSendsOnlyExportedKindsFromTheLibraryOrAnExport) {
  const fs::path books = Store::books();
  fs::create_directories(books / "b1");
  atomicWrite(books / "b1" / "book.m4b", "m4b bytes");
  atomicWrite(books / "notes.txt", "text");
  fs::create_directories(books / "folder.m4b");
  // A pipe has an allowed extension but is no regular file, and opening one to read can block
  // until a writer comes.
  ASSERT_EQ(::mkfifo((books / "pipe.mp3").c_str(), 0600), 0);
  atomicWrite(dir.path() / "loose.m4b", "outside");
  fs::create_symlink(dir.path() / "loose.m4b", books / "link.mp3");
  fs::create_directories(dir.path() / "out");
  atomicWrite(dir.path() / "out" / "exported.mp3", "exported");
  atomicWrite(dir.path() / "out" / "beside.mp3", "not exported");
  // Noting a file allows that file and not its neighbour beside.mp3; noting a folder, as below,
  // allows the chapter files in it.
  noteExportTarget(dir.path() / "out" / "exported.mp3");
  fs::create_directories(dir.path() / "chapters" / "Book");
  atomicWrite(dir.path() / "chapters" / "Book" / "01.mp3", "chapter");
  noteExportTarget(dir.path() / "chapters" / "Book");

  struct Case {
    fs::path path;
    std::string sharedAs;  // empty: not shared from the page
  } cases[] = {
      {books / "b1" / "book.m4b", "book.m4b"},
      {dir.path() / "out" / "exported.mp3", "exported.mp3"},
      {dir.path() / "chapters" / "Book" / "01.mp3", "01.mp3"},
      {"/etc/passwd", ""},
      {"/dev/zero", ""},
      {dir.path() / "loose.m4b", ""},
      {books / fs::relative(dir.path(), books) / "loose.m4b", ""},
      {books / "link.mp3", ""},
      {books / "folder.m4b", ""},
      {books / "pipe.mp3", ""},
      {books / "notes.txt", ""},
      {dir.path() / "out" / "beside.mp3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Cleared for each case so the count covers one request. No answer is queued, so a path that
    // is turned down opens the panel once and ends as "cancelled".
    panels.asked.clear();
    const Json r = ask("phoneShare", {{"path", c.path.string()}});
    if (c.sharedAs.empty()) {
      EXPECT_EQ(r, (Json{{"ok", false}, {"cancelled", true}}));
      EXPECT_EQ(panels.asked.size(), 1u);
    } else {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["name"], c.sharedAs);
      EXPECT_TRUE(panels.asked.empty());
    }
  }
  // Picked in the panel: a file of another kind or no regular file is refused.
  for (const fs::path& pick : {books / "folder.m4b", books / "notes.txt", fs::path("/dev/zero")}) {
    panels.answers = {{pick}};
    // A refused pick gives the reason "file", which differs from both a cancelled panel and a
    // network failure.
    EXPECT_EQ(ask("phoneShare", {{"path", ""}}), (Json{{"ok", false}, {"reason", "file"}})) << pick;
  }
  // The same file was turned down when the page named it; picked by the user, its place outside
  // the library does not matter.
  panels.answers = {{dir.path() / "loose.m4b"}};
  EXPECT_EQ(ask("phoneShare", {{"path", ""}})["name"], "loose.m4b");
}

}  // namespace
}  // namespace ov::shell
