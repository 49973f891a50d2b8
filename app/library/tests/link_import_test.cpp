#include "link_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "audio/audio_err.h"
#include "loopback_http_server.h"
#include "platform/files.h"
#include "read_failure.h"
#include "test_files.h"
#include "timed_regex.h"
#include "unicode_text.h"

namespace ov {
namespace {

using test::LoopbackHttpServer;
using Response = LoopbackHttpServer::Response;

const std::string kFixtures = OV_LIBRARY_FIXTURES;

std::string html(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

Response page(const std::string& text, const std::string& type = "text/html; charset=utf-8") {
  return Response{200, {{"Content-Type", type}}, text, false};
}

const std::string kArticle = html(
    R"(<title>Site &amp; Name | Story</title><meta property="og:title" content="The Night Ferry &#8212; Part 1"><script>var nav = "<p>not text</p>";</script>)",
    R"(<header><nav><a href="/">Home</a> <a href="/news">News and more links here</a></nav></header>
<main><article>
<h1 class="t">The Night Ferry</h1>
<p>The ferry left the harbour at midnight, its lamps swinging over the black water.</p>
<figure><img src="x.jpg"><figcaption>A photograph of the ferry at its mooring in the rain</figcaption></figure>
<p>Nobody aboard&nbsp;&nbsp;spoke&nbsp;of the&nbsp;storm&hellip;<br>until the engines stopped.</p>
<aside>Related: ten more stories you will surely enjoy reading today</aside>
<p>Read more</p>
<!-- a comment with many words inside it that must not show -->
<h2>Two</h2><p>Short</p>
<script>document.write("<p>injected words that must not appear</p>")</script>
</article></main><footer>Copyright and a long line of footer text words</footer>)");

class LinkImport : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  Scan::LinkSettings settings;
  void SetUp() override {
    settings.docsBase = server.base();
    settings.limits.idle = std::chrono::milliseconds(1500);
    settings.limits.total = std::chrono::milliseconds(20000);
  }
  std::string url(const std::string& target) const { return server.base() + target; }
};

TEST_F(LinkImport, AnArticlePageBecomesItsReadableText) {
  server.route("/news/ferry.html", page(kArticle));
  // A scheme in capitals is a scheme: nothing is put in front of it.
  Json m = Scan::importLink("  HTTP" + url("/news/ferry.html").substr(4) + "\n", settings);
  EXPECT_EQ(m["title"], "The Night Ferry \u2014 Part 1");
  EXPECT_EQ(m["author"], "");
  ASSERT_EQ(m["chapters"].size(), 1u);
  EXPECT_EQ(m["chapters"][0]["title"], "");
  EXPECT_EQ(m["chapters"][0]["text"],
            "# The Night Ferry\n\n"
            "The ferry left the harbour at midnight, its lamps swinging over the black water.\n\n"
            "Nobody aboard spoke of the storm\u2026\nuntil the engines stopped.\n\n"
            "# Two");
  // One GET with exactly the desktop browser's User-Agent.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/news/ferry.html");
  EXPECT_EQ(requests[0].headers["user-agent"],
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.0 Safari/605.1.15");
  EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
}

TEST_F(LinkImport, PagesAroundTheMinimumTextAndTitles) {
  const std::string k40 = "Forty characters of text, exactly here!!";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> title;  // none: the import fails
  };
  const Case cases[] = {
      {"40 characters", html("<title>T</title>", "<p>" + k40 + "</p>"), std::nullopt},
      {"41 characters", html("<title> Short Title </title>", "<p>" + k40 + "!</p>"), "Short Title"},
      {"no title: the host", html("", "<p>" + k40 + "!</p>"), "127.0.0.1"},
      {"gzip", "", "Packed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/p" + std::to_string(i++);
    if (std::string(c.name) == "gzip") {
      Response r = page(test::gzipped(html("<title>Packed</title>", "<p>" + k40 + " and more</p>")));
      r.headers.emplace_back("Content-Encoding", "gzip");
      server.route(target, r);
    } else {
      server.route(target, page(c.body));
    }
    if (!c.title) {
      EXPECT_THROW(Scan::importLink(url(target), settings), Scan::LinkError);
      continue;
    }
    Json m = Scan::importLink(url(target), settings);
    EXPECT_EQ(m["title"], *c.title);
  }
}

// A minimal one-page PDF with the text "Hello from a PDF file".
std::string tinyPdf() {
  const std::string stream = "BT /F1 24 Tf 72 700 Td (Hello from a PDF file) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Answers that are documents are saved under a kind taken from the content type or the
// link's extension and read as that kind.
TEST_F(LinkImport, DocumentAnswersAreReadAsFiles) {
  const std::string epub = testing::readBytes(kFixtures + "/epub/lantern-epub3.epub");
  const std::string longName(300, 'n');
  server.route("/books/latest", Response{200, {{"Content-Type", "application/epub+zip"}}, epub, false});
  server.route("/notes.txt", page("<p>tags and all</p>"));
  server.route("/files/" + longName + ".md", page("# Chapter 1\n\nSome **text**.", "text/markdown"));
  server.route("/plain", page("Just some plain text.", "text/plain; charset=utf-8"));

  Json book = Scan::importLink(url("/books/latest"), settings);
  EXPECT_EQ(book["title"], "The Lantern Keeper");
  EXPECT_EQ(book["chapters"].size(), 3u);

  struct Case {
    const char* target;
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {"/notes.txt", "notes", "<p>tags and all</p>"},              // a ".txt" link keeps its kind, tags and all
      {"/files/nnn.md", "Document", "# Chapter 1\n\nSome text."},  // a name no person gave a file
      {"/plain", "plain", "Just some plain text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    if (target == "/files/nnn.md") target = "/files/" + longName + ".md";
    Json m = Scan::importLink(url(target), settings);
    EXPECT_EQ(m["title"], c.title);
    EXPECT_EQ(m["chapters"][0]["text"], c.text);
  }
  // Each chapter names the kind of file it was read as, so that the page cuts a linked text as
  // the plain text it is and not as a web page.
  EXPECT_EQ(Scan::importLink(url("/plain"), settings)["chapters"][0]["file"], "plain.txt");
  EXPECT_EQ(book["chapters"][1]["file"], "latest.epub");
}

// A PDF without an extension and a page photo go to their readers (PDF text, OCR), never to
// the web page route: either those readers give text, or their own error comes back.
TEST_F(LinkImport, PdfAndPhotoAnswersGoToTheirReaders) {
  server.route("/download", Response{200, {{"Content-Type", "application/pdf"}}, tinyPdf(), false});
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a damaged picture";
  server.route("/page.png", Response{200, {{"Content-Type", "image/png"}}, png, false});
  for (const char* target : {"/download", "/page.png"}) {
    SCOPED_TRACE(target);
    try {
      Json m = Scan::importLink(url(target), settings);
      EXPECT_NE(m["title"], "127.0.0.1");
      if (std::string(target) == "/page.png") {
        EXPECT_EQ(m["scan"], true);
      }
    } catch (const Scan::LinkError& e) {
      ADD_FAILURE() << "took the web page route: " << e.what();
    } catch (const std::exception&) {
      // the reader of that kind refused the tiny file
    }
  }
}

TEST_F(LinkImport, SharedDocumentsAreFetchedAsPlainText) {
  const std::string text =
      "\n\n  The Shared Story, as told by a very long-winded narrator who never stops talking about it \nOnce.\n";
  server.route("/document/d/1AbC_d-9/export?format=txt", page(text, "text/plain; charset=utf-8"));
  Json m = Scan::importLink(url("/document/d/1AbC_d-9/edit?usp=sharing"), settings);
  // The first non-empty line, trimmed and cut to 80 characters.
  EXPECT_EQ(m["title"], "The Shared Story, as told by a very long-winded narrator who never stops talking");
  EXPECT_EQ(m["chapters"][0]["text"], text);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/document/d/1AbC_d-9/export?format=txt");
}

TEST_F(LinkImport, FailuresAreClearAndLeaveNothingBehind) {
  settings.limits.maxBody = 4096;
  server.route("/empty", page(""));
  server.route("/stalled", Response{200, {{"Content-Type", "text/html"}}, std::string(1000, 'x'), true});
  server.route("/huge", page(std::string(5000, 'x')));
  server.route("/huge-gzip", [] {
    Response r = page(test::gzipped(std::string(100000, 'x')));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  }());
  server.route("/to-file", Response{302, {{"Location", "file:///etc/passwd"}}, "", false});
  server.route("/to-ftp", Response{302, {{"Location", "ftp://127.0.0.1/x"}}, "", false});
  // Binary answers that hold runs of words, which used to come in as the text of a page.
  const std::string words = "Words that look like a paragraph of an article about the sea. ";
  server.route("/program", page(std::string("\x7f"
                                            "ELF\x02\x01\x01\0\0\0",
                                            10) +
                                    words + words,
                                "application/octet-stream"));
  server.route("/controls",
               page("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f" + words + words, "application/octet-stream"));
  server.route("/thin", page(html("", "<p>Too short to be an article.</p>")));
  struct Case {
    std::string link;
    const char* why;
    const char* reason;
  };
  const Case cases[] = {
      {url("/missing"), "404", "linkFailed"},
      {url("/empty"), "nothing", "linkFailed"},
      {url("/stalled"), "in time", "linkFailed"},
      {url("/huge"), "larger", "linkFailed"},
      {url("/huge-gzip"), "larger", "linkFailed"},
      {url("/to-file"), "neither http nor https", "linkFailed"},
      {url("/to-ftp"), "neither http nor https", "linkFailed"},
      {url("/program"), "binary", "notText"},
      {url("/controls"), "binary", "notText"},
      {url("/thin"), "too little", "tooLittleText"},
      {"file:///etc/passwd", "not a web link", "notWebLink"},
      {"httpbin.invalid/get", "not a web link", "notWebLink"},
      {"javascript:alert(1)", "not a web link", "notWebLink"},
      {"   ", "not a web link", "notWebLink"},
      // No scheme: "https://" goes in front, and the plain-HTTP server never answers the handshake.
      {server.base().substr(7) + "/empty", "in time", "linkFailed"},
  };
  // A temporary folder of this test's own, so imports running in parallel elsewhere do not
  // change the count.
  TempDir scratch("link-failures");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  auto tempFolders = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(scratch.path()))
      if (e.path().filename().string().rfind("ovab-link-", 0) == 0) ++n;
    return n;
  };
  const size_t before = tempFolders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    try {
      Scan::importLink(c.link, settings);
      ADD_FAILURE() << "imported";
    } catch (const Scan::LinkError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_EQ(failureReason(e), c.reason);
    }
  }
  EXPECT_EQ(tempFolders(), before);
  // A stray control in a page of text is no binary answer.
  server.route("/stray", page(html("<title>Stray</title>", "<p>" + words + "\x0b" + words + "</p>")));
  EXPECT_EQ(Scan::importLink(url("/stray"), settings)["title"], "Stray");
  if (oldTmp) ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A page's words come in the character set it declares: in the header, else in a <meta> tag,
// else as a byte-order mark or the bytes themselves say.
TEST_F(LinkImport, PagesAreReadInTheCharacterSetTheyDeclare) {
  const std::string latin1 = "Le caf\xE9 du coin, na\xEFve et plein de r\xE9sum\xE9s des jours pass\xE9s.";
  const std::string utf8 = "Le caf\u00E9 du coin, na\u00EFve et plein de r\u00E9sum\u00E9s des jours pass\u00E9s.";
  const std::string quoted = "\x93Le caf\xE9\x94, dit-elle, \x96 na\xEFve et s\xFBre de ses r\xE9sum\xE9s.";
  const std::string quotedUtf8 =
      "\u201CLe caf\u00E9\u201D, dit-elle, \u2013 na\u00EFve et s\u00FBre de ses r\u00E9sum\u00E9s.";
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string contentType, body, text;
  };
  const Case cases[] = {
      {"ISO-8859-1 in the header", "text/html; charset=ISO-8859-1", html("", "<p>" + latin1 + "</p>"), utf8},
      {"a quoted label in the header", "text/html; charset=\"latin1\"", html("", "<p>" + latin1 + "</p>"), utf8},
      {"ISO-8859-1 in a meta tag only", "text/html", html("<meta charset=\"iso-8859-1\">", "<p>" + latin1 + "</p>"),
       utf8},
      {"Windows-1252 in an http-equiv tag", "text/html",
       html("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">", "<p>" + quoted + "</p>"),
       quotedUtf8},
      {"undeclared Latin-1", "text/html", html("", "<p>" + latin1 + "</p>"), utf8},
      {"undeclared UTF-8", "text/html", html("", "<p>" + utf8 + "</p>"), utf8},
      {"the header over the meta tag", "text/html; charset=utf-8",
       html("<meta charset=\"iso-8859-1\">", "<p>" + utf8 + "</p>"), utf8},
      {"UTF-8 with a byte-order mark", "text/html",
       "\xEF\xBB\xBF" + html("<meta charset=\"iso-8859-1\">", "<p>" + utf8 + "</p>"), utf8},
      {"UTF-16 with a byte-order mark", "text/html",
       utf16le(html("", "<p>Sixteen bits a character, and a page of text all the same.</p>")),
       "Sixteen bits a character, and a page of text all the same."},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/cs" + std::to_string(i++);
    server.route(target, page(c.body, c.contentType));
    try {
      Json m = Scan::importLink(url(target), settings);
      EXPECT_EQ(m["chapters"][0]["text"], c.text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A page read in the character set it declares, whose bytes are not in it (Latin-1 declared
// UTF-8), keeps its text with U+FFFD where letters were and says the letters were lost; a page
// whose bytes are what it declares says nothing of the kind.
TEST_F(LinkImport, APageNotInItsDeclaredCharacterSetSaysSo) {
  const std::string latin1 = "Le caf\xE9 du coin, na\xEFve et plein de r\xE9sum\xE9s des jours pass\xE9s.";
  const std::string utf8 = "Le caf\u00E9 du coin, na\u00EFve et plein de r\u00E9sum\u00E9s des jours pass\u00E9s.";
  struct Case {
    const char* name;
    std::string contentType, body;
    bool told;
  };
  const Case cases[] = {
      {"Latin-1 declared UTF-8 in the header", "text/html; charset=utf-8", html("", "<p>" + latin1 + "</p>"), true},
      {"Latin-1 declared UTF-8 in a meta tag", "text/html", html("<meta charset=\"utf-8\">", "<p>" + latin1 + "</p>"),
       true},
      {"Latin-1 behind a UTF-8 byte-order mark", "text/html", "\xEF\xBB\xBF" + html("", "<p>" + latin1 + "</p>"), true},
      {"true UTF-8", "text/html; charset=utf-8", html("", "<p>" + utf8 + "</p>"), false},
      {"true UTF-8 holding U+FFFD itself", "text/html; charset=utf-8",
       html("", "<p>" + utf8 + " \uFFFD is the replacement character.</p>"), false},
      {"Latin-1 declared so", "text/html; charset=iso-8859-1", html("", "<p>" + latin1 + "</p>"), false},
      {"a wrong byte only in a script", "text/html; charset=utf-8",
       html("<script>var x = '\xE9';</script>", "<p>" + utf8 + "</p>"), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/lost" + std::to_string(i++);
    server.route(target, page(c.body, c.contentType));
    Json m = Scan::importLink(url(target), settings);
    const std::string text = m["chapters"][0]["text"].get<std::string>();
    EXPECT_TRUE(text::isValidUtf8(text));
    if (c.told) {
      EXPECT_NE(text.find("\uFFFD"), std::string::npos) << text;
      EXPECT_EQ(m["leftOut"], Json::parse(R"([{"part":"","reason":"charset"}])"));
    } else {
      EXPECT_FALSE(m.contains("leftOut")) << m["leftOut"].dump();
    }
  }
}

// Only the page's h1 to h3 are headings: a listing's "# " lines and a paragraph that begins
// with "&#35; " are its words, in order, escaped as the document readers escape theirs, and a
// listing's last line stays apart from the paragraph after it.
TEST_F(LinkImport, APagesOwnNumberSignsAreWordsNeverHeadings) {
  server.route(
      "/build.html",
      page(html("<title>Build</title>",
                "<article><h1>Building the Tool</h1><p>Install it with these commands, one after the other.</p>"
                "<pre># apt install build-essential\nmake all\n# the tests run last</pre>"
                "<p>&#35; This paragraph begins with a number sign, as written.</p>"
                "<p>\\begin{document} is how the source of the manual opens.</p>"
                "<h2>&#1;Next &#1;steps</h2><p>Run it on a small book first, then on a long one.</p></article>")));
  Json m = Scan::importLink(url("/build.html"), settings);
  EXPECT_EQ(m["chapters"][0]["text"],
            "# Building the Tool\n\n"
            "Install it with these commands, one after the other.\n\n"
            "\\# apt install build-essential\nmake all\n\\# the tests run last\n\n"
            "\\# This paragraph begins with a number sign, as written.\n\n"
            "\\\\begin{document} is how the source of the manual opens.\n\n"
            "# Next steps\n\n"
            "Run it on a small book first, then on a long one.");
  const auto r =
      Scan::readable("<body><pre># one two three four</pre><h2>Real</h2><p>&#35; five six seven eight</p></body>");
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_FALSE(r.blocks[0].heading);
  EXPECT_EQ(r.blocks[0].text, "# one two three four");
  EXPECT_TRUE(r.blocks[1].heading);
  EXPECT_EQ(r.blocks[1].text, "Real");
  EXPECT_FALSE(r.blocks[2].heading);
  EXPECT_EQ(r.blocks[2].text, "# five six seven eight");
}

// Cancel ends a link import within a second, even while the server sends 2 bytes a second.
TEST_F(LinkImport, AStopEndsASlowPageWithinASecond) {
  Response slow = page(html("<title>Slow</title>", "<p>" + std::string(400, 'w') + "</p>"));
  slow.perSecond = 2;
  server.route("/slow", slow);
  std::stop_source stop;
  settings.stop = stop.get_token();
  settings.limits.total = std::chrono::seconds(60);
  auto import = std::async(std::launch::async, [&] { return Scan::importLink(url("/slow"), settings); });
  const auto waitFrom = std::chrono::steady_clock::now();
  while (server.requests().empty() && std::chrono::steady_clock::now() - waitFrom < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server.requests().empty());
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(import.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "still reading after a second";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  try {
    import.get();
    ADD_FAILURE() << "imported";
  } catch (const Scan::LinkError& e) {
    EXPECT_EQ(failureReason(e), "cancelled");
  }
}

// An answer that declares more than the limit is refused as its headers arrive, before its
// body is read; one that sends more than it may is refused as it passes the limit.
TEST_F(LinkImport, AnAnswerOverTheLimitIsRefusedAtOnce) {
  Response declared = page("<html><body><p>");
  declared.declaredLength = uint64_t{300} << 20;
  declared.perSecond = 2;
  server.route("/declared", declared);
  const auto start = std::chrono::steady_clock::now();
  try {
    Scan::importLink(url("/declared"), Scan::LinkSettings{settings.docsBase, FetchLimits{}, settings.searchTime, {}});
    ADD_FAILURE() << "imported";
  } catch (const Scan::LinkError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 256 MiB"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadableText, DecodingReferences) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"&#x41;&#66;&#X43;&#12a;", "AB&#X43;"},
      {"&amp;&lt;b&gt; &quot;q&quot; &#39;s&apos; &laquo;x&raquo;", "&<b> \"q\" 's' \u00ABx\u00BB"},
      {"[&#x110000;&#xD800;&#99999999999;]", "[]"},
      {"|&#0;|", std::string("|\0|", 3)},
      {"&#1604;&#x627;", "\u0644\u0627"},
      {"&unknown; &#; &#x; no references", "&unknown; &#; &#x; no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan::decode(c.in), c.out) << c.in;
}

TEST(ReadableText, BlocksThatStayAndGo) {
  const auto r = Scan::readable(
      "<body><p>Read more</p><h1>A</h1><h3>Title</h3><h2>AB</h2><p>one two three four</p>"
      "<p>abcdefghijklmnopqrstuvwxyz01234</p><p>\tindented   words \u00A0 here   too  </p></body>");
  EXPECT_EQ(r.text, "# Title\n\n# AB\n\none two three four\n\nabcdefghijklmnopqrstuvwxyz01234\n\nindented words here too");
  EXPECT_EQ(r.title, "");
}

// A character beyond the BMP (an emoji, two UTF-16 units) is kept whole wherever it falls in a
// UTF-16 or GB18030 page, also where its two units straddle the pieces the page is converted
// in (65,536 units each).
TEST(PageText, ACharacterBeyondTheBmpSurvivesEveryPieceBoundary) {
  const std::string emoji = "\U0001F600";
  // The page's encodings, each from text of ASCII letters and that emoji.
  struct Encoding {
    const char* charset;
    std::string emoji;
    bool wide, bigEndian;
  };
  const Encoding encodings[] = {{"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), true, false},
                                {"utf-16be", std::string("\xD8\x3D\xDE\x00", 4), true, true},
                                {"gb18030", "\x94\x39\xFC\x36", false, false}};
  auto encode = [&](const Encoding& e, const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
      if (utf8.compare(i, emoji.size(), emoji) == 0) {
        out += e.emoji;
        i += emoji.size();
        continue;
      }
      const char c = utf8[i++];
      if (e.wide && e.bigEndian) out += '\0';
      out += c;
      if (e.wide && !e.bigEndian) out += '\0';
    }
    return out;
  };
  constexpr size_t kPiece = 64 * 1024;
  const std::pair<const char*, std::string> texts[] = {
      {"first half as the last unit of the first piece", std::string(kPiece - 1, 'a') + emoji + "b"},
      {"just before the boundary", std::string(kPiece - 2, 'a') + emoji + "b"},
      {"just after the boundary", std::string(kPiece, 'a') + emoji + "b"},
      {"across the second boundary", std::string(2 * kPiece - 2, 'a') + emoji + "ab" + emoji},
      [&] {
        // Three units a step: the boundaries fall in every place of the pair, piece after piece.
        std::string t;
        for (int i = 0; i < 100000; ++i) t += "a" + emoji;
        return std::pair<const char*, std::string>{"an emoji every third unit", t};
      }(),
  };
  for (const Encoding& e : encodings) {
    for (const auto& [name, utf8] : texts) {
      SCOPED_TRACE(std::string(e.charset) + ": " + name);
      bool unmapped = true;
      const std::string got =
          Scan::pageText(encode(e, utf8), std::string("text/html; charset=") + e.charset, &unmapped);
      EXPECT_FALSE(unmapped);
      ASSERT_EQ(got.size(), utf8.size());
      EXPECT_TRUE(got == utf8) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), utf8.begin()).first - got.begin();
    }
  }
}

// A page built to keep the patterns busy for a long time ends in a clear error instead.
TEST(ReadableText, AHostilePageRunsOutOfTime) {
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "<script<article";
  EXPECT_THROW(Scan::readable(hostile, std::chrono::milliseconds(300)), RegexTimeout);
}

}  // namespace
}  // namespace ov
