#pragma once
// The title block a document with headings by font size may open with: the book's title set
// larger than every chapter heading after it (or as large, and centred where they are not),
// then its author (and perhaps a subtitle) in short lines before the first chapter. It names
// the book; it is no chapter and no narration. And the rules that choose a book's title and
// author, which the page follows too for the texts it reads itself (resources/web/book_title.js).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::Manuscript {

// A paragraph of a document as its headings are found: its trimmed text, font size, whether
// it is a heading and whether it is centred.
struct MarkedParagraph {
  std::string text;
  double size = 0;
  bool heading = false;
  bool centred = false;
};

struct TitleBlock {
  std::string title;
  std::string author;     // empty when the block names none
  size_t paragraphs = 0;  // the leading paragraphs the block takes
};

// A heading that opens a chapter or a part, not a book: a part's word alone or with its number
// ("Chapter One", "Chapter Twenty-One", "Part I", "Chapter 3: The Sea", "Prologue", "Preamble",
// "Article 1", "Appendix B", "Table of Contents", "الفصل الأول", "الفصل الحادي عشر", "المادة ١"),
// or a number alone ("1.", "IV"). A number is digits, a Roman numeral in its strict form or
// number words for any number. "Introduction to Algorithms", "Book of Days", "Articles of
// Confederation" and "Vivid" are titles.
bool chapterHeading(std::string_view line);

// A short line that is no sentence, as a title page's lines are ("Mira Haddad", "by N. Sahil",
// "A Novel"): up to eighty characters and ten words, no comma, colon, semicolon, question or
// exclamation at its end, and no full stop after a word of three letters or more ("Jr." ends a
// name, "worked." a sentence).
bool nameLine(std::string_view line);

// A line that reads as a person's name ("Mira Haddad", "N. Sahil", "MARY ALLEN", "Ursula K. Le
// Guin", "ليلى حداد"): two to six words, no digit, no article first, every word a capital's, an
// initial's or a short particle's ("de", "van", "bin"), and none that describes a book ("A
// Novel", "Second Edition", "رواية").
bool readsAsName(std::string_view line);

// The name a "by …" line gives ("by N. Sahil", "BY MARY ALLEN", "تأليف: أحمد"), without the
// edition's year after it ("by Jane Austen (1803)"), or "" for none: in a name every word but a
// short particle starts with a capital ("by the Free Software Foundation"); "by the waters of
// the lake" is an epigraph.
std::string byName(std::string_view line);

// A date and nothing else ("29 June 2007", "July 13, 2020", "Mar. 3, 2020", "Monday", "Tuesday,
// 3 May 1921", "2020-07-13", "13/07/2020", "(1818)", "٢٩ يونيو ٢٠٠٧", "الخميس"): a diary's or a
// letter's head, an edition's date, no title. A year alone is a title ("1984").
bool dateLine(std::string_view line);

// A line that can be a book's title: up to twelve words and a hundred characters that open with
// a letter or a digit and hold a letter (no "*** START …", "[Illustration]"); no dialogue (a
// quotation mark or a dash first), no sentence (a full stop after a word, a sentence's end
// inside it, a comma, colon or semicolon at its end), no columns of a table (words set far
// apart), no date. A title may ask or exclaim ("Who Moved My Cheese?").
bool readsAsTitle(std::string_view line);

// A title that names no book: none, the file's own name (`fileStem`) or one that reads as a
// file's ("the-long-night", "draft_2", "Notes.docx"), one that names only a language, a script
// or a region ("English", "Arabic, Standard", "English (United States)", "العربية الفصحى"), or
// what a program calls a document nobody named ("Untitled", "Document1", "Microsoft Word -
// …").
bool notATitle(std::string_view title, std::string_view fileStem);

// The book's title: the one its metadata gives (`given`), unless that names no book; else the
// title the document shows first (`firstHeading`, as shownTitle finds it) unless that is a
// chapter's heading, no title's line (readsAsTitle: a sentence, dialogue, a date) or names no
// book either; else the file's name.
// resources/web/book_title.js decides by the same rules; both are checked against
// app/library/tests/fixtures/title_cases.json.
std::string bookTitle(std::string_view given, std::string_view fileStem, std::string_view firstHeading);

// The title the document shows first, from paragraph `from` on (`ranks`, their heading ranks, 1
// the highest): the first heading of the highest rank, when no text but other headings comes
// before it, and it is the only one of its rank (the document's only heading too), or it holds
// no text of its own but up to three short lines (an author, a subtitle) before the next
// heading, or every other heading of its rank heads a chapter ("Preamble", "Article 1") where
// it does not. The document's only heading over text of its own may be its one chapter's
// ("Morning"): where the file's name names a book (`fileStem`, fileNamesABook), that is kept
// instead. "" for none.
std::string shownTitle(const std::vector<MarkedParagraph>& paragraphs, const std::vector<int>& ranks, size_t from,
                       std::string_view fileStem = {});

// A file's name a person gave as a book's title: words apart, and no name a program gives
// ("Two Shores", not "two-shores", "gpl3" or "Untitled 2").
bool fileNamesABook(std::string_view fileStem);

// The block the paragraphs open with, if any. `knownAuthor` (the document's own property)
// tells the author's line apart from a subtitle when no line says "by …".
std::optional<TitleBlock> findTitleBlock(const std::vector<MarkedParagraph>& paragraphs, std::string_view knownAuthor);

}  // namespace ov::Manuscript
