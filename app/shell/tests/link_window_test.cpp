// Import from a link in the real window: a link pasted into the library's field becomes a
// book with its title and chapters; a link that gives nothing says so plainly.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "audio/busy.h"
#include "library/store.h"
#include "loopback_http_server.h"
#include "page_script.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "scratch_studio.h"
#include "studio_app.h"
#include "studio_ops.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One window takes three pastes in turn: two that fail and leave the library showing, then one
// that opens the book view. The good link comes last, and the request count at the end covers all
// three.
TEST(LinkWindowTest, APastedLinkBecomesABook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  TempDir dir{"shell-link"};
  ScratchStudio studio{dir.path()};

  test::LoopbackHttpServer server;
  // The length 4 keeps the two NULs, which a plain literal would end at; the body is 4 + 200 + 16
  // = 220 bytes, with readable words after the binary start.
  server.route("/program",
               test::LoopbackHttpServer::Response{200,
                                                  {{"Content-Type", "application/octet-stream"}},
                                                  std::string("MZ\0\0", 4) + std::string(200, 'x') + " words of a page",
                                                  false});
  // The path has no .epub ending, so only the Content-Type and the bytes tell what the file is.
  server.route("/books/lantern", test::LoopbackHttpServer::Response{
                                     200, {{"Content-Type", "application/epub+zip"}},
                                     readFile(fs::path(OV_LIBRARY_FIXTURES) / "epub" / "lantern-epub3.epub"), false});

  // Declared after the server and the scratch folder, so it is destroyed before them.
  auto app = startStudio(dir.path(), nullptr);
  ASSERT_TRUE(app) << "the page never sent ready";
  WebKitWebView* web = app->webView();
  auto check = [&](const std::string& script) { return waitForTrue(web, script, 60s); };
  auto paste = [&](const std::string& link) {
    // Dumping the link as JSON makes it a quoted, escaped script string.
    runScript(web, "document.querySelector('[data-testid=link-url]').value = " + Json(link).dump() + ";"
                   "document.querySelector('[data-testid=link-go]').click(); return 1;");
  };

  // A link that gives nothing: a plain error in the library, the field usable again.
  paste(server.base() + "/missing");
  // The field must be enabled again before the next paste uses it.
  ASSERT_TRUE(check("const n = document.querySelector('[data-testid=library-notice]');"
                    "return !n.hidden && n.textContent.includes('could not be imported') && "
                    "!document.querySelector('[data-testid=link-url]').disabled;"));
  if (const char* artifacts = std::getenv("OV_TEST_ARTIFACTS"); artifacts && *artifacts) {
    for (const char* lang : {"en", "ar"}) {
      if (std::string(lang) == "ar") runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
      shootWindow(web, std::string("library-link-failed-") + lang + ".png");
    }
    // Back to English, since the next notice is compared with its English words.
    runScript(web, "document.querySelector('[data-testid=lang-toggle]').click(); return 1;");
  }

  // A refusal with a reason: the library says why, in the user's words.
  paste(server.base() + "/program");
  // The whole text is compared, so the notice left by the first link cannot satisfy this wait.
  ASSERT_TRUE(
      check("return document.querySelector('[data-testid=library-notice]').textContent === "
            "'This link leads to a file that is neither a document nor text.';"))
      << runScript(web, "return document.querySelector('[data-testid=library-notice]').textContent;").value_or("");

  paste("  " + server.base() + "/books/lantern  ");
  ASSERT_TRUE(check("return !document.querySelector('[data-testid=book-view]').hidden;"))
      << runScript(web, "return document.querySelector('[data-testid=library-notice]').textContent;").value_or("");
  // Script results come back as JSON text, so the expected title is dumped too, quotes included.
  EXPECT_EQ(runScript(web, "return document.querySelector('[data-testid=book-title]').textContent;"),
            Json("The Lantern Keeper").dump());
  EXPECT_EQ(runScript(web, "return [...document.querySelectorAll('[data-testid=book-chapters] .chapter-name')]"
                           ".map(e => e.textContent.trim()).join('|');"),
            Json("Chapter One|Chapter Two|الفصل الثالث").dump());
  // One request for each paste; this must hold before the third is indexed.
  ASSERT_EQ(server.requests().size(), 3u);
  // The spaces pasted around the link are gone from the request.
  EXPECT_EQ(server.requests()[2].target, "/books/lantern");
}

}  // namespace
}  // namespace ov::shell
