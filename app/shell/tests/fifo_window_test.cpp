// FIFOs planted in the library (a book's document, a voice's description, a take) in the real
// window: it starts, lists the books and voices, opens and plays the others, and a FIFO
// played from the page is refused at once. A file the page names is read only when the person
// chose it, and a full disk is named at the window's foot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "book_window.h"
#include "full_disk.h"

namespace ov::shell::test {
namespace {

TEST(FifoWindow, FifosInTheLibraryLeaveTheWindowAnsweringAndListing) {
  BookWindow w("fifo-window");
  fs::create_directories(Store::bookDir("piped"));
  ASSERT_EQ(::mkfifo((Store::bookDir("piped") / "project.json").c_str(), 0644), 0);
  const fs::path voice = Store::myVoices() / "Piped voice";
  fs::create_directories(voice);
  std::ofstream(voice / "speaker_emb.npy") << "x";
  ASSERT_EQ(::mkfifo((voice / "voice.json").c_str(), 0644), 0);
  const fs::path take = Store::bookDir("b1") / "audio" / "pipe.wav";
  ASSERT_EQ(::mkfifo(take.c_str(), 0644), 0);

  // The library lists b1 (openBook waits for its card), and the book it cannot read as damaged,
  // with the reason, without reading it.
  ASSERT_TRUE(w.openBook());
  EXPECT_EQ(w.value("!!document.querySelector('[data-testid=book-damaged-piped]')"), "true");
  auto play = [&](const fs::path& file) {
    return runScript(w.web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'play', args: "
                            "JSON.stringify({path: " + Json(file.string()).dump() + "})});")
        .value_or("");
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(play(take), R"("{\"ok\":false}")");
  EXPECT_EQ(play(Store::bookDir("b1") / "audio" / "c1l1.wav"), R"("{\"ok\":true}")");
  const std::string voices = runScript(w.web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'voiceList', "
                                              "args: '{}'});")
                                 .value_or("");
  EXPECT_NE(voices.find("Piped voice"), std::string::npos) << voices;
  w.shot("fifo-window");
}

// A page script that names a file the person never chose gets it refused with the reason in
// the library's notice: no book is made of it, and it is not served back to the page.
TEST(PagePathsWindow, AFileThePageNamesIsReadOnlyWhenThePersonChoseIt) {
  BookWindow w("import-path-window");
  const fs::path secret = w.dir.path() / "outside" / "secret.txt";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "Private words that are no manuscript of the person's.";
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-b1]');"));
  EXPECT_EQ(w.value("await window.OVApp.importPath(" + Json(secret.string()).dump() + ") === null"), "true");
  ASSERT_TRUE(w.check("return !document.getElementById('library-notice').hidden;"));
  const std::string notice = w.value("document.getElementById('library-notice').textContent");
  EXPECT_NE(notice.find("reads only files you choose"), std::string::npos) << notice;
  EXPECT_EQ(w.value("await fetch('ov://file' + encodeURI(" + Json(secret.string()).dump() +
                    ")).then((r) => r.ok).catch(() => false)"),
            "false");
  EXPECT_EQ(w.value("JSON.parse(await window.webkit.messageHandlers.ot.postMessage({op: 'keepSource', args: "
                    "JSON.stringify({id: 'b1', path: " + Json(secret.string()).dump() + "})})).ok"),
            "false");
  EXPECT_FALSE(fs::exists(Store::bookDir("b1") / "original" / "secret.txt"));
  int books = 0;
  for (const auto& e : fs::directory_iterator(Store::books()))
    if (e.is_directory()) ++books;
  EXPECT_EQ(books, 1);
  w.shot("import-path-refused");
}

// A save that finds the disk full is named at the window's foot, with the book's folder, and
// the stored book stays as it was.
TEST(DiskFullWindow, TheFootSaysTheDiskIsFullAndWhere) {
  BookWindow w("disk-full-window");
  ov::test::FullDisk disk(Store::books() / "b2");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_TRUE(Store::saveBook("b2", R"({"id":"b2","title":"Kept"})"));
  disk.fill();
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.check("return !!document.querySelector('[data-testid=book-b1]');"));
  const std::string reply = w.value(
      "await window.webkit.messageHandlers.ot.postMessage({op: 'bookSave', args: JSON.stringify({id: 'b2', json: "
      "JSON.stringify({id: 'b2', title: 'x'.repeat(200000)})})})");
  EXPECT_NE(reply.find("diskFull"), std::string::npos) << reply;
  ASSERT_TRUE(w.check("return document.getElementById('status').textContent.includes('The disk is full');"));
  const std::string foot = w.value("document.getElementById('status').textContent");
  EXPECT_NE(foot.find(Store::bookDir("b2", false).string()), std::string::npos) << foot;
  std::ifstream stored(Store::bookDir("b2", false) / "project.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), R"({"id":"b2","title":"Kept"})");
  w.shot("disk-full-foot");
}

}  // namespace
}  // namespace ov::shell::test
