// In the real window: a narrated book is exported as a read-along EPUB and sent to a phone
// (over loopback) from the "Send to phone" panel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "publishing/phone_share.h"
#include "road_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the page with scripted clicks, then checks the results outside it: libzip opens the saved
// EPUB, and a separate curl process fetches the shared copy. Each step builds on the one before,
// from import through narration, export and sharing to stopping, and the file the save panel
// answered with is the reference for both the zip checks and the byte comparison. The helper
// returns curl's own exit code, or -1 when the shell did not exit normally, so a completed
// transfer (0) can be told from a refused connection (7).
int curl(const std::string& link, const fs::path& to) {
  const int rc = std::system(("curl -s --max-time 30 -o '" + to.string() + "' '" + link + "'").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(PublishingWindowTest, ExportAReadAlongBookAndSendItToAPhone) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  ::setenv("OV_SHARE_HOST", "127.0.0.1", 1);
  test::RoadWindow road("shell-publishing");
  const fs::path manuscript = road.lantern();
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "lantern.epub")) << "the page never sent ready";
  // start() sets both pointers, so they are null before it; the app owns the panels.
  test::SavePanels* answers = road.answers;
  WebKitWebView* web = road.web;
  auto check = [&](const std::string& script) { return road.check(script); };
  const TempDir& dir = road.dir;
  auto text = [&](const std::string& testid) {
    return runScript(web, "return document.querySelector('[data-testid=" + testid + "]').textContent;").value_or("");
  };

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  runScript(web, "document.querySelector('[data-testid=narrate-chapter]').click(); return 1;");
  ASSERT_TRUE(check("return [...document.querySelectorAll('[data-testid=book-lines] li')]"
                    ".every(li => li.dataset.status === 'done');"));

  runScript(web, "document.querySelector('[data-testid=export-format]').value = 'epub';"
                 "document.querySelector('[data-testid=export-book]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=export-result]').textContent.length > 0;"))
      << text("book-job");
  EXPECT_EQ(answers->proposed, "The Lantern.epub");
  // runScript hands back its result as JSON, so the page's text arrives in quotes and the expected
  // path is dumped to match.
  EXPECT_EQ(text("export-result"), Json(answers->saveTo.string()).dump());

  // Both narrated lines are timed in the chapter's overlay.
  int err = 0;
  zip_t* z = zip_open(answers->saveTo.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "OEBPS/smil/ch001.smil", 0, &st), 0);
  // zip_stat reports the uncompressed size, which is what zip_fread delivers.
  std::string smil(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "OEBPS/smil/ch001.smil", 0);
  zip_fread(f, smil.data(), st.size);
  zip_fclose(f);
  zip_discard(z);
  // The closing quote ends the id: without it, "#ln-c1l1" would also match "#ln-c1l10".
  EXPECT_NE(smil.find("#ln-c1l1\""), std::string::npos) << smil;
  EXPECT_NE(smil.find("#ln-c1l2\""), std::string::npos) << smil;

  // The finished book goes to the phone: the panel shows the link and its QR code.
  runScript(web, "document.querySelector('[data-testid=phone-share]').click(); return 1;");
  // An image that failed to load also counts as complete; a natural width above zero shows that it
  // was decoded.
  ASSERT_TRUE(check("const img = document.querySelector('[data-testid=phone-qr]');"
                    "return !img.hidden && img.complete && img.naturalWidth > 0;"))
      << text("phone-share-status");
  if (const char* artifacts = std::getenv("OV_TEST_ARTIFACTS"); artifacts && *artifacts) {
    fs::create_directories(artifacts);
    runScript(web, "return await window.webkit.messageHandlers.ot.postMessage({op: 'testShot', args: JSON.stringify({path: " +
                       Json((fs::path(artifacts) / "publishing-phone-share.png").string()).dump() + "})});");
  }
  const std::string shown = text("phone-link");
  // Parsing strips the JSON quotes, since curl needs the bare link.
  auto link = parseJson(shown);
  ASSERT_TRUE(link && link->is_string()) << shown;
  // The link carries the name the file was saved under, lantern.epub, not the proposed "The
  // Lantern.epub".
  EXPECT_NE(link->get<std::string>().find("/lantern.epub"), std::string::npos);
  const fs::path got = dir.path() / "phone.epub";
  EXPECT_EQ(curl(*link, got), 0);
  // Without its fail option curl exits 0 even on an HTTP error page, so only equal bytes prove the
  // book arrived.
  EXPECT_EQ(readFile(got), readFile(answers->saveTo));

  runScript(web, "document.querySelector('[data-testid=phone-share-stop]').click(); return 1;");
  ASSERT_TRUE(check("return document.querySelector('[data-testid=phone-link]').hidden;"));
  // Exit code 7 is curl's "could not connect": nothing listens at the link any more.
  EXPECT_EQ(curl(*link, dir.path() / "again.epub"), 7) << "refused once stopped";

  PhoneShare::shared().stop();
  ::unsetenv("OV_SHARE_HOST");
}

}  // namespace
}  // namespace ov::shell
