#include <gtest/gtest.h>

#include "document_readers.h"
#include "manuscript.h"
#include "platform/files.h"
#include "test_files.h"

namespace ov {
namespace {

using testing::readBytes;
using testing::writeBytes;

const fs::path kFixtures = OV_LIBRARY_FIXTURES;

// Every fixture holds the same document: a heading by size, body text, a heading by weight
// and a bold sentence that is no heading.
TEST(DocumentFixtures, ChaptersHeadingsTitleAndAuthor) {
  const std::string arabicText =
      "# الفصل الأول\nكانت ليلة مظلمة، وكان البحر هادئاً.\n# استراحة\nجملة عريضة تنتهي بنقطة.";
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
    ASSERT_EQ(r["chapters"].size(), 1u) << c.file;
    EXPECT_EQ(r["chapters"][0]["title"], "") << c.file;
    EXPECT_EQ(r["chapters"][0]["text"], c.text) << c.file;
    EXPECT_FALSE(r.contains("scan"));
  }
}

TEST(DocumentFixtures, MissingMetadataFallsBackToTheFileName) {
  TempDir dir("docmeta", OV_BINARY_DIR);
  writeBytes(dir.path() / "Untitled Story.html", "<html><head><title>  </title></head><body><p>x</p></body></html>");
  Json r = Manuscript::read(dir.path() / "Untitled Story.html");
  EXPECT_EQ(r["title"], "Untitled Story");
  EXPECT_EQ(r["author"], "");
  std::string docx = testing::zipBytes(
      {{"word/document.xml",
        R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Only text</w:t></w:r></w:p></w:body></w:document>)"}});
  writeBytes(dir.path() / "Plain.docx", docx);
  r = Manuscript::read(dir.path() / "Plain.docx");
  EXPECT_EQ(r["title"], "Plain");
  EXPECT_EQ(r["author"], "");
  EXPECT_EQ(r["chapters"][0]["text"], "Only text");
}

TEST(DocxReader, AlternativeContentIsReadOnce) {
  std::string xml = R"(<w:document xmlns:w="w" xmlns:mc="mc"><w:body>
      <mc:AlternateContent><mc:Choice Requires="x"><w:p><w:r><w:t>Choice</w:t></w:r></w:p></mc:Choice>
      <mc:Fallback><w:p><w:r><w:t>Fallback</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent>
      <w:p><w:r><w:t>A</w:t></w:r><mc:AlternateContent><mc:Choice><w:r><w:t>B</w:t></w:r></mc:Choice>
      <mc:Fallback><w:r><w:t>C</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p></w:body></w:document>)";
  EXPECT_EQ(Manuscript::markHeadings(readDocx(testing::zipBytes({{"word/document.xml", xml}})).body), "Choice\nAB");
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
  for (const auto& c : cases) {
    EXPECT_EQ(Manuscript::markHeadings(readRtf(c.rtf).body), c.text) << c.name;
  }
}

TEST(HtmlReader, EncodingsAndSizes) {
  // no declared charset: UTF-8 when the bytes are UTF-8, the Arabic code page otherwise
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>كتاب</p>").body), "كتاب");
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>\xDF\xCA\xC7\xC8</p>").body), "كتاب");
  // the container's charset wins
  EXPECT_EQ(Manuscript::markHeadings(readHtml("<p>caf\xE9</p>", "ISO-8859-1").body), "café");
  // inline sizes count like the default style sheet's
  std::string html =
      "<p style='font-size:24px'>Big words</p><p>body text one.</p><p>body text two.</p>"
      "<p><span style='font-weight: 700'>Weighty</span></p><h6>Small heading</h6>";
  EXPECT_EQ(Manuscript::markHeadings(readHtml(html).body),
            "# Big words\nbody text one.\nbody text two.\n# Weighty\n# Small heading");
}

// Declarations of an internal DTD subset (XHTML in EPUB books) are markup, not text.
TEST(HtmlReader, InternalDtdSubsetsAreNoText) {
  const std::string body = "<html><body><p>The text itself.</p></body></html>";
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
  for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 2654435761u) >> 13);
  std::string docx = readBytes(kFixtures / "english.docx");
  std::string odt = readBytes(kFixtures / "english.odt");
  std::string web = readBytes(kFixtures / "english.webarchive");
  std::string rtf = readBytes(kFixtures / "english.rtf");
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
      {"zip-without-document.docx", testing::zipBytes({{"other.txt", "x"}})},
      {"zip-without-document", testing::zipBytes({{"other.txt", "x"}})},
      {"legacy.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + junk},
  };
  for (const auto& c : failing) {
    writeBytes(dir.path() / c.file, c.bytes);
    EXPECT_THROW(Manuscript::read(dir.path() / c.file), DocumentError) << c.file;
  }
  // Texts decode; a cut RTF or HTML reads as far as it goes; a line of 8 MB is read whole (a
  // word that long is refused, see TextNoVoiceCanSpeakIsRefusedWithItsReason).
  std::string line;
  while (line.size() < (8u << 20)) line += "word ";
  line.pop_back();
  struct Readable {
    const char* file;
    std::string bytes;
  } readable[] = {
      {"empty.txt", ""},
      {"empty.md", ""},
      {"empty.html", ""},
      {"junk.html", junk},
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
    EXPECT_NO_THROW((void)toJson(r)) << c.file;
  }
  EXPECT_EQ(Manuscript::read(dir.path() / "empty.html")["chapters"][0]["text"], "");
  EXPECT_EQ(Manuscript::read(dir.path() / "long.md")["chapters"][0]["text"], "# " + line);
}

TEST(BadInput, NestingAndSharingBombs) {
  std::string deep = "{\\rtf1 ";
  for (int i = 0; i < 100000; ++i) deep += '{';
  EXPECT_THROW(readRtf(deep), DocumentError);
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  EXPECT_NO_THROW(readHtml(html + "x"));
  std::string xml = R"(<w:document xmlns:w="w"><w:body>)";
  for (int i = 0; i < 100000; ++i) xml += "<w:sdt>";
  xml += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
  for (int i = 0; i < 100000; ++i) xml += "</w:sdt>";
  xml += "</w:body></w:document>";
  EXPECT_NO_THROW(readDocx(testing::zipBytes({{"word/document.xml", xml}})));
}

TEST(BadInput, PlistObjectsReferencedManyTimesAreReadOnce) {
  DocumentReading r = readWebArchive(testing::sharedDataArchive());
  EXPECT_EQ(Manuscript::markHeadings(r.body), std::string(1 << 20, 'x') + "\nThe end.");
}

TEST(BadInput, PlistsAskingForMoreThanTheirSizeCanHoldAreRefused) {
  EXPECT_THROW(readWebArchive(testing::overlappingArchive()), DocumentError);
  TempDir dir("plist", OV_BINARY_DIR);
  writeBytes(dir.path() / "overlap.webarchive", testing::overlappingArchive());
  EXPECT_THROW(Manuscript::read(dir.path() / "overlap.webarchive"), DocumentError);
}

}  // namespace
}  // namespace ov
