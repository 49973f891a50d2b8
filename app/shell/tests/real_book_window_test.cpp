// A real book in the real window: a Markdown manuscript and a Word document, each of three
// chapters of which one is Arabic, become books of three chapters with a language each, and
// every line is narrated by a voice of its chapter's language (the tiny English voice pack and
// the tiny Arabic phoneme pack installed as the two packs the fast worker starts with). A
// technical book as HTML, EPUB, Word and ODT gives its chapters in the book and its M4B.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>

#include "road_window.h"
#include "page_paths.h"

namespace ov::shell {
namespace {

namespace fs = std::filesystem;

const char* const kFrontMatter = "---\ntitle: Two Shores\nauthor: N. Sahil\n---\n\n";
const char* const kChapters =
    "# Morning\n\nThe boat left early, and the water was still and grey under a low sky that\n"
    "promised rain before noon.\n\nNobody waved.\n\n"
    "# المساء\n\nعاد القارب في المساء. كان البحر هادئا.\n\n"
    "# Night\n\nThe lights of the town came on one by one.\n";

// The Word document pandoc makes of a Markdown file, as an author's word processor would hold it.
::testing::AssertionResult wordFileOf(const fs::path& markdown, const fs::path& docx) {
  const std::string made =
      commandOutput("pandoc -f markdown -t docx -o '" + docx.string() + "' '" + markdown.string() + "' 2>&1 && echo made");
  if (made.find("made") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << made;
}

void installArabicPack(const fs::path& engines) {
  const fs::path pack = engines / "voice-fast-ar";
  fs::create_directories(pack);
  for (const auto& entry : fs::directory_iterator(fs::path(OV_FAST_PACKS) / "voice-ar-exact"))
    fs::create_symlink(entry.path(), pack / entry.path().filename());
  std::ofstream(pack / ".ok") << "";
}

class RealBookWindowTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RealBookWindowTest, ChaptersFromHeadingsEachNarratedInItsLanguage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-real-book");
  installArabicPack(road.dir.path() / "engines");
  const fs::path docs = road.dir.path() / "docs";
  fs::create_directories(docs);
  const fs::path markdown = docs / "Two Shores.md";
  std::ofstream(markdown) << (GetParam() == "md" ? kFrontMatter : "") << kChapters;
  fs::path manuscript = markdown;
  if (GetParam() == "docx") {
    manuscript = docs / "Two Shores.docx";
    ASSERT_TRUE(wordFileOf(markdown, manuscript));
  }
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "two-shores.m4b")) << "the page never sent ready";
  WebKitWebView* web = road.web;

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  const std::string chapters =
      "return [...document.querySelectorAll('#book-chapters .chapter-name')].map(c => c.textContent).join('|');";
  EXPECT_EQ(runScript(web, chapters), Json("Morning|المساء|Night").dump());

  // The tiny Arabic pack speaks phonemes only: the Arabic line gets its phoneme line, as a person
  // sets it in the line's speech settings.
  runScript(web, "document.querySelector('[data-testid=chapter-1]').click();"
                 "document.querySelector('[data-testid=line-tuning-open-c2l1]').click(); return 1;");
  ASSERT_TRUE(road.check("return !!document.querySelector('[data-testid=speech-c2l1-ph]');"));
  runScript(web, "const ph = document.querySelector('[data-testid=speech-c2l1-ph]'); ph.value = 'aada lqaarib fi lmasaa.';"
                 "ph.dispatchEvent(new Event('change')); return 1;");
  runScript(web, "document.querySelector('[data-testid=narrate-book]').click(); return 1;");
  const std::string allDone =
      "return [...document.querySelectorAll('#book-chapters .chapter')].every(c => c.dataset.complete === 'true');";
  ASSERT_TRUE(road.check(allDone)) << Store::loadBook(Store::listBooks().books.at(0)["id"].get<std::string>())
                                          .value_or("");
  runScript(web, "document.querySelector('[data-testid=book-back]').click(); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=library]').hidden;"));

  // The stored book: chapters with their languages, lines of whole sentences, every take there.
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  auto stored = parseJson(Store::loadBook(bookId).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["lang"], "en");
  if (GetParam() == "md") {
    EXPECT_EQ((*stored)["title"], "Two Shores");
    EXPECT_EQ((*stored)["author"], "N. Sahil");
  }
  std::vector<std::string> langs, texts;
  for (const Json& chapter : (*stored)["chapters"]) {
    langs.push_back(chapter["lang"].get<std::string>());
    for (const Json& line : chapter["lines"]) {
      texts.push_back(line["text"].get<std::string>());
      EXPECT_EQ(line["status"], "done") << line.dump();
      EXPECT_TRUE(fs::exists(Store::bookDir(bookId, false) / "audio" / (line["id"].get<std::string>() + ".wav")));
    }
  }
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "ar", "en"}));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "The boat left early, and the water was still and grey under a low sky that promised rain "
                       "before noon.",
                       "Nobody waved.", "عاد القارب في المساء. كان البحر هادئا.",
                       "The lights of the town came on one by one."}));
  EXPECT_EQ((*stored)["stats"], (Json{{"lines", 4}, {"done", 4}, {"chapters", 3}}));
}

INSTANTIATE_TEST_SUITE_P(Manuscripts, RealBookWindowTest, ::testing::Values("md", "docx"),
                         [](const auto& param) { return param.param; });

// A plain-text e-text (a title block, "CHAPTER" lines, an empty part heading, lines ending in
// "\r\n") and a Word document (pandoc's title and author paragraphs), each with an Arabic
// paragraph inside an English chapter, imported with only the English voice pack installed:
// chapters from the headings, title and author from the title block, no heading narrated, the
// English lines narrated and the Arabic paragraph's line told that no Arabic voice is installed.
class EtextAndWordWindowTest : public ::testing::TestWithParam<std::string> {};

const char* const kArabicParagraph = "عاد القارب في المساء، وكان البحر هادئا تحت سماء صافية.";

TEST_P(EtextAndWordWindowTest, ChaptersFromHeadingsAndTheArabicParagraphAsksForAnArabicVoice) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-etext-word");
  const fs::path docs = road.dir.path() / "docs";
  fs::create_directories(docs);
  fs::path manuscript;
  if (GetParam() == "txt") {
    manuscript = docs / "two-shores.txt";
    std::string text = std::string("TWO SHORES\n\nby N. Sahil\n\n\nCHAPTER I.\nMORNING\n\n") +
                       "The boat left early, and the water was still and grey under a low sky\n"
                       "that promised rain before noon. Nobody waved from the quay as it went,\n"
                       "and nobody on board looked back at the town, where the bells were\n"
                       "ringing for the first service of the day.\n\n" +
                       kArabicParagraph + "\n\nPART TWO.\n\nCHAPTER II. Night\n\nThe lights of the town came on one by one.\n";
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::ofstream(manuscript, std::ios::binary) << crlf;
  } else {
    const fs::path markdown = docs / "source.md";
    std::ofstream(markdown) << "---\ntitle: Two Shores\nauthor: N. Sahil\n---\n\n# Morning\n\n"
                            << "The boat left early, and the water was still and grey under a low sky that promised rain "
                               "before noon. Nobody waved from the quay as it went, and nobody on board looked back at "
                               "the town, where the bells were ringing for the first service of the day.\n\n"
                            << kArabicParagraph << "\n\n# Part Two\n\n# Night\n\nThe lights of the town came on one by one.\n";
    manuscript = docs / "Two Shores.docx";
    ASSERT_TRUE(wordFileOf(markdown, manuscript));
  }
  ASSERT_TRUE(road.start(road.dir.path() / "out" / "two-shores.m4b")) << "the page never sent ready";
  WebKitWebView* web = road.web;

  noteSourceFile(manuscript.string());  // the manuscript the person chose
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  const std::string chapters =
      "return [...document.querySelectorAll('#book-chapters .chapter-name')].map(c => c.textContent).join('|');";
  EXPECT_EQ(runScript(web, chapters),
            Json(GetParam() == "txt" ? "CHAPTER I — MORNING|PART TWO — CHAPTER II. Night" : "Morning|Part Two — Night")
                .dump());

  runScript(web, "document.querySelector('[data-testid=narrate-book]').click(); return 1;");
  // Every English line narrated; the Arabic one says why it was not.
  ASSERT_TRUE(road.check("return [...document.querySelectorAll('#book-lines li.line')].every(r => "
                         "r.dataset.status === (r.querySelector('textarea').lang === 'ar' ? 'error' : 'done'));"));
  EXPECT_NE(runScript(web, "return document.querySelector('[data-testid=line-why-c1l3]').textContent;")
                .value_or("")
                .find("no Arabic voice is installed"),
            std::string::npos);
  runScript(web, "document.querySelector('[data-testid=chapter-1]').click(); return 1;");
  ASSERT_TRUE(road.check("return [...document.querySelectorAll('#book-lines li.line')].every(r => r.dataset.status === 'done');"));
  runScript(web, "document.querySelector('[data-testid=book-back]').click(); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=library]').hidden;"));

  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  auto stored = parseJson(Store::loadBook(bookId).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["title"].get<std::string>() == "TWO SHORES" || (*stored)["title"] == "Two Shores", true)
      << (*stored)["title"];
  EXPECT_EQ((*stored)["author"], "N. Sahil");
  std::vector<std::string> texts;
  for (const Json& chapter : (*stored)["chapters"]) {
    EXPECT_EQ(chapter["lang"], "en");
    for (const Json& line : chapter["lines"]) {
      texts.push_back(line["text"].get<std::string>() + (line.contains("lang") ? " [" + line["lang"].get<std::string>() + "]" : ""));
      const bool arabic = line.contains("lang");
      EXPECT_EQ(line["status"], arabic ? "error" : "done") << line.dump();
      EXPECT_EQ(fs::exists(Store::bookDir(bookId, false) / "audio" / (line["id"].get<std::string>() + ".wav")), !arabic);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "The boat left early, and the water was still and grey under a low sky that promised rain "
                       "before noon.",
                       "Nobody waved from the quay as it went, and nobody on board looked back at the town, where "
                       "the bells were ringing for the first service of the day.",
                       std::string(kArabicParagraph) + " [ar]",
                       "The lights of the town came on one by one."}));
}

INSTANTIATE_TEST_SUITE_P(Manuscripts, EtextAndWordWindowTest, ::testing::Values("txt", "docx"),
                         [](const auto& param) { return param.param; });

// A small technical book (numbered chapters as second-level headings, numbered sections under
// them, a note box with a bold title, code lines that start with "# ") whose title has an
// apostrophe, made by pandoc into HTML, EPUB, Word and ODT: each imports as the book's three
// chapters, with the code lines narrated as lines, and its M4B has those chapters and the title
// as written (an EPUB's package document holds it as "&#39;").
class StructuredBookWindowTest : public ::testing::TestWithParam<std::string> {};

const char* const kTechnicalBook =
    "---\ntitle: \"The Keeper's Manual\"\nauthor: Dana Reyes\n---\n\n"
    "## 1. Getting Started\n\nThis manual shows how to run a small server.\n\n"
    "### 1.1. Unpacking\n\n```\n# tar xf archive.tar.xz\n```\n\n"
    "::: note\n**NOTE Where to find help**\n\nThe mailing list answers most questions.\n:::\n\n"
    "## 2. Mirrors\n\nA mirror close to you makes updates faster.\n\n"
    "### 2.1. Local Mirrors\n\n```\n# Local mirrors\n```\n\n"
    "## 6. Backups\n\nCopy the data every night.\n";

TEST_P(StructuredBookWindowTest, TheBooksChaptersInTheBookAndItsAudiobook) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  test::RoadWindow road("shell-structured-book");
  const fs::path docs = road.dir.path() / "docs";
  fs::create_directories(docs);
  const fs::path markdown = docs / "source.md";
  std::ofstream(markdown) << kTechnicalBook;
  const fs::path manuscript = docs / ("keeper." + GetParam());
  const std::string made = commandOutput("pandoc -f markdown-smart -s --epub-chapter-level=2 -o '" +
                                         manuscript.string() + "' '" + markdown.string() + "' 2>&1 && echo made");
  ASSERT_NE(made.find("made"), std::string::npos) << made;
  const fs::path m4b = road.dir.path() / "out" / "keeper.m4b";
  ASSERT_TRUE(road.start(m4b)) << "the page never sent ready";
  WebKitWebView* web = road.web;

  noteSourceFile(manuscript.string());
  runScript(web, "await window.OVApp.importPath(" + Json(manuscript.string()).dump() + "); return 1;");
  ASSERT_TRUE(road.check("return !document.querySelector('[data-testid=book-view]').hidden;"));
  const std::string chapters =
      "return [...document.querySelectorAll('#book-chapters .chapter-name')].map(c => c.textContent).join('|');";
  EXPECT_EQ(runScript(web, chapters), Json("1. Getting Started|2. Mirrors|6. Backups").dump());

  runScript(web, "document.querySelector('[data-testid=narrate-book]').click(); return 1;");
  const std::string allDone =
      "return [...document.querySelectorAll('#book-chapters .chapter')].every(c => c.dataset.complete === 'true');";
  ASSERT_TRUE(road.check(allDone));
  const std::string bookId = Store::listBooks().books.at(0)["id"].get<std::string>();
  auto stored = parseJson(Store::loadBook(bookId).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["title"], "The Keeper's Manual");
  std::vector<std::string> texts;
  for (const Json& chapter : (*stored)["chapters"]) {
    for (const Json& line : chapter["lines"]) texts.push_back(line["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"This manual shows how to run a small server.", "1.1. Unpacking",
                                             "# tar xf archive.tar.xz", "NOTE Where to find help",
                                             "The mailing list answers most questions.",
                                             "A mirror close to you makes updates faster.", "2.1. Local Mirrors",
                                             "# Local mirrors", "Copy the data every night."}));

  runScript(web,
            "document.querySelector('[data-testid=export-format]').value = 'm4b';"
            "document.querySelector('[data-testid=export-book]').click(); return 1;");
  ASSERT_TRUE(road.check("return document.querySelector('[data-testid=export-result]').textContent.length > 0;"))
      << runScript(web, "return document.querySelector('[data-testid=book-job]').textContent;").value_or("");
  const std::string probe =
      commandOutput("ffprobe -v error -show_chapters -show_entries format_tags=title -of json '" + m4b.string() + "'");
  auto info = parseJson(probe);
  ASSERT_TRUE(info) << probe;
  EXPECT_EQ((*info)["format"]["tags"].value("title", ""), "The Keeper's Manual") << probe;
  std::vector<std::string> titles;
  for (const Json& c : (*info)["chapters"]) titles.push_back(c["tags"].value("title", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"1. Getting Started", "2. Mirrors", "6. Backups"})) << probe;
}

INSTANTIATE_TEST_SUITE_P(Forms, StructuredBookWindowTest, ::testing::Values("html", "epub", "docx", "odt"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace ov::shell
