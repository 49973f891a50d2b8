/*
 * Checks how Manuscript turns a document into plain text, where a heading is a line that starts
 * with "# ", and how it settles on a title and an author. The earlier tests pass bytes, strings or
 * AttributedText straight to the single steps: decoding, Markdown, headings by font, title block
 * and naming rules. The ReadTest cases then write files into a temporary folder and go through
 * Manuscript::read, which picks a reader and returns Json with a title, an author and chapters.
 * Refusals are checked by exception type, and by error code or reason where one is expected, so a
 * file refused on the wrong ground still fails. Expected texts are compared exactly, blank lines
 * and line breaks included.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <regex>

#include "app_globals.h"
#include "audio/audio_err.h"
#include "manuscript.h"
#include "platform/files.h"
#include "platform/tests/in_child.h"
#include "read_failure.h"
#include "test_files.h"
#include "title_block.h"

namespace ov {
namespace {

using testing::writeBytes;

// Turns UTF-16 code units into bytes in the chosen order, one unit at a time, so a surrogate pair
// would pass through as its two units. For u"H" (0x0048) it gives 48 00 in little-endian order and
// 00 48 in big-endian.
std::string utf16(const std::u16string& s, bool littleEndian, bool bom) {
  std::string out;
  auto put = [&](char16_t u) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += littleEndian ? lo : hi;
    out += littleEndian ? hi : lo;
  };
  // The mark goes through put like any other unit, so its bytes follow the chosen order: FF FE for
  // little-endian, FE FF for big-endian.
  if (bom) put(0xFEFF);
  for (char16_t u : s) put(u);
  return out;
}

// The extension list has a fixed order: fourteen document kinds first, at indexes 0 to 13, then
// the image extensions in Scan's own order.
TEST(AppGlobals, VersionAndManuscriptExtensions) {
  // The build's version as the project states it: three numbers, as project files record it.
  EXPECT_TRUE(std::regex_match(kAppVersion, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)"))) << kAppVersion;
  // An ASSERT because the checks below index the list: with fewer than 14 entries, element 13
  // would be read out of bounds.
  ASSERT_EQ(kManuscriptExts.size(), 14 + Scan::imageExts.size());
  EXPECT_EQ(kManuscriptExts.front(), "txt");
  EXPECT_EQ(kManuscriptExts[13], "webarchive");
  EXPECT_EQ(kManuscriptExts.back(), Scan::imageExts.back());
  EXPECT_EQ(Scan::imageExts.front(), "png");
  EXPECT_EQ(Scan::imageExts.back(), "webp");
}

// A byte-order mark is treated differently by encoding: the UTF-16 one is used up in choosing the
// byte order and is gone from the text, while the UTF-8 one stays. The Markdown test below expects
// that step to drop it.
TEST(TextDecoding, EncodingsInOrder) {
  struct Case {
    const char* name;
    std::string bytes, text;
  } cases[] = {
      {"utf-8", "Hello, كتاب\n", "Hello, كتاب\n"},
      {"utf-8 with its mark kept", "\xEF\xBB\xBFHi", "\xEF\xBB\xBFHi"},
      {"utf-16le with mark", utf16(u"Hello كتاب\n", true, true), "Hello كتاب\n"},
      {"utf-16be with mark", utf16(u"Hello كتاب\n", false, true), "Hello كتاب\n"},
      {"utf-16le without mark", utf16(u"Chapter one\nمرحبا بالعالم\n", true, false), "Chapter one\nمرحبا بالعالم\n"},
      {"utf-16be without mark", utf16(u"Chapter one\n", false, false), "Chapter one\n"},
      // Windows-1256 bytes that also form valid UTF-16 code units: Arabic, not garbage.
      {"cp1256 that would pass as utf-16", "\xDF\xCA\xC7\xC8\x20\xCC\xE3\xED\xE1\x0A", "كتاب جميل\n"},
      {"cp1256", "\xE3\xD1\xCD\xC8\xC7\x20\xC8\xC7\xE1\xDA\xC7\xE1\xE3\x2E\x0A", "مرحبا بالعالم.\n"},
      {"empty", "", ""},
  };
  // The case's name goes into the message because the raw bytes would be hard to recognise in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(Manuscript::decodeText(c.bytes), c.text) << c.name;
}

TEST(TextDecoding, NeverFailsWhateverTheBytes) {
  std::string junk;
  // 7919 is odd, so multiplying by it modulo 256 reaches every byte value before repeating. The
  // 4096 bytes therefore hold each value exactly 16 times, in a scattered order that starts 13,
  // 252, and the same on every run.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) & 0xFF);
  std::string text = Manuscript::decodeText(junk);
  EXPECT_FALSE(text.empty());
  // Text leaves Manuscript::read inside Json, so whatever decoding makes of the junk must still be
  // something that can be written out as JSON.
  EXPECT_NO_THROW((void)toJson(Json(text)));
}

// One to six "#" and a space become a single "# "; seven, or none followed by a space, leave the
// line alone. The text of a heading keeps its own marks, as in "# **kept** as is". Elsewhere marks
// attached to words go, even the underscore in snake_case, while runs that stand as blanks to fill
// in, list stars and a lone "*" between spaces stay. A link needs its "(" right after the "]".
TEST(Markdown, HeadingsAndInlineMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"# A\ntext\n\n## B", "# A\ntext\n\n# B"},
      {"### Part Two", "# Part Two"},
      {"#hashtag", "#hashtag"},
      {"####### seven", "####### seven"},
      {"###### six", "# six"},
      {"**bold** and [a link](x)", "bold and a link"},
      {"snake_case `code`", "snakecase code"},
      {"![alt](pic.png) [one](a) [two](b)", "!alt one two"},
      {"[not a link] (x)", "[not a link] (x)"},
      {"[[nested](x)", "[nested"},
      {"#  **kept** as is", "# **kept** as is"},
      {"line\r\n# head\r", "line\r\n# head\r"},
      {"# عنوان\nنص **عريض**", "# عنوان\nنص عريض"},
      {"\xEF\xBB\xBF# A\ntext", "# A\ntext"},  // a byte-order mark would hide the first heading
      // what a reader of the document sees stays
      {"Sign here: ____ and date it.", "Sign here: ____ and date it."},
      {"Name:_____", "Name:_____"},
      {"* first item\n* second", "* first item\n* second"},
      {"3 * 4 is twelve", "3 * 4 is twelve"},
      {"a blank ___ to fill", "a blank ___ to fill"},
      {"***bold italic*** end", "bold italic end"},
      {"__init__ file", "init file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Manuscript::markdown(c.in), c.out) << c.in;
}

// The title a long Markdown text shows first is found by its heading levels however many headings
// it has: a top heading late in the text still counts.
TEST(Markdown, TheTitleOfALongTextWeighsItsLastHeadings) {
  // Ends in a blank line, so whatever is appended next starts on a line of its own and its "#" can
  // count as a heading.
  const std::string body = "The night came early, and the harbour lights went on one by one.\n\n";
  std::string scenes;
  // Each round adds two headings, so there are 6000 before the last ones. A search that stopped
  // after some number of headings would miss the late "# Harbour Lights" and still answer "The
  // Long Night".
  for (int i = 1; i <= 3000; ++i) scenes += "## Scene " + std::to_string(i) + "\n\n" + body + "### Note\n\n" + body;
  struct Case {
    const char* name;
    // An empty title means that no heading names the book. That is expected when two top headings
    // compete and the last does not read as a chapter, or when the one top heading comes after
    // sections that already have text.
    std::string text, title;
  } cases[] = {
      {"the one top heading", "# The Long Night\n\n" + body + scenes, "The Long Night"},
      {"a last top heading heads a chapter", "# The Long Night\n\n" + body + scenes + "# Epilogue\n\n" + body,
       "The Long Night"},
      {"a last top heading heads none", "# The Long Night\n\n" + body + scenes + "# Harbour Lights\n\n" + body, ""},
      {"a top heading after the sections' text", scenes + "# The Long Night\n\n" + body, ""},
      {"a top heading after sections without text", "## One\n\n## Two\n\n# The Long Night\n\n" + body + scenes,
       "The Long Night"},
  };
  for (const auto& c : cases) EXPECT_EQ(Manuscript::readMarkdown(c.text, "night").shownTitle, c.title) << c.name;
}

// No time is measured here; a slow method shows as a test that does not finish. Searching the rest
// of the line anew from each of 2,000,000 brackets would take about 2,000,000,000,000 steps.
TEST(Markdown, HostileLinesStayLinear) {
  std::string brackets(2'000'000, '[');
  EXPECT_EQ(Manuscript::markdown(brackets), brackets);
  std::string opens;
  // Here each "[a]" is complete and followed by "(", but no ")" ever comes, so the search for the
  // end of a link's target fails 300,000 times and the text must keep its full length.
  for (int i = 0; i < 300000; ++i) opens += "[a](";
  EXPECT_EQ(Manuscript::markdown(opens).size(), opens.size());
}

// Builds a document from (text, font size, bold) triples, one paragraph each. A size of 0 stands
// for a paragraph without any font information.
AttributedText paragraphs(std::initializer_list<std::tuple<std::string, double, bool>> paras) {
  AttributedBuilder b;
  bool first = true;
  for (const auto& [text, size, bold] : paras) {
    // Breaks go between paragraphs, not after the last one, so the expected texts end without an
    // extra empty line.
    if (!first) b.paragraphBreak();
    first = false;
    if (size > 0) {
      b.append(text, RunStyle{size, bold, std::nullopt, std::nullopt});
    } else {
      // Text without a run style is a different input from text in a small font: it lets a test
      // cover documents that carry no fonts.
      b.appendUnstyled(text);
    }
  }
  return b.finish();
}

// A paragraph becomes a heading by being clearly larger than the median size, or by being bold at
// body size. Bold text must also be short and not end in a full stop, as "Introduction." shows.
TEST(Headings, FromFontSizeAndWeight) {
  std::string body = "Body text of the chapter, long enough to read as a paragraph.";
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{"One", 12, false}, {body, 12, false}})), "One\n" + body);
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{"Introduction", 12, true}, {body, 12, false}, {body, 12, false}})),
            "# Introduction\n" + body + "\n" + body);
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{"Introduction.", 12, true}, {body, 12, false}})),
            "Introduction.\n" + body);
  // The two sides of the limit for bold text at body size: 59 characters make a heading, 60 do
  // not.
  std::string sixty(60, 'B'), fiftyNine(59, 'B');
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{sixty, 12, true}, {body, 12, false}})), sixty + "\n" + body);
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{fiftyNine, 12, true}, {body, 12, false}})),
            "# " + fiftyNine + "\n" + body);
  // Larger text has a wider limit: 119 characters still make a heading, 120 do not. The two body
  // paragraphs matter: sizes 12, 12, 18 have the median 12, while with one body paragraph the
  // upper middle of 12 and 18 would be 18 and the first line would not stand out.
  std::string l119(119, 'x'), l120(120, 'x');
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{l119, 18, false}, {body, 12, false}, {body, 12, false}})),
            "# " + l119 + "\n" + body + "\n" + body);
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{l120, 18, false}, {body, 12, false}, {body, 12, false}})),
            l120 + "\n" + body + "\n" + body);
  // 119 user-perceived characters of Arabic with marks: many more bytes, still a heading
  std::string arabic;
  // Each letter with its vowel mark is two code points and four bytes, so the line is 238 code
  // points and 476 bytes long. Counting either of those against the limit of 120 would lose the
  // heading.
  for (int i = 0; i < 119; ++i) arabic += "بَ";
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{arabic, 18, false}, {body, 12, false}, {body, 12, false}})),
            "# " + arabic + "\n" + body + "\n" + body);
}

TEST(Headings, ParagraphsTrimmedAndEmptyOnesKept) {
  EXPECT_EQ(Manuscript::markHeadings(AttributedText{}), "");
  // no font at all: size 0, median 0, nothing is a heading
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{"  Title  ", 0, false}, {"", 0, false}, {"text\t", 0, false}})),
            "Title\n\ntext");
  AttributedText crlf;
  // CR LF, a lone CR and the paragraph separator U+2029 each count as one break, and the final
  // newline adds no empty paragraph. The literal is split before "d" because a hex escape takes in
  // every hex digit that follows, so "\xA9d" would be read as one number.
  crlf.text = "a\r\nb\rc\xE2\x80\xA9" "d\n";
  EXPECT_EQ(Manuscript::markHeadings(crlf), "a\nb\nc\nd");
  // the median is the upper middle for an even count: sizes 10, 12 → 12, so 14 is no heading
  EXPECT_EQ(Manuscript::markHeadings(paragraphs({{"small", 10, false}, {"big", 14, false}, {"mid", 12, false},
                                                  {"mid", 12, false}})),
            "small\nbig\nmid\nmid");
}

// A document's title block: the title larger than every chapter heading, then short lines
// up to the first chapter, with the author "by …", known, or alone.
TEST(TitleBlock, NamesTheBookInsteadOfAChapter) {
  const std::string body = "The road was long, and the night was cold and very dark.";
  // What is left of the text once the title block is taken out: the two chapters alone. Cases that
  // find a title expect exactly this when the document has chapters.
  const std::string rest = "# Chapter One\n" + body + "\n" + body + "\n# Chapter Two\n" + body;
  using Paras = std::vector<std::tuple<std::string, double, bool>>;
  // The head of a book, then two chapters set smaller than its title.
  auto book = [&](Paras paras) {
    // The chapter headings are 16 against a title of 24 and a body of 12: large enough to be
    // headings, small enough for the title to be larger than both. A first line of 16, as in the
    // "Prelude" case, is then just another chapter.
    for (const auto& p : Paras{{"Chapter One", 16, true},
                               {body, 12, false},
                               {body, 12, false},
                               {"Chapter Two", 16, true},
                               {body, 12, false}})
      paras.push_back(p);
    // Built by hand because paragraphs() takes an initializer list, which cannot be made from a
    // vector put together at run time.
    AttributedBuilder b;
    for (size_t i = 0; i < paras.size(); ++i) {
      if (i) b.paragraphBreak();
      b.append(std::get<0>(paras[i]),
               RunStyle{std::get<1>(paras[i]), std::get<2>(paras[i]), std::nullopt, std::nullopt});
    }
    return b.finish();
  };
  using Head = Paras;
  // A title, a line under it and the text, with no chapter headings.
  auto unchaptered = [&](const std::string& under) {
    // With no chapter headings to compare the title with, the line under it has to decide: "by
    // Mira Haddad" proves a title block, "by the waters of the lake" does not.
    return paragraphs({{"The Long Road", 24, true}, {under, 12, false}, {body, 12, false}, {body, 12, false}, {body, 12, false}});
  };
  struct Case {
    const char* name;
    AttributedText text;
    // Compared without regard to case: "mira haddad" picks the line "Mira Haddad", and the author
    // is returned as the document spells it. A known author that matches no line does not by
    // itself rule out a line that reads as a name.
    std::string knownAuthor;
    // No title means that no title block was recognised. A title without an author is a valid
    // result, and the lines under it, such as "A Novel" or "1859", still leave the text.
    std::optional<std::string> title, author;
    std::string marked;
  } cases[] = {
      {"title and author", book(Head{{"The Long Road", 24, true}, {"Mira Haddad", 12, false}}), "", "The Long Road",
       "Mira Haddad", rest},
      {"a subtitle, then by …",
       book(Head{{"The Long Road", 24, true}, {"A Novel", 12, false}, {"by Mira Haddad", 12, false}}), "",
       "The Long Road", "Mira Haddad", rest},
      {"the known author among the lines",
       book(Head{{"The Long Road", 24, true}, {"Mira Haddad", 12, false}, {"2024", 12, false}}), "mira haddad",
       "The Long Road", "Mira Haddad", rest},
      {"the one line under the title, whatever the properties say",
       book(Head{{"The Long Road", 24, true}, {"Mira Haddad", 12, false}}), "Administrator", "The Long Road",
       "Mira Haddad", rest},
      {"lines that are not the known author",
       book(Head{{"The Long Road", 24, true}, {"A Novel", 12, false}, {"Second Edition", 12, false}}), "Ann Writer",
       "The Long Road", std::nullopt, rest},
      {"Arabic", book(Head{{"الطريق الطويل", 24, true}, {"تأليف: ليلى حداد", 12, false}}), "", "الطريق الطويل",
       "ليلى حداد", rest},
      {"a subtitle alone is no author", book(Head{{"The Long Road", 24, true}, {"A Novel", 12, false}}), "",
       "The Long Road", std::nullopt, rest},
      {"a year alone is no author", book(Head{{"The Long Road", 24, true}, {"1859", 12, false}}), "", "The Long Road",
       std::nullopt, rest},
      {"a name before a subtitle",
       book(Head{{"The Long Road", 24, true}, {"Mira Haddad", 12, false}, {"Second Edition", 12, false}}), "",
       "The Long Road", "Mira Haddad", rest},
      {"a subtitle before a name",
       book(Head{{"The Long Road", 24, true}, {"A Tale of Two Ports", 12, false}, {"Ursula K. Le Guin", 12, false}}),
       "", "The Long Road", "Ursula K. Le Guin", rest},
      {"an Arabic subtitle is no author", book(Head{{"الطريق الطويل", 24, true}, {"رواية", 12, false}}), "",
       "الطريق الطويل", std::nullopt, rest},
      {"a title that starts with a part's word",
       book(Head{{"Introduction to Algorithms", 24, true}, {"Mira Haddad", 12, false}}), "",
       "Introduction to Algorithms", "Mira Haddad", rest},
      {"a title that starts with Book", book(Head{{"Book of Days", 24, true}, {"1859", 12, false}}), "", "Book of Days",
       std::nullopt, rest},
      {"a numbered part over its chapters: no title", book(Head{{"Book II", 24, true}, {"Mira Haddad", 12, false}}), "",
       std::nullopt, std::nullopt, "# Book II\nMira Haddad\n" + rest},
      {"the title no larger than the chapters: a chapter",
       book(Head{{"Prelude", 16, true}, {"Mira Haddad", 12, false}}), "", std::nullopt, std::nullopt,
       "# Prelude\nMira Haddad\n" + rest},
      {"a part over its chapters: no title", book(Head{{"Part One", 24, true}, {"The Early Years", 12, false}}), "",
       std::nullopt, std::nullopt, "# Part One\nThe Early Years\n" + rest},
      {"a sentence under the title: narration", book(Head{{"The Long Road", 24, true}, {body, 12, false}}), "",
       std::nullopt, std::nullopt, "# The Long Road\n" + body + "\n" + rest},
      {"no chapters: the title and a by … line", unchaptered("by Mira Haddad"), "", "The Long Road", "Mira Haddad",
       body + "\n" + body + "\n" + body},
      {"no chapters: an epigraph is no author", unchaptered("by the waters of the lake"), "", std::nullopt, std::nullopt,
       "# The Long Road\nby the waters of the lake\n" + body + "\n" + body + "\n" + body},
  };
  for (const auto& c : cases) {
    Manuscript::TitledText got = Manuscript::markHeadingsAndTitle(c.text, c.knownAuthor);
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.author, c.author) << c.name;
    EXPECT_EQ(got.text, c.marked) << c.name;
    // Without a title nothing may be taken out of the text, so the result has to be the same as
    // that of plain heading marking; otherwise opening lines would be lost.
    if (!c.title) {
      EXPECT_EQ(got.text, Manuscript::markHeadings(c.text)) << c.name;
    }
  }
}

// The rules that name a book, against the table of cases the page's own rules are checked
// against too (book_title.js), so that both sides name a book alike.
TEST(BookTitle, SharedCasesHoldHere) {
  std::ifstream f(std::string(OV_LIBRARY_FIXTURES) + "/title_cases.json");
  // A fixture that cannot be opened reads as an empty string, which is not JSON, so the test fails
  // at this point instead of running through no cases.
  const std::optional<Json> cases = parseJson(std::string(std::istreambuf_iterator<char>(f), {}));
  ASSERT_TRUE(cases && cases->is_object());
  // The rows are arrays with the input first and the expected answer last. at() throws when a
  // table's name is not in the file, so renaming one there fails the test instead of skipping its
  // cases.
  for (const Json& c : cases->at("chapterHeading"))
    EXPECT_EQ(Manuscript::chapterHeading(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  for (const Json& c : cases->at("readsAsName"))
    EXPECT_EQ(Manuscript::readsAsName(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  for (const Json& c : cases->at("byName"))
    EXPECT_EQ(Manuscript::byName(c[0].get<std::string>()), c[1].get<std::string>()) << c.dump();
  for (const Json& c : cases->at("dateLine"))
    EXPECT_EQ(Manuscript::dateLine(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  for (const Json& c : cases->at("nameLine"))
    EXPECT_EQ(Manuscript::nameLine(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  // Rows are the case's name, the Markdown, the file's stem and the expected title. The same stem
  // goes to both steps: readMarkdown weighs the headings with it, and bookTitle then chooses
  // between it and the shown title.
  for (const Json& c : cases->at("markdownTitle")) {
    const std::string stem = c[2].get<std::string>();
    EXPECT_EQ(Manuscript::bookTitle("", stem, Manuscript::readMarkdown(c[1].get<std::string>(), stem).shownTitle),
              c[3].get<std::string>())
        << c[0].get<std::string>();
  }
  for (const Json& c : cases->at("readsAsTitle"))
    EXPECT_EQ(Manuscript::readsAsTitle(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  for (const Json& c : cases->at("fileNamesABook"))
    EXPECT_EQ(Manuscript::fileNamesABook(c[0].get<std::string>()), c[1].get<bool>()) << c.dump();
  // These rows have two inputs, so the expected answer is the third element.
  for (const Json& c : cases->at("notATitle"))
    EXPECT_EQ(Manuscript::notATitle(c[0].get<std::string>(), c[1].get<std::string>()), c[2].get<bool>()) << c.dump();
  for (const Json& c : cases->at("bookTitle"))
    EXPECT_EQ(Manuscript::bookTitle(c[1].get<std::string>(), c[2].get<std::string>(), c[3].get<std::string>()),
              c[4].get<std::string>())
        << c[0].get<std::string>();
  // A loop over an empty table passes without checking anything; this makes sure that the main
  // table has cases.
  EXPECT_GT(cases->at("bookTitle").size(), 0u);
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own empty
// folder and files of the same name in different tests do not meet.
class ReadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>("readtest", OV_BINARY_DIR);
  // Writes the bytes under the test's folder and returns the full path. Tests rely on two things
  // here: a name may contain a folder, as "Story.rtfd/TXT.rtf" does, and writing the same name
  // again replaces the earlier content.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_->path() / name;
    writeBytes(p, bytes);
    return p;
  }
};

TEST_F(ReadTest, KindByExtension) {
  Json md = Manuscript::read(file("Notes.MarkDown", "# A\n**b**"));  // titled by its one heading
  // Compares the whole object, so a key added to the result or left out of it fails here as well
  // as a wrong value.
  EXPECT_EQ(md, Json::parse(R"({"title":"A","author":"","chapters":[{"title":"","text":"# A\nb"}]})"));
  Json txt = Manuscript::read(file("Moby Dick.TXT", "# not marked\n**kept**"));
  // The extension is matched without regard to case, and a plain text takes its title from the
  // file name, with "#" and "**" left in the text.
  EXPECT_EQ(txt["title"], "Moby Dick");
  EXPECT_EQ(txt["chapters"][0]["text"], "# not marked\n**kept**");
  // no extension: the document reader, which recognises the content
  Json rtf = Manuscript::read(file("notes", R"({\rtf1\ansi{\info{\title Doc}}\b Head\b0\par body text.\par})"));
  // The title comes from the RTF's own info block, not from the file name "notes", which shows
  // that the content was recognised.
  EXPECT_EQ(rtf["title"], "Doc");
  EXPECT_EQ(rtf["chapters"][0]["text"], "# Head\nbody text.");
  Json plain = Manuscript::read(file("readme", "just text\n"));
  EXPECT_EQ(plain["title"], "readme");
  EXPECT_EQ(plain["chapters"][0]["text"], "just text\n");
  // A PDF ends in an AudioErr and a path that does not exist in a std::system_error, so callers
  // can tell the two apart by type.
  EXPECT_THROW(Manuscript::read(file("Book.PDF", "%PDF-1.4")), AudioErr);
  EXPECT_THROW(Manuscript::read(dir_->path() / "missing.txt"), std::system_error);
}

// A file without an extension reads as the same file named ".txt" does: every line as it
// stands, line breaks and all, its "#" and "\\" lines unescaped.
TEST_F(ReadTest, AFileWithoutAnExtensionReadsAsPlainText) {
  const std::string text =
      "# A comment, not a heading\n\\begin{document}\nThe first line of the notes\nwraps onto a second.\n\n"
      "  An indented line\n\\\\server\\share holds the copy.\n<p>Tags stay as written.</p>\n";
  for (const char* bare : {"README", "Makefile"}) {
    SCOPED_TRACE(bare);
    Json read = Manuscript::read(file(bare, text));
    EXPECT_EQ(read["title"], bare);
    // Two checks on purpose: the first ties the bare name to the ".txt" reading, the second ties
    // both to the bytes written, so a change made alike to both readings is still caught.
    EXPECT_EQ(read["chapters"], Manuscript::read(file("NOTES.txt", text))["chapters"]);
    EXPECT_EQ(read["chapters"][0]["text"], text);
  }
}

TEST_F(ReadTest, RtfdFolderReadsItsText) {
  file("Story.rtfd/TXT.rtf", R"({\rtf1\ansi{\fonttbl\f0 Helvetica;}\f0\fs24 Once upon a time.\par})");
  // The path given is the folder itself: the reader has to find TXT.rtf inside it and take the
  // title from the folder's name.
  Json r = Manuscript::read(dir_->path() / "Story.rtfd");
  EXPECT_EQ(r["title"], "Story");
  EXPECT_EQ(r["chapters"][0]["text"], "Once upon a time.");
}

// FIFOs and devices under every kind of name: refused at once, never read.
TEST_F(ReadTest, FifosAndDevicesAreRefusedAtOnce) {
  std::vector<fs::path> paths = {"/dev/zero", "/dev/null"};
  for (const char* name : {"pipe.txt", "pipe.md", "pipe.docx", "pipe.webarchive", "pipe.pdf", "pipe"}) {
    paths.push_back(dir_->path() / name);
    // Nothing ever opens these pipes for writing, so a plain blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
  }
  // The links carry ordinary names but lead to a device without end, so the check has to look at
  // what a link points to, not at the link.
  for (const char* name : {"zero.txt", "zero.markdown", "zero.rtf", "zero"}) {
    paths.push_back(dir_->path() / name);
    fs::create_symlink("/dev/zero", paths.back());
  }
  // Here the path passed in is a real folder and the pipe is the text file inside it, so checking
  // the outer path alone would not be enough.
  fs::create_directories(dir_->path() / "Pipe.rtfd");
  ASSERT_EQ(::mkfifo((dir_->path() / "Pipe.rtfd" / "TXT.rtf").c_str(), 0600), 0);
  paths.push_back(dir_->path() / "Pipe.rtfd");
  for (const fs::path& p : paths) {
    // Run in a child with a time limit and a memory margin of 512 MiB, because a failure here
    // would be a read that blocks or grows without end and would take the whole test program with
    // it.
    auto end = testing::runInChild(
        [&] {
          // A std::system_error is the one outcome that counts as refused. A read that returns
          // normally exits with 1, so even an empty result from /dev/null is a failure.
          try {
            Manuscript::read(p);
          } catch (const std::system_error&) {
            return 0;
          }
          return 1;
        },
        30, 512u << 20);
    EXPECT_TRUE(end.passed()) << p << (end.exited ? " was not refused" : " did not answer");
  }
}

// Past the size a kind can sensibly have, a file is refused before anything is read (the
// files here are sparse: they take no disk).
TEST_F(ReadTest, OversizedFilesAreRefusedUnread) {
  struct Case {
    const char* name;
    // Sizes of 3 GiB and more shift an off_t, as in off_t{3} << 30, because 3 << 30 is
    // 3,221,225,472 and does not fit in an int.
    off_t size;
  };
  // A PDF, an EPUB or a photo is refused at once too, not read whole before it is found
  // unreadable (a 3 GiB one took 3 GB and most of a minute).
  for (const Case& c : {Case{"huge.txt", off_t{64 << 20} + 1}, Case{"huge.md", off_t{1} << 40},
                        Case{"huge.docx", off_t{256 << 20} + 1}, Case{"huge", off_t{40} << 30},
                        Case{"huge.pdf", off_t{3} << 30}, Case{"huge.epub", off_t{256 << 20} + 1},
                        Case{"huge.jpg", off_t{3} << 30}}) {
    fs::path p = file(c.name, "");
    // Lengthens the empty file to the wanted size without writing data, which is what keeps it
    // sparse.
    ASSERT_EQ(::truncate(p.c_str(), c.size), 0);
    try {
      Manuscript::read(p);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::system_error& e) {
      // The code matters as much as the type: a file that could not be opened would also give a
      // std::system_error, but not EFBIG.
      EXPECT_EQ(e.code().value(), EFBIG) << c.name;
    }
  }
  // At the limit a text is still read.
  fs::path atLimit = file("long.txt", "");
  ASSERT_EQ(::truncate(atLimit.c_str(), off_t{64 << 20}), 0);
  // Opening with in as well as out keeps the file's length; out alone would cut it to nothing. The
  // first 65,536 bytes become letters and the rest of the 64 MiB stays zero.
  std::ofstream(atLimit, std::ios::binary | std::ios::in | std::ios::out) << std::string(64 << 10, 'a');
  // A DocumentError about the content, not EFBIG, shows that a file of exactly 64 MiB passed the
  // size check and was read.
  EXPECT_THROW(Manuscript::read(atLimit), DocumentError);  // zero bytes after the text: binary
}

// What no voice can speak is refused at the import with its reason: a run without white
// space longer than a voice takes in one line (the 50 MB text that is one word kept the window
// busy for 13 minutes). Runs broken by any kind of space are words the cutting can handle.
TEST_F(ReadTest, TextNoVoiceCanSpeakIsRefusedWithItsReason) {
  // U+00A0 and U+3000 in UTF-8, two and three bytes long: spaces that a test for ASCII white space
  // would miss.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // the reason, or nullptr: read
  };
  // The bound is 20,000 bytes, not characters: the Arabic case has 10,001 + 1 + 9,998 = 20,000
  // characters but 20,001 bytes, and is refused. The last case would be one run of 45,005 bytes if
  // its two spaces did not count. The 50 MiB word stays under the 64 MiB file limit, so it is
  // refused for its word and not for its size.
  const std::vector<Case> cases = {
      {"one word of 50 MB", std::string(50u << 20, 'a'), "wordTooLong"},
      {"a word one byte past the bound", "Hello " + std::string(20001, 'b') + " end", "wordTooLong"},
      {"Arabic letters past the bound", std::string(10001, 'x') + "\xD8\xA8" + std::string(9998, 'y'), "wordTooLong"},
      {"a word at the bound", "Hello " + std::string(20000, 'b') + "\nend", nullptr},
      {"long words between spaces of other kinds",
       std::string(15000, 'c') + nbsp + std::string(15000, 'd') + ideographic + std::string(15000, 'e'), nullptr},
  };
  for (const Case& c : cases) {
    try {
      Json m = Manuscript::read(file("book.txt", c.text));
      EXPECT_EQ(c.refused, nullptr) << c.name << " was read";
    } catch (const std::exception& e) {
      // Has to stop the test here, since the next line compares the reason with this pointer and a
      // null one is no string.
      ASSERT_NE(c.refused, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(failureReason(e), c.refused) << c.name;
    }
  }
}

// A file with no text in it (empty, or white space and blank lines only, in any form) is
// refused as one that holds no text, not read as a book without lines; a single word is read.
TEST_F(ReadTest, AFileThatHoldsNoTextIsRefusedAsSuch) {
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  };
  // No-break and ideographic spaces, a lone byte-order mark and "&nbsp;" count as blank too. The
  // last case guards the other side: one word among blank lines is enough to be read.
  const std::vector<Case> cases = {
      {"empty.txt", "", false},
      {"blank.txt", " \n\t\r\n\f  \n\n\xC2\xA0\xE3\x80\x80\n", false},
      {"bom.txt", "\xEF\xBB\xBF", false},
      {"wide.txt", utf16(u" \n\n ", false, true), false},
      {"empty.md", "", false},
      {"blank.markdown", "\n   \n", false},
      {"NOTES", "", false},
      {"empty.rtf", R"({\rtf1\ansi\par\par})", false},
      {"empty.html", "", false},
      {"blank.html", "<html><body> <p>&nbsp;</p>\n<p> </p> </body></html>", false},
      {"word.txt", "\n  Word  \n", true},
  };
  for (const Case& c : cases) {
    try {
      Json m = Manuscript::read(file(c.name, c.bytes));
      EXPECT_TRUE(c.read) << c.name << " was read: " << m.dump();
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.read) << c.name << ": " << e.what();
      // Checked apart from the exception itself, so a file refused on another ground, such as an
      // unreadable format, does not pass as one without text.
      EXPECT_EQ(failureReason(e), "noText") << c.name << ": " << e.what();
    }
  }
}

// A program renamed to .txt or .md is refused; texts in every encoding the reader knows are not.
TEST_F(ReadTest, BinaryContentUnderATextNameIsRefused) {
  std::string program(64 << 10, '\0');
  // Takes the first 64 KiB of the running test program itself, a real binary that is at hand
  // wherever Linux provides /proc.
  std::ifstream("/proc/self/exe", std::ios::binary).read(program.data(), static_cast<std::streamsize>(program.size()));
  // Makes sure the read worked. Had it failed, the buffer would still be zeros, which are refused
  // as binary too, and the checks below would pass without having seen a program.
  ASSERT_EQ(program.substr(1, 3), "ELF");
  for (const char* name : {"tool.txt", "tool.text", "tool.md", "tool.markdown"})
    EXPECT_THROW(Manuscript::read(file(name, program)), DocumentError) << name;

  struct Case {
    const char* name;
    std::string bytes, text;
  };
  // Texts that a crude test for binary would refuse. "Hi\nthere" in UTF-16 is 16 bytes, 8 of them
  // zero, and the Windows-1256 word has no ASCII byte at all. Tabs, form feeds and CR LF must come
  // through unchanged.
  const std::vector<Case> texts = {
      {"utf8.txt", "caf\xC3\xA9\tl\xC3\xA0\fend\r\n", "caf\xC3\xA9\tl\xC3\xA0\fend\r\n"},
      {"arabic.txt", "\xDF\xCA\xC7\xC8", "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8"},  // Windows-1256
      {"utf16.txt", utf16(u"Hi\nthere", true, false), "Hi\nthere"},
      {"utf16bom.md", utf16(u"# Hi", false, true), "# Hi"},
  };
  for (const Case& c : texts) EXPECT_EQ(Manuscript::read(file(c.name, c.bytes))["chapters"][0]["text"], c.text) << c.name;
}

}  // namespace
}  // namespace ov
