/*
 * Feeds EPUB archives to the manuscript reader and compares the resulting JSON with expected
 * titles, authors, chapters and left-out parts. Apart from two stored books, the archives are put
 * together from strings: a container names the package, the package lists the pages and their
 * reading order, and the pages hold the text. zipBytes packs these members, writeBytes puts them
 * in a temporary folder and Manuscript::read takes the path. Two tests also call a single step
 * directly, one for decoding character references and one for resolving member paths.
 */
#include "epub_reader.h"

#include <gtest/gtest.h>

#include "audio/audio_err.h"
#include "character_references.h"
#include "manuscript.h"
#include "platform/files.h"
#include "read_failure.h"
#include "test_files.h"
#include "zip_reader.h"

namespace ov {
namespace {

using testing::writeBytes;
using testing::zipBytes;

// OV_LIBRARY_FIXTURES has to be defined by the build as a path, or this does not compile.
const fs::path kBooks = fs::path(OV_LIBRARY_FIXTURES) / "epub";

// Reduces a book to title and text pairs in reading order, so that one comparison covers the
// number, order and content of its chapters. A title or text that is not a string makes the
// conversion throw and fails the test.
std::vector<std::pair<std::string, std::string>> chaptersOf(const Json& book) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : book["chapters"]) out.emplace_back(c["title"].get<std::string>(), c["text"].get<std::string>());
  return out;
}

// Books that pandoc made from lantern.md (both pass epubcheck): the title page is too short
// to be a chapter, each chapter is titled by its heading and its text no longer holds it.
TEST(Epub, PandocBooksOfBothVersions) {
  for (const char* name : {"lantern-epub3.epub", "lantern-epub2.epub"}) {
    SCOPED_TRACE(name);
    Json book = Manuscript::read(kBooks / name);
    EXPECT_EQ(book["title"], "The Lantern Keeper");
    EXPECT_EQ(book["author"], "Mira Solano");
    EXPECT_FALSE(book.contains("scan"));
    auto chapters = chaptersOf(book);
    // ASSERT rather than EXPECT: the indexing below would run past the end of the vector if
    // chapters were missing.
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].first, "Chapter One");
    EXPECT_EQ(chapters[0].second,
              "The lantern keeper climbed the stairs every evening, counting each step aloud.\nShe never missed a night.");
    EXPECT_EQ(chapters[1].first, "Chapter Two");
    EXPECT_EQ(chapters[1].second, "When the storm came, the light held steady & the ships found their way home.");
    EXPECT_EQ(chapters[2].first, "الفصل الثالث");
    EXPECT_EQ(chapters[2].second, "كانت حارسة المنارة تصعد الدرج كل مساء وتعد الدرجات بصوت عال.");
  }
}

// The path goes into the attribute without escaping, so it must hold no quotes or markup. It
// counts from the root of the archive.
std::string container(const std::string& packagePath) {
  return R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
         R"(<rootfiles><rootfile full-path=")" +
         packagePath + R"(" media-type="application/oebps-package+xml"/></rootfiles></container>)";
}

// Metadata, ids and hrefs are pasted in as given, which lets a test pass character references or
// an empty title. Items are pairs of id and href, with the href relative to the package's own
// folder. The spine is not checked against the items, so it can repeat an id or name one that does
// not exist.
std::string package(const std::string& metadata, const std::vector<std::pair<std::string, std::string>>& items,
                    const std::vector<std::string>& spine) {
  std::string opf = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                    R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)" +
                    metadata + "</metadata><manifest>";
  for (const auto& [id, href] : items)
    opf += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
  opf += "</manifest><spine>";
  for (const auto& idref : spine) opf += "<itemref idref=\"" + idref + "\"/>";
  return opf + "</spine></package>";
}

// An empty heading leaves out the h2 element altogether, and the chapter is then expected to have
// an empty title. The head's title "x" appears in no expected result, so a reader that took
// chapter titles from there would fail.
std::string page(const std::string& heading, const std::string& body) {
  std::string h = heading.empty() ? "" : "<h2 class=\"c\">" + heading + "</h2>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title>"
         "</head><body>" +
         h + "<p>" + body + "</p></body></html>";
}

// The shortest text that is still expected to become a chapter; the tests rely on its exact
// length.
const std::string k40 = "Forty characters of text, exactly here!!";  // 40
// One character under the limit, so a page holding just this is dropped. It must stay below k40,
// because constants in one source file are initialised in the order they are written.
const std::string k39 = k40.substr(1);                                  // 39

struct EdgeBook {
  const char* name;
  std::vector<std::pair<std::string, std::string>> members;
  // Expected title. An empty title element gives an empty string, while a package with no title
  // element gives the file's stem.
  std::string title;
  // Expected chapters in spine order. An id listed twice gives the chapter twice, and an unknown
  // id is passed over.
  std::vector<std::pair<std::string, std::string>> chapters;
};

TEST(Epub, HandMadeEdgeBooks) {
  const std::string meta = "<dc:title>Edges</dc:title><dc:creator opf:role=\"aut\">A. Writer</dc:creator>";
  // Hrefs are decoded and then joined to the package's folder: "text/chapter%201.xhtml" beside
  // OEBPS/content.opf is the member "OEBPS/text/chapter 1.xhtml". The escaped "%2E%2E/" must
  // therefore count as a climb too. A heading that opens the page moves from the text to the
  // title, but "Late" follows a paragraph, so it is the title and also stays in the text. In the
  // DTD case, the bracket in the comment and the "]>" in the quoted value must not end the subset
  // early.
  const EdgeBook books[] = {
      {"package in a subfolder, percent-encoded href",
       {{"META-INF/container.xml", container("OEBPS/content.opf")},
        {"OEBPS/content.opf", package(meta, {{"c1", "text/chapter%201.xhtml"}}, {"c1"})},
        {"OEBPS/text/chapter 1.xhtml", page("Chapter 1", k40)}},
       "Edges",
       {{"Chapter 1", k40}}},
      {"39 and 40 characters, a heading that is not the text's start",
       {{"META-INF/container.xml", container("content.opf")},
        {"content.opf", package(meta, {{"a", "a.xhtml"}, {"b", "b.xhtml"}, {"c", "c.xhtml"}}, {"a", "b", "c"})},
        {"a.xhtml", page("", k39)},
        {"b.xhtml", page("", k40)},
        {"c.xhtml", "<html><body><p>Before " + k40 + "</p><h3>Late</h3></body></html>"}},
       "Edges",
       {{"", k40}, {"Late", "Before " + k40 + "\nLate"}}},
      {"empty title, the same idref twice, an unknown idref",
       {{"META-INF/container.xml", container("content.opf")},
        {"content.opf", package("<dc:title></dc:title>", {{"a", "a.xhtml"}}, {"a", "nowhere", "a"})},
        {"a.xhtml", page("One", k40)}},
       "",
       {{"One", k40}, {"One", k40}}},
      {"no title element: the fallback title",
       {{"META-INF/container.xml", container("content.opf")},
        {"content.opf", package("<dc:creator>Someone</dc:creator>", {{"a", "a.xhtml"}}, {"a"})},
        {"a.xhtml", page("", k40)}},
       "Fallback",
       {{"", k40}}},
      {"traversal and absolute hrefs read nothing, a climb inside the book is fine",
       {{"META-INF/container.xml", container("OEBPS/content.opf")},
        {"OEBPS/content.opf", package(meta,
                                      {{"out", "../../outside.xhtml"},
                                       {"abs", "/etc/hostname"},
                                       {"up", "../inside.xhtml"},
                                       {"esc", "%2E%2E/%2E%2E/outside.xhtml"}},
                                      {"out", "abs", "up", "esc"})},
        {"inside.xhtml", page("Inside", k40)}},
       "Edges",
       {{"Inside", k40}}},
      {"character references in the package's fields and the headings; a root prompt stays a line",
       {{"META-INF/container.xml", container("content.opf")},
        {"content.opf",
         package("<dc:title>The Keeper&#39;s Log</dc:title><dc:creator>Ann O&#x27;Neill &amp; Co</dc:creator>",
                 {{"a", "a.xhtml"}, {"b", "b.xhtml"}}, {"a", "b"})},
        {"a.xhtml", page("Tom&#39;s &amp; Ann&#x2019;s", k40)},
        {"b.xhtml", "<html><body><h2>Two</h2><pre># tar xf a.tar\n</pre><p>" + k40 + "</p></body></html>"}},
       "The Keeper's Log",
       {{"Tom's & Ann\u2019s", k40}, {"Two", "\\# tar xf a.tar\n" + k40}}},
      {"an internal DTD subset is no text",
       {{"META-INF/container.xml", container("content.opf")},
        {"content.opf", package(meta, {{"a", "a.xhtml"}}, {"a"})},
        {"a.xhtml",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html [\n"
         "  <!ENTITY publisher \"Harbour Press\">\n  <!-- a ] in a comment -->\n"
         "  <!ENTITY arrow '> then ]>'>\n]>\n" +
             page("One", k40)}},
       "Edges",
       {{"One", k40}}},
  };
  TempDir dir("test");
  // A file beside the book that a climbing href would reach if it were read from disk.
  writeBytes(dir.path() / "outside.xhtml", page("Outside", k40 + k40));
  for (const auto& b : books) {
    SCOPED_TRACE(b.name);
    // The book lies one folder below outside.xhtml, so "../../outside.xhtml" taken from
    // "sub/OEBPS/" on disk would find that file. Its 80 characters are enough for a chapter, so
    // reading it would show in the comparison. The stem "Fallback" is the title expected for the
    // book that has none.
    const fs::path file = dir.path() / "sub" / "Fallback.epub";
    writeBytes(file, zipBytes(b.members));
    Json book = Manuscript::read(file);
    EXPECT_EQ(book["title"], b.title);
    EXPECT_EQ(chaptersOf(book), b.chapters);
  }
}

// Fields read from markup as text show the characters their references name; what names no
// character stays as written.
TEST(Epub, CharacterReferencesInFieldsAreDecoded) {
  // Decimal and hexadecimal forms both name code points: &#1575; is U+0627 and &#x644; is U+0644.
  // Zero, the surrogate D800, a number beyond Unicode's last code point 10FFFF and a reference
  // without digits name no character and stay unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"The Keeper&#39;s Log", "The Keeper's Log"},
      {"O&#x27;Neill &amp; Co &lt;ed.&gt; &quot;x&quot; &apos;y&apos;", "O'Neill & Co <ed.> \"x\" 'y'"},
      {"Caf&eacute; &mdash; &#1575;&#x644;", "Caf\u00E9 \u2014 \u0627\u0644"},
      {"AT&T &unknown; &#0; &#xD800; &#99999999; &#; & ;", "AT&T &unknown; &#0; &#xD800; &#99999999; &#; & ;"},
      {"&amp;#39;", "&#39;"},  // one pass: an escaped reference is a reference as text
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::decodeCharacterReferences(in), out) << in;
  // The same decoding seen through a whole book, which shows that the reader applies it to both
  // title and author.
  TempDir dir("test");
  const fs::path file = dir.path() / "quoted.epub";
  writeBytes(file, zipBytes({{"META-INF/container.xml", container("content.opf")},
                             {"content.opf", package("<dc:title>The Keeper&#39;s Log</dc:title>"
                                                     "<dc:creator>Ann O&#x27;Neill</dc:creator>",
                                                     {{"a", "a.xhtml"}}, {"a"})},
                             {"a.xhtml", page("One", k40)}}));
  Json book = Manuscript::read(file);
  EXPECT_EQ(book["title"], "The Keeper's Log");
  EXPECT_EQ(book["author"], "Ann O'Neill");
}

TEST(Epub, BrokenBooksFailClearly) {
  struct Case {
    const char* name;
    // The whole file as raw bytes rather than a member list, so that a case can be something other
    // than an archive.
    std::string bytes;
    bool readErr;  // AudioErr::read rather than DocumentError
  };
  // AudioErr is expected when the archive cannot be opened or the container gives no package
  // location. DocumentError is expected when the container or package is missing, the package path
  // leaves the book, or the package is not valid UTF-8; the byte FF cannot occur in UTF-8.
  const Case cases[] = {
      {"not a zip", "PK but not really a zip archive at all", true},
      {"no container", zipBytes({{"mimetype", "application/epub+zip"}}), false},
      {"no package location", zipBytes({{"META-INF/container.xml", "<container/>"}}), true},
      {"package outside the book", zipBytes({{"META-INF/container.xml", container("../content.opf")}}), false},
      {"missing package", zipBytes({{"META-INF/container.xml", container("content.opf")}}), false},
      {"package not UTF-8",
       zipBytes({{"META-INF/container.xml", container("content.opf")}, {"content.opf", "<dc:title>\xFF</dc:title>"}}),
       false},
  };
  TempDir dir("test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "book.epub";
    writeBytes(file, c.bytes);
    if (c.readErr)
      EXPECT_THROW(Manuscript::read(file), AudioErr);
    else
      EXPECT_THROW(Manuscript::read(file), DocumentError);
  }
  // No chapter with enough text is a book without chapters, not a failure.
  Json empty = Manuscript::epubFromBytes(
      zipBytes({{"META-INF/container.xml", container("c.opf")},
                {"c.opf", package("<dc:title>T</dc:title>", {{"a", "a.xhtml"}}, {"a"})},
                {"a.xhtml", page("Cover", "short")}}),
      "F");
  // The key must hold an empty array; null would not compare equal.
  EXPECT_EQ(empty["chapters"], Json::array());
}

// A first chapter that cannot be read is named with its reason, the rest of the book is read;
// when no chapter is left the book is refused for that reason, never a success with nothing.
TEST(Epub, ChaptersLeftOutAreNamedWithTheirReason) {
  const std::string zeros(ZipReader::kDefaultLimit + 1, '\0');  // unpacks past a member's limit
  std::string deep;
  // The 300 elements are left unclosed. The 80 characters inside them are well over the chapter
  // minimum, so depth and not length is why the page is left out.
  for (int i = 0; i < 300; ++i) deep += "<div>";
  deep = "<html><body>" + deep + "<p>" + k40 + k40 + "</p></body></html>";
  struct Case {
    const char* name;
    // Empty when the archive must not contain the chapter at all.
    std::vector<std::pair<std::string, std::string>> first;  // the member "one.xhtml" as stored, if any
    // Names of members to store as symbolic links; the content of such a member is then the link's
    // target.
    std::vector<std::string> links;
    std::string href;  // of the first spine entry
    // The part is the href as the package wrote it, which is why "../one.xhtml" keeps its climb.
    std::string part, reason;
    // Can differ from the reason: a missing or outside chapter refuses the book as "unreadable",
    // while the other reasons carry over unchanged.
    std::string refusal;  // of the book without its second chapter
  };
  const Case cases[] = {
      {"a zip bomb", {{"one.xhtml", zeros}}, {}, "one.xhtml", "one.xhtml", "tooLarge", "tooLarge"},
      {"a symbolic link", {{"one.xhtml", "/etc/passwd"}}, {"one.xhtml"}, "one.xhtml", "one.xhtml", "link", "link"},
      {"nested too deep", {{"one.xhtml", deep}}, {}, "one.xhtml", "one.xhtml", "tooDeep", "tooDeep"},
      {"not in the archive", {}, {}, "one.xhtml", "one.xhtml", "missing", "unreadable"},
      {"outside the book", {}, {}, "../one.xhtml", "../one.xhtml", "outside", "unreadable"},
  };
  TempDir dir("test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the same book with or without its readable chapter. The manifest lists two.xhtml
    // either way; the spine entry and the member itself are what change, so the shorter book has
    // one chapter to read and that one fails.
    auto members = [&](bool withSecond) {
      std::vector<std::pair<std::string, std::string>> m{
          {"META-INF/container.xml", container("content.opf")},
          {"content.opf", package("<dc:title>Part</dc:title>", {{"a", c.href}, {"b", "two.xhtml"}},
                                  withSecond ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"})}};
      m.insert(m.end(), c.first.begin(), c.first.end());
      if (withSecond) m.emplace_back("two.xhtml", page("Two", k40));
      return m;
    };
    const fs::path file = dir.path() / "book.epub";
    writeBytes(file, zipBytes(members(true), c.links));
    Json book = Manuscript::read(file);
    EXPECT_EQ(chaptersOf(book), (std::vector<std::pair<std::string, std::string>>{{"Two", k40}}));
    // Compares the whole array, so an extra entry for the readable chapter would fail as well. The
    // strings are pasted into JSON text and must hold no quotes or backslashes.
    EXPECT_EQ(book["leftOut"], Json::parse(R"([{"part":")" + c.part + R"(","reason":")" + c.reason + R"("}])"));

    writeBytes(file, zipBytes(members(false), c.links));
    // A try block rather than EXPECT_THROW, because failureReason needs the caught exception
    // itself.
    try {
      Manuscript::read(file);
      ADD_FAILURE() << "a book with nothing read was called a success";
    } catch (const std::exception& e) {
      EXPECT_EQ(failureReason(e), c.refusal);
    }
  }
}

TEST(Epub, MemberPathsStayInsideTheBook) {
  struct Case {
    // Folder of the package inside the archive, empty for the root and otherwise ending in a
    // slash.
    const char* folder;
    const char* href;
    // Expected path from the root of the archive; empty means that the href leads to no member.
    const char* member;
  };
  // One climb from "OEBPS/" reaches the root and is allowed, so "../c.xhtml" gives "c.xhtml"; a
  // second climb would leave the book and gives nothing. Backslashes do not get a climb through,
  // and an empty href does not resolve to the folder.
  const Case cases[] = {
      {"", "a.xhtml", "a.xhtml"},
      {"OEBPS/", "text/./b.xhtml", "OEBPS/text/b.xhtml"},
      {"OEBPS/", "../c.xhtml", "c.xhtml"},
      {"OEBPS/", "../../c.xhtml", ""},
      {"", "/etc/passwd", ""},
      {"", "a\\..\\..\\b", ""},
      {"OEBPS/text/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Manuscript::resolveMember(c.folder, c.href), c.member) << c.folder << c.href;
}

}  // namespace
}  // namespace ov
