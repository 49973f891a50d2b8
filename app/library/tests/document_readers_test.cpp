/*
 * Feeds documents to Manuscript::read and to the readers of single formats, and checks the title,
 * author, text or error that comes back. Many inputs are built here by small lambdas that write
 * minimal Word, OpenDocument, RTF, HTML or Markdown bytes, save them in a TempDir and read them by
 * path, because the file's name takes part in the result. The lower-level tests hand bytes
 * straight to a reader and turn its body into text with markHeadings. In such text a line that
 * starts with "# " is a heading. Refusals are checked either by the DocumentError type or by the
 * word failureReason gives for the exception.
 */
#include <gtest/gtest.h>

#include "document_readers.h"
#include "manuscript.h"
#include "platform/files.h"
#include "read_failure.h"
#include "test_files.h"
#include "title_block.h"
#include "zip_reader.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;

// The build must define OV_LIBRARY_FIXTURES as the folder of the stored documents; OV_BINARY_DIR,
// used below, is where the temporary folders are made.
const fs::path kFixtures = OV_LIBRARY_FIXTURES;

// Every fixture holds the same document: a heading by size, body text, a heading by weight
// and a bold sentence that is no heading.
TEST(DocumentFixtures, ChaptersHeadingsTitleAndAuthor) {
  // One text serves the five Arabic files, since they hold nothing beyond the shared document. The
  // English files each add something their format can express, such as a table, a list or a link,
  // so each has its own expected text.
  const std::string arabicText =
      "# الفصل الأول\nكانت ليلة مظلمة، وكان البحر هادئاً.\n# استراحة\nجملة عريضة تنتهي بنقطة.";
  // The text is compared whole, so a lost tab, a doubled blank or an extra line fails the case.
  // The second heading, "Intermission", is the one known by its weight, and "A bold sentence."
  // must stay without a "# ".
  struct Case {
    const char* file;
    std::string title, author, text;
  } cases[] = {
      {"english.docx", "The Lamp", "Ann Writer",
       "# Chapter One\nIt was a dark night.\tTab\nBroken line.\n# Intermission\nA bold sentence.\nDeleted and "
       "kept.\n\nIn a table."},
      {"english.odt", "The Lamp", "Ann Writer",
       "# Chapter One\nIt was a dark night.  Two\ttab\nBroken line.\n# Intermission\nA bold sentence.\nA list item."},
      {"english.rtf", "The Lamp", "Ann Writer",
       "# Chapter One\nIt was a dark night.\tTab\nBroken line.\n# Intermission\nA bold sentence.\ncafé — done "
       "link.\nLast."},
      {"english.html", "The Lamp", "Ann Writer",
       "# Chapter One\nIt was a dark night.\nBroken line.\n# Intermission\nA bold sentence.\nIn a div with italics & "
       "entities.\nOne item\nTwo\npre  kept\nspaces"},
      {"english.webarchive", "The Lamp", "Ann Writer",
       "# Chapter One\nIt was a dark night.\nBroken line.\n# Intermission\nA bold sentence.\nIn a div with italics & "
       "entities.\nOne item\nTwo\npre  kept\nspaces"},
      {"arabic.docx", "المصباح", "كاتبة", arabicText},
      {"arabic.odt", "المصباح", "كاتبة", arabicText},
      {"arabic.rtf", "المصباح", "كاتبة", arabicText},
      {"arabic.html", "المصباح", "كاتبة", arabicText},
      {"arabic.webarchive", "المصباح", "كاتبة", arabicText},
  };
  for (const auto& c : cases) {
    Json r = Manuscript::read(kFixtures / c.file);
    EXPECT_EQ(r["title"], c.title) << c.file;
    EXPECT_EQ(r["author"], c.author) << c.file;
    // An ASSERT, because the lines below index the first chapter. The headings do not split these
    // documents into several entries: both stay as "# " lines inside the text of one chapter,
    // whose own title is empty.
    ASSERT_EQ(r["chapters"].size(), 1u) << c.file;
    EXPECT_EQ(r["chapters"][0]["title"], "") << c.file;
    EXPECT_EQ(r["chapters"][0]["text"], c.text) << c.file;
    EXPECT_FALSE(r.contains("scan"));
    EXPECT_FALSE(r.contains("leftOut")) << "a document read whole is not called partial: " << c.file;
  }
}

TEST(DocumentFixtures, MissingMetadataFallsBackToTheFileName) {
  TempDir dir("docmeta", OV_BINARY_DIR);
  // The title element is there but holds only blanks, which must count as no title. The book then
  // takes the file's name without its extension, and the author stays empty.
  writeBytes(dir.path() / "Untitled Story.html", "<html><head><title>  </title></head><body><p>x</p></body></html>");
  Json r = Manuscript::read(dir.path() / "Untitled Story.html");
  EXPECT_EQ(r["title"], "Untitled Story");
  EXPECT_EQ(r["author"], "");
  // The smallest Word file used here: one member and no docProps/core.xml, so there are no
  // properties to ask. The namespace is the bare string "w", so the reader cannot be insisting on
  // Word's real namespace name.
  std::string docx = testing::zipBytes(
      {{"word/document.xml",
        R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Only text</w:t></w:r></w:p></w:body></w:document>)"}});
  writeBytes(dir.path() / "Plain.docx", docx);
  r = Manuscript::read(dir.path() / "Plain.docx");
  EXPECT_EQ(r["title"], "Plain");
  EXPECT_EQ(r["author"], "");
  EXPECT_EQ(r["chapters"][0]["text"], "Only text");
}

// A page whose title names only its language ("Arabic, Standard", "English (United States)",
// "العربية الفصحى") is titled by its first top heading, in either language.
TEST(DocumentFixtures, APageTitledByItsLanguageIsTitledByItsHeading) {
  TempDir dir("doclang", OV_BINARY_DIR);
  // The labels differ in shape on purpose: a comma, brackets, a dash, and Arabic script. In each
  // case the language label must lose to the h1, whether the page itself is in Arabic or in
  // English.
  const struct {
    const char* pageTitle;
    const char* heading;
  } cases[] = {
      {"Arabic, Standard", "الإعلان العالمي لحقوق الإنسان"},
      {"العربية الفصحى", "الإعلان العالمي لحقوق الإنسان"},
      {"Arabic (Egypt)", "الإعلان العالمي لحقوق الإنسان"},
      {"English (United States)", "Universal Declaration of Human Rights"},
      {"English - United Kingdom", "Universal Declaration of Human Rights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pageTitle);
    // The same file is overwritten on each turn. Its name, "udhr", is not the expected title, so
    // falling back to the file's name would fail the case as surely as keeping the label.
    writeBytes(dir.path() / "udhr.html", std::string("<html><head><meta charset=\"utf-8\"><title>") + c.pageTitle +
                                             "</title></head><body><h1>" + c.heading +
                                             "</h1><h2>Preamble</h2><p>Whereas recognition.</p><h2>Article 1</h2>"
                                             "<p>All human beings are born free.</p></body></html>");
    Json r = Manuscript::read(dir.path() / "udhr.html");
    EXPECT_EQ(r["title"], c.heading);
    // The heading that gives the title also stays in the text. This differs from a title block,
    // which is taken out of the narration in ATitleBlockNamesTheBookInEveryForm.
    EXPECT_NE(r["chapters"][0]["text"].get<std::string>().find(c.heading), std::string::npos);
  }
}

// A Word document whose Title, set larger than every heading, names only its language: its
// first heading titles the book, and the label is a line under it, not lost.
TEST(DocumentFixtures, AWordTitleNamingALanguageIsALineUnderTheHeading) {
  TempDir dir("doclabel", OV_BINARY_DIR);
  // Word gives sizes in half-points, so the 56, 32 and 24 used below are 28, 16 and 12 points: the
  // label is larger than the headings, and the headings are larger than the body.
  auto para = [](const std::string& t, int halfPoints, bool bold) {
    return "<w:p><w:r><w:rPr>" + std::string(bold ? "<w:b/>" : "") + "<w:sz w:val=\"" + std::to_string(halfPoints) +
           "\"/></w:rPr><w:t>" + t + "</w:t></w:r></w:p>";
  };
  // Each label is placed twice, as the first and largest paragraph and as dc:title in the
  // properties. Neither place may make it the book's title.
  for (const std::string label : {"English (United States)", "Arabic, Standard", "العربية الفصحى"}) {
    SCOPED_TRACE(label);
    writeBytes(dir.path() / "udhr.docx",
               testing::zipBytes(
                   {{"word/document.xml",
                     "<w:document xmlns:w=\"w\"><w:body>" + para(label, 56, true) +
                         para("Universal Declaration of Human Rights", 32, true) +
                         para("Whereas recognition of the inherent dignity.", 24, false) + para("Preamble", 32, true) +
                         para("All human beings are born free.", 24, false) + para("Article 1", 32, true) +
                         para("Everyone has the right to life.", 24, false) + "</w:body></w:document>"},
                    {"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"cp\" xmlns:dc=\"dc\"><dc:title>" + label +
                                              "</dc:title></cp:coreProperties>"}}));
    Json r = Manuscript::read(dir.path() / "udhr.docx");
    EXPECT_EQ(r["title"], "Universal Declaration of Human Rights");
    // The order changes on the way: the label comes first in the file but second in the text,
    // under the heading that titles the book. It also loses its rank as a heading and has no "# "
    // in front.
    EXPECT_EQ(r["chapters"][0]["text"], "# Universal Declaration of Human Rights\n" + label +
                                            "\nWhereas recognition of the inherent dignity.\n# Preamble\nAll human "
                                            "beings are born free.\n# Article 1\nEveryone has the right to life.");
  }
}

// A title block (the title centred, bold and larger than the chapter headings, or as large as
// they are where only it is centred, as pandoc writes Rich Text; then the author) names the book
// in every form with headings by font size, before the document's properties (left here from
// another draft), and is neither a chapter nor narration. Centred chapter headings as large as
// the first are chapters all.
TEST(DocumentFixtures, ATitleBlockNamesTheBookInEveryForm) {
  TempDir dir("titleblock", OV_BINARY_DIR);
  // What is left once a title block has been taken out. Where no block is recognised, the check at
  // the end puts "# The Long Road" and the author's line in front of this same text.
  const std::string chapters =
      "# Chapter One\nThe road was long, and the night was cold.\nShe walked on until morning.\n# Chapter Two\nMorning "
      "came.";
  // RTF sizes are half-points too: 48 makes the title 24 points against chapter headings of 16,
  // and 32 makes them equal. The chapterAlign argument is \qc for centred headings, \ql for
  // left-aligned ones, or empty to leave the default after \pard.
  auto rtf = [](int titleSize, const char* chapterAlign) {
    const std::string chapter = std::string("\\pard") + chapterAlign + "\\b\\fs32 ";
    // The info group carries "Draft 3" and "Administrator", the leftover properties. They must
    // lose to a title block, but they are what the book is called where there is none.
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\info{\\title Draft 3}{\\author Administrator}}\n"
           "{\\pard\\qc\\b\\fs" +
           std::to_string(titleSize) + " The Long Road\\par}\n{\\pard\\qc\\b0\\fs24 Mira Haddad\\par}\n" + chapter +
           "Chapter One\\par\n\\pard\\b0\\fs24 The road was long, and the night was cold.\\par\n"
           "She walked on until morning.\\par\n" +
           chapter + "Chapter Two\\par\n\\pard\\b0\\fs24 Morning came.\\par}";
  };
  // No docProps/core.xml is written, so without a title block this form has no author to offer,
  // and its title has to come from the first heading.
  auto docx = [](int titleSize, bool chaptersCentred) {
    auto para = [](const std::string& t, int halfPoints, bool bold, bool centred) {
      return "<w:p><w:pPr>" + std::string(centred ? "<w:jc w:val=\"center\"/>" : "") + "</w:pPr><w:r><w:rPr>" +
             (bold ? "<w:b/>" : "") + "<w:sz w:val=\"" + std::to_string(halfPoints) + "\"/></w:rPr><w:t>" + t +
             "</w:t></w:r></w:p>";
    };
    return testing::zipBytes(
        {{"word/document.xml",
          "<w:document xmlns:w=\"w\"><w:body>" + para("The Long Road", titleSize, true, true) +
              para("Mira Haddad", 24, false, true) + para("Chapter One", 32, true, chaptersCentred) +
              para("The road was long, and the night was cold.", 24, false, false) +
              para("She walked on until morning.", 24, false, false) + para("Chapter Two", 32, true, chaptersCentred) +
              para("Morning came.", 24, false, false) + "</w:body></w:document>"}});
  };
  // OpenDocument puts the look in named styles: T for the title, A for the author, H for chapter
  // headings and B for body text. Only T's size and H's alignment vary, given as strings with
  // their units, such as "24pt" and "center".
  auto odt = [](const char* titleSize, const char* chapterAlign) {
    auto style = [](const char* name, const char* align, const char* size, bool bold) {
      return std::string("<style:style style:name=\"") + name +
             "\" style:family=\"paragraph\"><style:paragraph-properties fo:text-align=\"" + align +
             "\"/><style:text-properties fo:font-size=\"" + size + "\"" + (bold ? " fo:font-weight=\"bold\"" : "") +
             "/></style:style>";
    };
    auto p = [](const char* name, const char* t) {
      return std::string("<text:p text:style-name=\"") + name + "\">" + t + "</text:p>";
    };
    return testing::zipBytes(
        {{"content.xml",
          "<office:document-content xmlns:office=\"o\" xmlns:style=\"s\" xmlns:fo=\"f\" xmlns:text=\"t\">"
          "<office:automatic-styles>" +
              style("T", "center", titleSize, true) + style("A", "center", "12pt", false) +
              style("H", chapterAlign, "16pt", true) + style("B", "start", "12pt", false) +
              "</office:automatic-styles><office:body><office:text>" + p("T", "The Long Road") + p("A", "Mira Haddad") +
              p("H", "Chapter One") + p("B", "The road was long, and the night was cold.") +
              p("B", "She walked on until morning.") + p("H", "Chapter Two") + p("B", "Morning came.") +
              "</office:text></office:body></office:document-content>"}});
  };
  // The flag says whether the first two lines form a title block. A larger title is enough, and so
  // is an equal one that alone is centred. Where the chapter headings are centred and just as
  // large, nothing sets the title apart, so the flag is false.
  struct Case {
    const char* file;
    std::string bytes;
    bool block;
  } cases[] = {
      {"larger.odt", odt("24pt", "start"), true},
      {"centred.odt", odt("16pt", "start"), true},
      {"all-centred.odt", odt("16pt", "center"), false},
      {"larger.rtf", rtf(48, ""), true},
      {"centred.rtf", rtf(32, "\\ql"), true},
      {"all-centred.rtf", rtf(32, "\\qc"), false},
      {"larger.docx", docx(48, false), true},
      {"centred.docx", docx(32, false), true},
      {"all-centred.docx", docx(32, true), false},
      {"larger.html",
       "<html><head><title>Draft 3</title></head><body><h1 style='text-align:center'>The Long Road</h1>"
       "<p style='text-align:center'>by Mira Haddad</p><h2>Chapter One</h2><p>The road was long, and the night was "
       "cold.</p>"
       "<p>She walked on until morning.</p><h2>Chapter Two</h2><p>Morning came.</p></body></html>",
       true},
  };
  for (const auto& c : cases) {
    writeBytes(dir.path() / c.file, c.bytes);
    Json r = Manuscript::read(dir.path() / c.file);
    // Only the RTF cases without a block expect the leftover properties, because the Word and
    // OpenDocument files here have none. The HTML page also carries "Draft 3", but its block
    // outranks it.
    const std::string ext = fs::path(c.file).extension().string();
    // Without a block, a document without properties is titled by its first heading.
    EXPECT_EQ(r["title"], ext == ".rtf" && !c.block ? "Draft 3" : "The Long Road") << c.file;
    // The block gives the author in all four forms, and the HTML page writes "by Mira Haddad", so
    // the "by" must be dropped. Without a block, RTF falls back to its info group and the others
    // to an empty author.
    EXPECT_EQ(r["author"], c.block ? "Mira Haddad" : ext == ".rtf" ? "Administrator" : "") << c.file;
    // With a block, the title and author lines must be gone from the narration. Without one, the
    // title is a heading like the others and the author's name is plain text below it.
    EXPECT_EQ(r["chapters"][0]["text"], c.block ? chapters : "# The Long Road\nMira Haddad\n" + chapters) << c.file;
  }
}

// Where a document's properties name no book (none, the file's name, a language, "Untitled",
// "Microsoft Word - …"), its title is the first top heading it shows (its only heading too, with
// the text under it), unless that is a chapter's, prose, dialogue or a date, or text comes before
// it; a title in the properties that names a book is kept. In every form and both languages;
// Markdown's heading levels rank its headings as a document's outline levels do.
TEST(DocumentFixtures, TheTitleIsTheFirstHeadingWherePropertiesNameNoBook) {
  TempDir dir("firstheading", OV_BINARY_DIR);
  // A full sentence with a comma and a full stop, so that it reads as prose and is not taken for a
  // heading or a title.
  const std::string body = "The night came early, and the harbour lights went on one by one.";
  const std::string arBody = "\xD8\xAC\xD8\xA7\xD8\xA1 \xD8\xA7\xD9\x84\xD9\x84\xD9\x8A\xD9\x84.";  // جاء الليل.
  const std::string night = "The Long Night";
  const std::string arNight =
      "\xD8\xA7\xD9\x84\xD9\x84\xD9\x8A\xD9\x84 \xD8\xA7\xD9\x84\xD8\xB7\xD9\x88\xD9\x8A\xD9\x84";  // الليل الطويل
  const std::string arChapter =
      "\xD8\xA7\xD9\x84\xD9\x81\xD8\xB5\xD9\x84 \xD8\xA7\xD9\x84\xD8\xA3\xD9\x88\xD9\x84";  // الفصل الأول
  const std::string arabicLanguage = "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9";  // العربية
  // Headings of one level, each but the book's own (a first one that is no chapter's) with a
  // paragraph under it.
  auto docx = [&](const std::vector<std::string>& headings, const std::string& text, const std::string& title,
                  bool titled = true) {
    std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
    for (const std::string& h : headings) {
      xml += "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>" + h + "</w:t></w:r></w:p>";
      // The first heading is left bare so that it stands as the book's own title, unless it is a
      // chapter's or titled is false. The address comparison finds the first element by position,
      // so a later heading with the same words still gets its paragraph; it needs h to be a
      // reference. For "The Long Night", "Chapter 1", "Chapter 2", only the last two get text.
      if (!titled || &h != &headings.front() || Manuscript::chapterHeading(h))
        xml += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    }
    std::vector<std::pair<std::string, std::string>> members{{"word/document.xml", xml + "</w:body></w:document>"}};
    // An empty title leaves the whole properties member out, which is the "without properties"
    // case, and not a member with an empty dc:title.
    if (!title.empty())
      members.push_back({"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title>" + title +
                                                  "</dc:title></cp:coreProperties>"});
    return testing::zipBytes(members);
  };
  auto odt = [&](const std::vector<std::string>& headings, const std::string& text, const std::string& title) {
    std::string xml = "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body><office:text>";
    for (const std::string& h : headings) {
      xml += "<text:h text:outline-level=\"1\">" + h + "</text:h>";
      // The same rule as in the Word builder, but without its switch: here a first heading that is
      // no chapter's never gets text of its own.
      if (&h != &headings.front() || Manuscript::chapterHeading(h)) xml += "<text:p>" + text + "</text:p>";
    }
    std::vector<std::pair<std::string, std::string>> members{
        {"content.xml", xml + "</office:text></office:body></office:document-content>"}};
    // OpenDocument keeps its title in meta.xml, apart from the content, and that member too is
    // left out when there is no title to write.
    if (!title.empty())
      members.push_back({"meta.xml", "<office:document-meta xmlns:office=\"o\" xmlns:dc=\"d\"><office:meta><dc:title>" +
                                         title + "</dc:title></office:meta></office:document-meta>"});
    return testing::zipBytes(members);
  };
  // The title set larger than the chapter headings, with nothing under it.
  auto rtf = [&](const std::string& first, const std::string& title) {
    // The first line is 24 points and the chapter headings are 16, so here size alone ranks them;
    // the other builders state the levels. The info group is written only when a title is given.
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}" +
           (title.empty() ? std::string() : "{\\info{\\title " + title + "}}") + "\n{\\pard\\b\\fs48 " + first +
           "\\par}\n{\\pard\\b\\fs32 Chapter 1\\par}\n{\\pard\\b0\\fs24 " + body +
           "\\par}\n{\\pard\\b\\fs32 Chapter 2\\par}\n{\\pard\\b0\\fs24 " + body + "\\par}}";
  };
  auto html = [&](const std::string& title, const std::string& h1, const std::vector<std::string>& h2s,
                  const std::string& text) {
    // The h1 has no paragraph of its own, and each h2 after it does, so the page opens with a
    // heading that directly covers its sections.
    std::string out = "<html><head><title>" + title + "</title></head><body><h1>" + h1 + "</h1>";
    for (const std::string& h : h2s) out += "<h2>" + h + "</h2><p>" + text + "</p>";
    return out + "</body></html>";
  };
  const std::string udhr = "Universal Declaration of Human Rights";
  // الإعلان العالمي لحقوق الإنسان، الديباجة، المادة 1
  const std::string arUdhr =
      "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xB9\xD9\x84\xD8\xA7\xD9\x86 "
      "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85\xD9\x8A "
      "\xD9\x84\xD8\xAD\xD9\x82\xD9\x88\xD9\x82 \xD8\xA7\xD9\x84\xD8\xA5\xD9\x86\xD8\xB3\xD8\xA7\xD9\x86";
  const std::string arPreamble = "\xD8\xA7\xD9\x84\xD8\xAF\xD9\x8A\xD8\xA8\xD8\xA7\xD8\xAC\xD8\xA9";
  const std::string arArticle = "\xD8\xA7\xD9\x84\xD9\x85\xD8\xA7\xD8\xAF\xD8\xA9 1";
  // The usual shape of a book in these cases: its own name first, then two chapter headings. The
  // Word and OpenDocument builders put text under the chapters only.
  const std::vector<std::string> chapters{night, "Chapter 1", "Chapter 2"};
  const std::string licence = "The Free Software Licence";
  // «من هناك؟»
  const std::string arDialogue = "\xC2\xAB\xD9\x85\xD9\x86 \xD9\x87\xD9\x86\xD8\xA7\xD9\x83\xD8\x9F\xC2\xBB";
  // A paragraph of prose, then a heading with its text.
  const std::string proseFirst = testing::zipBytes(
      {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" + body +
                                 "</w:t></w:r></w:p><w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>" + night +
                                 "</w:t></w:r></w:p><w:p><w:r><w:t>" + body +
                                 "</w:t></w:r></w:p></w:body></w:document>"}});
  // A Markdown book: its title, text of the title's own, then headings a level below it.
  auto md = [&](const std::string& title, const std::string& text, const std::vector<std::string>& sections) {
    // The title holds a paragraph of its own before the sections, unlike the first heading in the
    // other builders. It still ranks above them, because the sections are one level lower.
    std::string out = "# " + title + "\n\n" + text + "\n";
    for (const std::string& s : sections) out += "\n## " + s + "\n\n" + text + "\n";
    return out;
  };
  // The file names are chosen so that the source of a title can be seen: "the-long-night" can only
  // be the file's name, while "The Long Night" can only be the heading. The first field is there
  // just to tell the cases apart in a failure message, since many share a file name.
  struct Case {
    const char* name;
    std::string file, bytes, title;
  } cases[] = {
      {"Markdown, its title over text of its own and sections", "the-long-night.md",
       md(night, body, {"Morning", "Evening"}), night},
      {"Arabic Markdown, its title over text of its own and sections", "layl.md",
       md(arNight, arBody, {arChapter, arPreamble}), arNight},
      {"Markdown whose front matter names no title", "the-long-night.md",
       "---\nauthor: Mira Haddad\n---\n\n" + md(night, body, {"Morning", "Evening"}), night},
      {"Markdown whose pandoc title block names no title", "the-long-night.md",
       "%\n% Mira Haddad\n\n" + md(night, body, {"Morning", "Evening"}), night},
      {"Markdown opening with a byte-order mark", "the-long-night.md",
       "\xEF\xBB\xBF" + md(night, body, {"Morning", "Evening"}), night},
      {"Markdown whose top heading is a chapter's, over sections", "story.md", md("Chapter 1", body, {"Morning"}),
       "story"},
      {"Markdown whose top heading comes after text", "notes.md", body + "\n\n" + md(night, body, {"Morning"}),
       "notes"},
      {"Markdown whose top heading comes after a lower one's text", "notes.md",
       "## Notes\n\n" + body + "\n\n" + md(night, body, {"Morning"}), "notes"},
      {"Markdown whose headings are of one level, the first over text", "the-long-night.md",
       "# Morning\n\n" + body + "\n\n# Evening\n\n" + body + "\n", "the-long-night"},
      {"Markdown whose front matter is a rule of its text", "the-long-night.md",
       "---\n" + body + "\n---\n\n" + md(night, body, {"Morning"}), "the-long-night"},
      {"Word without properties", "the-long-night.docx", docx(chapters, body, ""), night},
      {"Word titled by its file's name", "the-long-night.docx", docx(chapters, body, "the-long-night"), night},
      {"Word titled Microsoft Word - …", "night.docx", docx(chapters, body, "Microsoft Word - night.docx"), night},
      {"Word titled Document1", "night.docx", docx(chapters, body, "Document1"), night},
      {"Word with a title of its own", "the-long-night.docx", docx(chapters, body, "Harbour Lights"), "Harbour Lights"},
      {"Word of chapters only", "the-long-night.docx", docx({"Chapter 1", "Chapter 2"}, body, ""), "the-long-night"},
      {"Word whose first heading holds text: a chapter's", "the-long-night.docx",
       docx({"Morning", "Evening"}, body, "", false), "the-long-night"},
      {"Arabic Word", "layl.docx", docx({arNight, arChapter, "Chapter 2"}, arBody, ""), arNight},
      {"Arabic Word of chapters only", "layl.docx", docx({arChapter, "Chapter 2"}, arBody, arabicLanguage), "layl"},
      {"ODT titled Untitled 1", "the-long-night.odt", odt(chapters, body, "Untitled 1"), night},
      {"ODT without properties", "the-long-night.odt", odt(chapters, body, ""), night},
      {"ODT with a title of its own", "night.odt", odt(chapters, body, "Harbour Lights"), "Harbour Lights"},
      {"Arabic ODT titled by its language", "layl.odt", odt({arNight, arChapter, "Chapter 2"}, arBody, arabicLanguage),
       arNight},
      {"RTF without properties", "the-long-night.rtf", rtf(night, ""), night},
      {"RTF titled by its file's name", "the-long-night.rtf", rtf(night, "the-long-night"), night},
      {"RTF with a title of its own", "night.rtf", rtf(night, "Draft 3"), "Draft 3"},
      {"HTML titled by a language", "udhr.html", html("English", udhr, {"Preamble", "Article 1"}, body), udhr},
      {"HTML titled by its file's name", "udhr.html", html("udhr", udhr, {"Preamble", "Article 1"}, body), udhr},
      {"HTML with a real title", "udhr.html", html("The Declaration", udhr, {"Preamble", "Article 1"}, body),
       "The Declaration"},
      {"HTML titled by a language, its first heading a chapter's", "story.html",
       html("English", "Chapter 1", {"Part", "Next"}, body), "story"},
      {"Arabic HTML titled by its language", "udhr-ar.html",
       html(arabicLanguage, arUdhr, {arPreamble, arArticle}, arBody), arUdhr},
      {"Word whose one heading holds the text", "free-software.docx", docx({licence}, body, "", false), licence},
      {"Word whose title holds text over a preamble and articles", "udhr.docx",
       docx({udhr, "Preamble", "Article 1"}, body, "", false), udhr},
      {"Arabic Word whose title holds text over a preamble and articles", "udhr-ar.docx",
       docx({arUdhr, arPreamble, arArticle}, arBody, "", false), arUdhr},
      {"Word whose one heading heads its one chapter, its file named as a book", "Two Shores.docx",
       docx({"Morning"}, body, "", false), "Two Shores"},
      {"Word whose heading comes after prose", "harbour.docx", proseFirst, "harbour"},
      {"Word whose one heading is a sentence", "notes.docx", docx({"It was late when the bell rang."}, body, "", false),
       "notes"},
      {"Word whose first heading is a preamble", "gpl.docx", docx({"Preamble", "Article 1"}, body, "", false), "gpl"},
      {"HTML whose top heading is a date", "diary.html", html("English", "July 13, 2020", {"Morning", "Evening"}, body),
       "diary"},
      {"Arabic HTML whose top heading is a line of dialogue", "layl.html",
       html(arabicLanguage, arDialogue, {arChapter, arPreamble}, arBody), "layl"},
  };
  // Cases with the same file name overwrite one another in the folder, so each must be written and
  // read before the next. EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) {
    writeBytes(dir.path() / c.file, c.bytes);
    Json r = Manuscript::read(dir.path() / c.file);
    EXPECT_EQ(r["title"], c.title) << c.name;
  }
}

TEST(DocxReader, AlternativeContentIsReadOnce) {
  // The choice appears at two depths, around a whole paragraph and around a run inside one. In
  // both places the Choice branch is read and the Fallback is dropped. The inner run joins the
  // paragraph it stands in, which gives "AB" on one line, and reading both branches would give
  // "ABC".
  std::string xml = R"(<w:document xmlns:w="w" xmlns:mc="mc"><w:body>
      <mc:AlternateContent><mc:Choice Requires="x"><w:p><w:r><w:t>Choice</w:t></w:r></w:p></mc:Choice>
      <mc:Fallback><w:p><w:r><w:t>Fallback</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent>
      <w:p><w:r><w:t>A</w:t></w:r><mc:AlternateContent><mc:Choice><w:r><w:t>B</w:t></w:r></mc:Choice>
      <mc:Fallback><w:r><w:t>C</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p></w:body></w:document>)";
  EXPECT_EQ(Manuscript::markHeadings(readDocx(testing::zipBytes({{"word/document.xml", xml}})).body), "Choice\nAB");
}

// Word paragraphs numbered through numbering.xml show their numbers as a reader sees them.
TEST(DocxReader, NumberedParagraphsShowTheirNumbers) {
  // Lists 1 and 4 share the first abstract definition, and list 4 overrides its start with 4. That
  // definition counts in upper-case Roman, and its second level, "%1.%2", shows the number of the
  // level above before its own. List 2 is a bullet list, and list 3 counts in letters within
  // brackets.
  const std::string numbering = R"x(<w:numbering xmlns:w="w">
      <w:abstractNum w:abstractNumId="1">
        <w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="upperRoman"/><w:lvlText w:val="%1."/></w:lvl>
        <w:lvl w:ilvl="1"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1.%2"/></w:lvl></w:abstractNum>
      <w:abstractNum w:abstractNumId="2">
        <w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/></w:lvl></w:abstractNum>
      <w:abstractNum w:abstractNumId="3">
        <w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="lowerLetter"/><w:lvlText w:val="(%1)"/></w:lvl></w:abstractNum>
      <w:num w:numId="1"><w:abstractNumId w:val="1"/></w:num>
      <w:num w:numId="2"><w:abstractNumId w:val="2"/></w:num>
      <w:num w:numId="3"><w:abstractNumId w:val="3"/></w:num>
      <w:num w:numId="4"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="4"/></w:lvlOverride></w:num>
    </w:numbering>)x";
  // The numbering can also come from a style. "MoreSteps" names no list itself and gets list 3
  // only through the style it is based on, so the reader has to follow basedOn.
  const std::string styles = R"(<w:styles xmlns:w="w">
      <w:style w:type="paragraph" w:styleId="Steps"><w:pPr><w:numPr><w:numId w:val="3"/></w:numPr></w:pPr></w:style>
      <w:style w:type="paragraph" w:styleId="MoreSteps"><w:basedOn w:val="Steps"/></w:style></w:styles>)";
  // The style is optional. An empty numPr with a style tests numbering by style alone, and both
  // together test that the paragraph's own setting wins.
  auto item = [](const std::string& numPr, const std::string& text, const std::string& style = "") {
    std::string pPr = style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>";
    return "<w:p><w:pPr>" + pPr + numPr + "</w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  auto num = [](int id, int level) {
    return "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(id) +
           "\"/></w:numPr>";
  };
  // Followed in order, the top level counts I, II, III, and the inner level counts 1 and 2 under
  // II, then starts again at 1 under III. The two styled paragraphs continue one list as (a) and
  // (b). List 0 takes a paragraph out of the list its style gives it, and list 99 is defined
  // nowhere.
  std::string body = item(num(1, 0), "Cuba") + item(num(1, 0), "Puerto Rico") + item(num(1, 1), "inner") +
                     item(num(1, 1), "inner two") + item(num(1, 0), "Philippines") + item(num(1, 1), "again") +
                     item(num(2, 0), "bullet") + item("", "first step", "Steps") + item("", "second", "MoreSteps") +
                     item(num(0, 0), "out of the list", "Steps") + item(num(4, 0), "restarted") +
                     item(num(99, 0), "unknown list");
  std::string docx =
      testing::zipBytes({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"},
                         {"word/numbering.xml", numbering},
                         {"word/styles.xml", styles}});
  // The inner items read "II.1" and "III.1", so the upper number keeps its Roman form. A start of
  // 4 shows as "IV.". The bullet, the paragraph with list 0 and the one with the unknown list show
  // their text with nothing before it.
  EXPECT_EQ(Manuscript::markHeadings(readDocx(docx).body),
            "I. Cuba\nII. Puerto Rico\nII.1 inner\nII.2 inner two\nIII. Philippines\nIII.1 again\nbullet\n"
            "(a) first step\n(b) second\nout of the list\nIV. restarted\nunknown list");
}

TEST(HtmlReader, OrderedListItemsShowTheirNumbers) {
  // Three items reversed start at 3 and count down. The value 7 on the second replaces 2, and the
  // third goes on from there to 6. In the nested cases the outer list resumes at 2 after the inner
  // one, whether that inner list is numbered or not.
  struct Case {
    const char *name, *html, *text;
  } cases[] = {
      {"roman from a start", "<ol start='2' type='I'><li>Spain</li><li>Cuba</li></ol>", "II. Spain\nIII. Cuba"},
      {"nested letters", "<ol><li>one<ol type='a'><li>inner</li></ol></li><li>two</li></ol>",
       "1. one\na. inner\n2. two"},
      {"value and reversed", "<ol reversed><li>c</li><li value='7'>b</li><li>a</li></ol>", "3. c\n7. b\n6. a"},
      {"unordered lists show no numbers", "<ol><li>x<ul><li>dot</li></ul></li><li>y</li></ol>", "1. x\ndot\n2. y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Manuscript::markHeadings(readHtml(c.html).body), c.text) << c.name;
}

// The same pandoc book as Word, OpenDocument and EPUB: every number and blank the reader sees stays.
TEST(DocumentFixtures, ListsKeepTheirNumbersInEveryForm) {
  const fs::path dir = kFixtures / "lists";
  for (const char* name : {"lists.docx", "lists.odt", "lists.epub"}) {
    Json r = Manuscript::read(dir / name);
    std::string text;
    // The chapters are joined before searching, since the three forms need not divide the book
    // alike. Looking for fragments, and not the whole text, leaves room for such differences while
    // still requiring the numbers.
    for (const auto& ch : r["chapters"]) text += ch["text"].get<std::string>() + "\n";
    for (const char* expected : {"I. Spain gives up Cuba.", "II. Spain cedes Puerto Rico.", "1. one", "a. inner",
                                 "b. inner two", "3. three", "Fill in ____ here."}) {
      // The whole text goes into the message, because a missing number is hard to trace from the
      // fragment alone.
      EXPECT_NE(text.find(expected), std::string::npos) << name << " lacks " << expected << " in:\n" << text;
    }
  }
}

TEST(RtfReader, CodePagesUnicodeAndDestinations) {
  struct Case {
    const char* name;
    std::string rtf, text;
  } cases[] = {
      {"font character set decides", R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 A;}{\f1\fcharset178 B;}}\f1 \'df\'ca\'c7\'c8\par})", "كتاب"},
      {"document code page", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2\par})", "Привет"},
      {"unicode with skip count", R"({\rtf1\uc2 a\u1603\'3f\'3fb\uc0\u1604 c\par})", "aكbلc"},
      {"surrogate pair", R"({\rtf1 \u-10179?\u-8704?\par})", "\xF0\x9F\x98\x80"},
      {"escaped braces", R"({\rtf1 \{x\}\\\par})", "{x}\\"},
      {"ignorable and binary", "{\\rtf1 a{\\*\\unknown junk}b{\\pict\\bin4 }}}}c}d\\par}", "abd"},
      {"unclosed groups end the text", R"({\rtf1 {\b open)", "# open"},
  };
  // In the binary case, \bin4 makes the next four closing braces data. The "c" after them still
  // belongs to the picture and is dropped, and the brace after it closes the picture, which leaves
  // "abd". The last case ends inside two open groups, and its short bold line still comes out as a
  // heading.
  for (const auto& c : cases) {
    EXPECT_EQ(Manuscript::markHeadings(readRtf(c.rtf).body), c.text) << c.name;
  }
}

TEST(HtmlReader, EncodingsAndSizes) {
  // no declared charset: UTF-8 when the bytes are UTF-8, the Arabic code page otherwise
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>كتاب</p>").body), "كتاب");
  // These bytes are not valid UTF-8: 0xDF opens a two-byte sequence, but 0xCA cannot continue one.
  // The fallback then reads the four as the same word as in the line above.
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>\xDF\xCA\xC7\xC8</p>").body), "كتاب");
  // the container's charset wins
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>caf\xE9</p>", "ISO-8859-1").body), "café");
  // inline sizes count like the default style sheet's
  std::string html =
      "<p style='font-size:24px'>Big words</p><p>body text one.</p><p>body text two.</p>"
      "<p><span style='font-weight: 700'>Weighty</span></p><h6>Small heading</h6>";
  // The h6 is a heading by its tag, although browsers show it small, and the 24-pixel line is one
  // by its size. The bold "Weighty" stays a plain line in a page that has such headings.
  EXPECT_EQ(Manuscript::markHeadings(readHtml(html).body),
            "# Big words\nbody text one.\nbody text two.\nWeighty\n# Small heading");
}

// The heading level that divides the book makes its chapters; the lower ones are lines of their
// chapter, a part goes before its first chapter's title, and nothing in a box (a note, a figure,
// a table, a list) is a heading. A line of the document's own text that begins with "#" or "\"
// comes escaped, so that the page never reads it as a heading.
TEST(HtmlReader, ChaptersAtTheLevelThatDividesTheBook) {
  // The expected texts show the rules at work. "1.1. Needs" loses its heading mark below the
  // dividing level. One backslash is added before a line that starts with "#" or "\", so two
  // leading backslashes become three, while "$ ls" is left alone. The bytes E2 80 94 are the dash
  // that joins a part to its first chapter; "Part Two" has a foreword in between, so it stays a
  // heading of its own.
  struct Case {
    const char* name;
    std::string html, text;
  } cases[] = {
      {"h2 chapters with numbered h3 sections, notes, a figure and code",
       "<h1>The Book</h1><h2>1. Start</h2><p>Intro text here.</p><h3>1.1. Needs</h3><p>A computer.</p>"
       "<div class='note'><p><b>NOTE Where to find help</b></p><p>Ask the list.</p></div>"
       "<figure><img src='a.png'><figcaption><b>Figure 1.1. The screen</b></figcaption></figure>"
       "<pre># tar xf archive.tar.xz\n\\\\server\\share\n$ ls</pre><h2>6. Running</h2><p>More text.</p>"
       "<h3>6.1. Logs</h3><p>Read the logs.</p>",
       "# The Book\n# 1. Start\nIntro text here.\n1.1. Needs\nA computer.\nNOTE Where to find help\nAsk the list.\n"
       "Figure 1.1. The screen\n\\# tar xf archive.tar.xz\n\\\\\\server\\share\n$ ls\n# 6. Running\nMore text.\n"
       "6.1. Logs\nRead the logs."},
      {"parts that lead straight to their first chapter",
       "<h1>Part One</h1><h2>Chapter 1</h2><p>The boats came in.</p><h2>Chapter 2</h2><p>It rained.</p>"
       "<h1>Part Two</h1><p>A foreword to the part.</p><h2>Chapter 3</h2><p>They left.</p>"
       "<h1>Part Three</h1><h2>Chapter 4</h2><p>The inn.</p>",
       "# Part One \xE2\x80\x94 Chapter 1\nThe boats came in.\n# Chapter 2\nIt rained.\n# Part Two\nA foreword to the "
       "part.\n"
       "# Chapter 3\nThey left.\n# Part Three \xE2\x80\x94 Chapter 4\nThe inn."},
      {"a heading over most of the book (a manual's contents) divides nothing",
       "<h1>Abstract</h1><p>Short.</p><h1>Contents</h1><h2>1. One</h2><p>" + std::string(200, 'a') +
           "</p><h2>2. Two</h2><p>" + std::string(200, 'b') + "</p><h1>Index</h1><p>Short.</p>",
       "# Abstract\nShort.\n# Contents \xE2\x80\x94 1. One\n" + std::string(200, 'a') + "\n# 2. Two\n" +
           std::string(200, 'b') + "\n# Index\nShort."},
      {"a manual page: its sections divide it, however much of it OPTIONS holds",
       "<h1>NAME</h1><p>tool - does things</p><h1>SYNOPSIS</h1><h2>Usage</h2><p>tool -a</p><h1>DESCRIPTION</h1>"
       "<p>It does.</p><h1>OPTIONS</h1><h2>Mode</h2><p>" +
           std::string(600, 'a') + "</p><h2>Output</h2><p>" + std::string(600, 'b') +
           "</p><h1>SEE ALSO</h1><p>More.</p><h1>BUGS</h1><p>Report them.</p>",
       "# NAME\ntool - does things\n# SYNOPSIS\nUsage\ntool -a\n# DESCRIPTION\nIt does.\n# OPTIONS\nMode\n" +
           std::string(600, 'a') + "\nOutput\n" + std::string(600, 'b') + "\n# SEE ALSO\nMore.\n# BUGS\nReport them."},
      {"a title set large over chapters headed in bold",
       "<p style='font-size:20pt'>The Salt Road</p><p><b>The Harbour</b></p><p>The boats came in.</p>"
       "<p><b>The Storm</b></p><p>It rained.</p>",
       "# The Salt Road\n# The Harbour\nThe boats came in.\n# The Storm\nIt rained."},
      {"a document without headings of its own: short bold lines head its chapters",
       "<p><b>The Harbour</b></p><p>The boats came in.</p><p><b>The Storm</b></p><p>It rained.</p>"
       "<ul><li><b>Not a heading</b></li></ul>",
       "# The Harbour\nThe boats came in.\n# The Storm\nIt rained.\nNot a heading"},
  };
  // Two cases use long runs of letters as weight. The two runs of 200 under "Contents" are nearly
  // the whole book, so the h2 headings divide it. The two runs of 600 under "OPTIONS" weigh even
  // more, but there the h1 sections still divide the page and "Mode" and "Output" become plain
  // lines.
  for (const auto& c : cases) EXPECT_EQ(Manuscript::markHeadings(readHtml(c.html).body), c.text) << c.name;
}

// A heading that repeats the document's title (a manual page's) divides nothing.
TEST(HtmlReader, HeadingsRepeatingTheTitleDivideNothing) {
  // Both h1 headings equal the title given below, so the level that divides the page has to be
  // found among the others: the h2 headings become chapters and the h3 stays a line of its
  // chapter. Text before the first heading is kept too.
  const std::string page =
      "<p>Preface line of the tool.</p><h1>tool(1)</h1><p>Version 4.</p><h1>tool(1)</h1><h2>Name</h2>"
      "<p>tool - does things</p><h2>Options</h2><p>Many options.</p><h3>Common options</h3><p>Some.</p>";
  // The document's title goes in as the last argument. The repeated headings keep their "# "
  // marks; they are only left out when the dividing level is chosen.
  EXPECT_EQ(Manuscript::markHeadingsAndTitle(readHtml(page).body, "", "tool(1)").text,
            "Preface line of the tool.\n# tool(1)\nVersion 4.\n# tool(1)\n# Name\ntool - does things\n# Options\n"
            "Many options.\nCommon options\nSome.");
  // Inside a chapter, a section that happens to bear the document's title (a web page of that
  // section saved with the book) is a line of its chapter, not a chapter of its own.
  const std::string book =
      "<h1>1. Start</h1><p>Intro text.</p><h2>1.1. Needs</h2><p>A computer.</p><h1>2. Plan</h1><p>More.</p>"
      "<h2>2.2. Master plan</h2><p>The plan itself.</p>";
  // Here the title matches an h2, while the h1 headings already divide the book. A match on the
  // title must not raise that section, so "2.2. Master plan" stays unmarked just like "1.1.
  // Needs".
  EXPECT_EQ(Manuscript::markHeadingsAndTitle(readHtml(book).body, "", "2.2. Master plan").text,
            "# 1. Start\nIntro text.\n1.1. Needs\nA computer.\n# 2. Plan\nMore.\n2.2. Master plan\nThe plan itself.");
}

// Declarations of an internal DTD subset (XHTML in EPUB books) are markup, not text.
TEST(HtmlReader, InternalDtdSubsetsAreNoText) {
  const std::string body = "<html><body><p>The text itself.</p></body></html>";
  // The second entry hides the end of the subset in several places: a ">" and a "]>" inside quoted
  // values, and "]>" inside a comment and a processing instruction. Stopping at one of these would
  // leak the remaining declarations into the text. It also opens with a byte-order mark, an XML
  // declaration and a comment. The last two entries check a doctype without a subset and none at
  // all.
  const std::string subsets[] = {
      "<!DOCTYPE html [<!ENTITY a \"b\">]>",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- first -->\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\" [\n<!ENTITY a \"x > y\">\n<!ENTITY b 'a ]> b'>\n"
      "<!-- ]> -->\n<?pi ]> ?>\n<!ELEMENT p (#PCDATA)>\n<!ATTLIST p id ID #IMPLIED>\n] >\n",
      "<!DOCTYPE html>",
      "",
  };
  for (const std::string& s : subsets) {
    EXPECT_EQ(Manuscript::markHeadings(readHtml(s + body).body), "The text itself.") << s;
  }
}

TEST(BadInput, ClearErrorsAndNoCrash) {
  TempDir dir("badinput", OV_BINARY_DIR);
  std::string junk;
  // The bytes look random but are the same on each run. The constant is unsigned, so the product
  // wraps instead of overflowing, and the cast keeps the low eight bits after the shift: i = 0
  // gives 0x00 and i = 1 gives 0xBB.
  for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 2654435761u) >> 13);
  // Real fixtures are cut in half below. A ZIP archive has its directory at the end, so half of a
  // Word or OpenDocument file has lost the list of its members, whereas half of an RTF file can
  // still be read from its start.
  std::string docx = readBytes(kFixtures / "english.docx");
  std::string odt = readBytes(kFixtures / "english.odt");
  std::string web = readBytes(kFixtures / "english.webarchive");
  std::string rtf = readBytes(kFixtures / "english.rtf");
  // The same junk is tried under several extensions and under none, because the extension helps
  // choose the reader and each path has to refuse it. The two archives without a document are
  // sound ZIP files that merely lack the member a reader needs.
  struct Case {
    const char* file;
    std::string bytes;
  } failing[] = {
      {"truncated.docx", docx.substr(0, docx.size() / 2)},
      {"truncated.odt", odt.substr(0, odt.size() / 2)},
      {"truncated.webarchive", web.substr(0, web.size() / 2)},
      {"junk.docx", junk},
      {"junk.odt", junk},
      {"junk.rtf", junk},
      {"junk.webarchive", junk},
      {"junk", junk},
      {"junk.txt", junk},  // binary content under a text extension
      {"empty.docx", ""},
      {"empty.odt", ""},
      {"empty.rtf", ""},
      {"empty.webarchive", ""},
      {"empty.txt", ""},  // no text: see AFileThatHoldsNoTextIsRefusedAsSuch
      {"empty.md", ""},
      {"empty.html", ""},
      {"junk.html", junk},  // binary bytes read as a page hold no text
      {"zip-without-document.docx", testing::zipBytes({{"other.txt", "x"}})},
      {"zip-without-document", testing::zipBytes({{"other.txt", "x"}})},
      {"legacy.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + junk},
  };
  for (const auto& c : failing) {
    writeBytes(dir.path() / c.file, c.bytes);
    // The type matters here: another exception escaping from a decoder would fail the case, even
    // though the file was refused.
    EXPECT_THROW(Manuscript::read(dir.path() / c.file), DocumentError) << c.file;
  }
  // Texts decode; a cut RTF or HTML reads as far as it goes; a line of 8 MB is read whole (a
  // word that long is refused, see TextNoVoiceCanSpeakIsRefusedWithItsReason).
  std::string line;
  while (line.size() < (8u << 20)) line += "word ";
  // Drops the blank after the last word, so that the exact comparison at the end of the test
  // holds. The loop stops at 8388610 bytes, the first multiple of 5 past 8 MB, which leaves
  // 8388609.
  line.pop_back();
  // In "long-word.rtf" the backslash stands right before the line, so its first "word" is read as
  // a control word and the rest as text. The other long files put the same line through plain
  // text, Markdown, HTML and RTF.
  struct Readable {
    const char* file;
    std::string bytes;
  } readable[] = {
      {"truncated.rtf", rtf.substr(0, rtf.size() / 2)},
      {"long.txt", line},
      {"long.md", "# " + line},
      {"long.html", "<p>" + line + "</p>"},
      {"long.rtf", "{\\rtf1 " + line + "}"},
      {"long-word.rtf", "{\\rtf1 \\" + line + "}"},
  };
  for (const auto& c : readable) {
    writeBytes(dir.path() / c.file, c.bytes);
    Json r;
    ASSERT_NO_THROW(r = Manuscript::read(dir.path() / c.file)) << c.file;
    ASSERT_EQ(r["chapters"].size(), 1u) << c.file;
    // The result must also turn into JSON text, which is a separate step from reading it. The size
    // check above is an ASSERT, so one failing file ends the loop.
    EXPECT_NO_THROW((void)toJson(r)) << c.file;
  }
  // The file is still in the folder from the loop above and is read again, now to show that the
  // text comes back complete and keeps its heading mark.
  EXPECT_EQ(Manuscript::read(dir.path() / "long.md")["chapters"][0]["text"], "# " + line);
}

TEST(BadInput, NestingAndSharingBombs) {
  // The groups are never closed, so the reader has to stop on their number alone. A reader that
  // called itself once for each group could run out of stack here.
  std::string deep = "{\\rtf1 ";
  for (int i = 0; i < 100000; ++i) deep += '{';
  EXPECT_THROW(readRtf(deep), DocumentError);
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  // HTML of the same depth must not throw, although its elements are never closed. The result is
  // ignored: this only checks that the parser and the release of what it built survive 100000
  // levels.
  EXPECT_NO_THROW(readHtml(html + "x"));
  std::string xml = R"(<w:document xmlns:w="w"><w:body>)";
  for (int i = 0; i < 100000; ++i) xml += "<w:sdt>";
  xml += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
  // XML has to be well formed, so each level is closed again. Otherwise the case would test a
  // syntax error and not the depth. The text sits at the innermost level, and readDocx itself
  // still returns; how Manuscript::read treats text out of reach is tested under PartialReads.
  for (int i = 0; i < 100000; ++i) xml += "</w:sdt>";
  xml += "</w:body></w:document>";
  EXPECT_NO_THROW(readDocx(testing::zipBytes({{"word/document.xml", xml}})));
}

// Documents read only in part. Text nested deeper than the readers follow is named as left
// out, beside the text that was read; a document left with no text is refused for its reason,
// and a member that unpacks too large or is a link refuses the document for that, not as
// "unreadable".
std::string nestedIn(const std::string& open, const std::string& close, int levels, const std::string& inner) {
  // With "(" and ")" as the pair, 2 levels and "x" inside, the result is "((x))". The opening and
  // closing strings must match, or the XML forms would be refused for their syntax.
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// The four helpers below insert their text as it is, without escaping, so an ampersand or angle
// bracket in it would become markup. A body may be made of several paragraphs, nested or not.
std::string docxOf(const std::string& body) {
  return R"(<w:document xmlns:w="w"><w:body>)" + body + "</w:body></w:document>";
}
std::string docxPara(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// Counterpart for OpenDocument, to be stored under the name "content.xml"; the Word one goes under
// "word/document.xml".
std::string odtOf(const std::string& body) {
  return R"(<office:document-content xmlns:office="o" xmlns:text="t"><office:body><office:text>)" + body +
         "</office:text></office:body></office:document-content>";
}
std::string odtPara(const std::string& text) { return "<text:p>" + text + "</text:p>"; }

TEST(PartialReads, TextNestedTooDeepIsNamedOrRefused) {
  // The two sentences share no words that matter, so the exact comparison below shows both that
  // the reachable text came through and that nothing of the other did.
  const std::string kept = "Read in full.", hidden = "Nested out of reach.";
  struct Case {
    const char* file;
    std::string readInPart;  // kept text, then hidden text nested 300 levels deep
    std::string onlyDeep;    // nothing but the hidden text
  };
  // Each format nests with an element of its own that may hold paragraphs or itself: div, sdt and
  // section. The 300 levels lie beyond the depth the readers follow.
  const Case cases[] = {
      {"deep.html",
       "<html><head><title>Deep</title></head><body><p>" + kept + "</p>" + nestedIn("<div>", "</div>", 300, hidden) +
           "</body></html>",
       "<html><head><title>Deep</title></head><body>" + nestedIn("<div>", "</div>", 300, hidden) + "</body></html>"},
      {"deep.docx",
       testing::zipBytes(
           {{"word/document.xml", docxOf(docxPara(kept) + nestedIn("<w:sdt>", "</w:sdt>", 300, docxPara(hidden)))}}),
       testing::zipBytes({{"word/document.xml", docxOf(nestedIn("<w:sdt>", "</w:sdt>", 300, docxPara(hidden)))}})},
      {"deep.odt",
       testing::zipBytes({{"content.xml", odtOf(odtPara(kept) +
                                                nestedIn("<text:section>", "</text:section>", 300, odtPara(hidden)))}}),
       testing::zipBytes(
           {{"content.xml", odtOf(nestedIn("<text:section>", "</text:section>", 300, odtPara(hidden)))}})},
  };
  TempDir dir("partial", OV_BINARY_DIR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeBytes(dir.path() / c.file, c.readInPart);
    Json m = Manuscript::read(dir.path() / c.file);
    EXPECT_EQ(m["chapters"][0]["text"], kept);
    // The report is compared whole, so there must be exactly one entry, however many levels were
    // cut. Its part is empty and its reason names the depth.
    EXPECT_EQ(m["leftOut"], Json::parse(R"([{"part":"","reason":"tooDeep"}])"));

    // Overwrites the first version under the same name. With no reachable text, leaving a note is
    // not enough, and the read must throw.
    writeBytes(dir.path() / c.file, c.onlyDeep);
    try {
      Json title = Manuscript::read(dir.path() / c.file);
      // Reached only if the read did not throw. It records a failure and prints what was read,
      // which shows what slipped through.
      ADD_FAILURE() << "read as a success: " << title.dump();
    } catch (const std::exception& e) {
      // The reason is taken from the exception itself and not from its message, so the wording can
      // change without breaking the test.
      EXPECT_EQ(failureReason(e), "tooDeep");
    }
  }
}

TEST(PartialReads, MembersTooLargeLinksAndDeepGroupsRefuseTheDocumentForThatReason) {
  // One byte more than the default limit for an unpacked member, the smallest size that has to be
  // refused. The explicit length is needed because the string is made of zero bytes.
  const std::string zeros(ZipReader::kDefaultLimit + 1, '\0');
  struct Case {
    const char* file;
    std::string bytes;
    const char* reason;
  };
  // In "bomb-styles.odt" the content is fine and only the styles are too large, yet the document
  // as a whole is refused. In the link cases the second list given to zipBytes names the members
  // to store as links, and the bytes of such a member are the path it points to.
  const Case cases[] = {
      {"bomb.docx", testing::zipBytes({{"word/document.xml", zeros}}), "tooLarge"},
      {"bomb.odt", testing::zipBytes({{"content.xml", zeros}}), "tooLarge"},
      {"bomb-styles.odt", testing::zipBytes({{"content.xml", odtOf(odtPara("Text."))}, {"styles.xml", zeros}}),
       "tooLarge"},
      // No extension to choose the reader: a Word document refused is not tried as an ODT.
      {"bomb-docx.bin", testing::zipBytes({{"word/document.xml", zeros}}), "tooLarge"},
      {"link.docx", testing::zipBytes({{"word/document.xml", "/etc/passwd"}}, {"word/document.xml"}), "link"},
      {"link.odt", testing::zipBytes({{"content.xml", "/etc/passwd"}}, {"content.xml"}), "link"},
      // RTF groups are a stack the reader keeps, not a tree it can cut: too deep is refused whole.
      {"deep.rtf", "{\\rtf1 " + std::string(100000, '{') + "text", "tooDeep"},
  };
  TempDir dir("partial", OV_BINARY_DIR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeBytes(dir.path() / c.file, c.bytes);
    // Reading must fail with one particular reason, so a plain EXPECT_THROW would not do: a
    // refusal for another cause would pass it unnoticed.
    try {
      Manuscript::read(dir.path() / c.file);
      ADD_FAILURE() << "read as a success";
    } catch (const std::exception& e) {
      // The exception's message is added to the output, since a wrong reason alone does not show
      // which check stopped the read.
      EXPECT_EQ(failureReason(e), c.reason) << e.what();
    }
  }
}

TEST(BadInput, PlistObjectsReferencedManyTimesAreReadOnce) {
  DocumentReading r = readWebArchive(testing::sharedDataArchive());
  // The shared data is 1 shifted by 20, or 1048576, letters long. It must appear once, followed by
  // the closing line, however many references the archive holds to it. Neither line is taken for a
  // heading.
  EXPECT_EQ(Manuscript::markHeadings(r.body), std::string(1 << 20, 'x') + "\nThe end.");
}

TEST(BadInput, PlistsAskingForMoreThanTheirSizeCanHoldAreRefused) {
  // Checked twice, on the reader itself and then on the same bytes through a file, so that
  // Manuscript::read is known to pass the refusal on and not to try the archive as some other kind
  // of document.
  EXPECT_THROW(readWebArchive(testing::overlappingArchive()), DocumentError);
  TempDir dir("plist", OV_BINARY_DIR);
  writeBytes(dir.path() / "overlap.webarchive", testing::overlappingArchive());
  EXPECT_THROW(Manuscript::read(dir.path() / "overlap.webarchive"), DocumentError);
}

}  // namespace
}  // namespace ov
