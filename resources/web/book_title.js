// The rules that name a book: which word numbers a part and which heading opens a chapter
// rather than a book, which line is a date, which short line may stand on a title page, which
// line under a title reads as its author's name or names one ("by …"), which title names no
// book, and the title a book takes. The rest of the page asks these, never a copy of its own.
// The studio's readers decide by the same rules (app/library/title_block.cpp) for the documents
// they read; the page decides by these for the plain texts and Markdown it reads itself. Both
// are checked against one table of cases (app/library/tests/fixtures/title_cases.json).

import { ROMAN, ROMAN_SMALL } from './sentence_scan.js';

const words = (s) => String(s ?? '').trim().split(/[ \t]+/).filter(Boolean);

// Number words of any number, cardinal or ordinal: English ones join with hyphens ("Twenty-One",
// "Forty-Second") or stand apart ("One Hundred"); Arabic ones may take "و" ("الحادي والعشرون").
const ENGLISH_NUMBERS = new Set(('zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen ' +
  'fifteen sixteen seventeen eighteen nineteen twenty thirty forty fifty sixty seventy eighty ninety hundred thousand ' +
  'first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth thirteenth fourteenth fifteenth ' +
  'sixteenth seventeenth eighteenth nineteenth twentieth thirtieth fortieth fiftieth sixtieth seventieth eightieth ' +
  'ninetieth hundredth thousandth last final').split(' '));
const ARABIC_NUMBERS = new Set(('الأول الاول الأولى الاولى الثاني الثانية الثالث الثالثة الرابع الرابعة الخامس الخامسة ' +
  'السادس السادسة السابع السابعة الثامن الثامنة التاسع التاسعة العاشر العاشرة الحادي الحادية عشر عشرة العشرون ' +
  'العشرين الثلاثون الثلاثين الأربعون الأربعين الخمسون الخمسين الستون الستين السبعون السبعين الثمانون الثمانين ' +
  'التسعون التسعين المائة المئة الألف الأخير الأخيرة واحد اثنان اثنين ثلاثة أربعة خمسة ستة سبعة ثمانية تسعة عشرون ' +
  'عشرين ثلاثون ثلاثين أربعون أربعين خمسون خمسين ستون ستين سبعون سبعين ثمانون ثمانين تسعون تسعين مائة مئة ألف').split(' '));

// A number in words ("Thirteen", "twenty-first", "الحادي", "والعشرون").
export function numberWord(w) {
  const word = String(w).toLowerCase();
  if (word.split('-').every((part) => ENGLISH_NUMBERS.has(part))) return true;
  return ARABIC_NUMBERS.has(word) || (word.startsWith('و') && ARABIC_NUMBERS.has(word.slice(1)));
}

// A Roman numeral in its strict form, in capitals ("IV", "XLII") or small letters ("iv"):
// "Vivid", "Civil" and "Mix" are words.
export function romanNumeral(w) {
  const word = String(w);
  return ROMAN.test(word) || ROMAN_SMALL.test(word);
}

// A word that numbers a part: digits (of either script, "2.1" too), a Roman numeral, or a number
// or ordinal in words ("Chapter 3", "Part IV", "Book Two", "Section 2.1", "الفصل الأول", "الباب ٣").
export function partNumber(w, roman = true) {
  const word = String(w).replace(/[.:]+$/u, '');
  if (!word) return false;
  if (/^\p{Nd}+(?:\.\p{Nd}+)*$/u.test(word)) return true;
  if (roman && romanNumeral(word)) return true;
  return numberWord(word);
}

const PART_WORDS = new Set(['chapter', 'part', 'book', 'act', 'volume', 'prologue', 'preface', 'foreword', 'introduction',
  'contents', 'epilogue', 'afterword', 'preamble', 'article', 'section', 'appendix', 'annex', 'index', 'glossary',
  'bibliography', 'dedication', 'acknowledgements', 'acknowledgments',
  'الفصل', 'الباب', 'الجزء', 'المجلد', 'المقدمة', 'الخاتمة', 'فصل', 'باب', 'جزء', 'مجلد', 'مقدمة', 'تمهيد', 'خاتمة',
  'الديباجة', 'ديباجة', 'المادة', 'مادة', 'القسم', 'الملحق', 'ملحق', 'الفهرس', 'فهرس', 'المحتويات', 'الإهداء', 'إهداء']);

// Parts that a letter numbers ("Appendix B", "Annex A").
const LETTERED_PARTS = new Set(['appendix', 'annex', 'الملحق', 'ملحق']);

// A heading that opens a chapter or a part, not a book: a part's word alone or with its number
// ("Chapter One", "Chapter Twenty-One", "Part I", "Chapter 3: The Sea", "Prologue", "Preamble",
// "Article 1", "Appendix B", "Table of Contents", "الفصل الأول", "الفصل الحادي عشر", "المادة ١"),
// or a number alone ("1.", "IV"). A number is digits, a Roman numeral in its strict form or
// number words for any number. "Introduction to Algorithms", "Book of Days", "Articles of
// Confederation" and "Vivid" are titles.
export function chapterHeading(line) {
  const ws = words(line);
  if (!ws.length) return false;
  if (ws.length === 1 && partNumber(ws[0])) return true;
  const first = ws[0].toLowerCase().replace(/[.:]+$/u, '');
  if (ws.length === 3 && first === 'table' && ws[1].toLowerCase() === 'of' && /^contents[.:]?$/iu.test(ws[2])) return true;
  if (!PART_WORDS.has(first)) return false;
  if (ws.length === 1 || partNumber(ws[1])) return true;
  return LETTERED_PARTS.has(first) && /^\p{L}[.:]?$/u.test(ws[1]);
}

const BOOK_WORDS = new Set(['novel', 'novels', 'story', 'stories', 'tale', 'tales', 'poems', 'poetry', 'essays', 'edition',
  'volume', 'book', 'collection', 'collected', 'selected', 'complete', 'works', 'letters', 'memoir', 'memoirs', 'romance',
  'play', 'drama', 'guide', 'handbook', 'manual', 'introduction', 'translation', 'translated', 'edited', 'illustrated',
  'revised', 'abridged', 'unabridged', 'series', 'history', 'studies', 'study', 'part',
  'رواية', 'قصص', 'قصة', 'الطبعة', 'طبعة', 'ديوان', 'مجموعة', 'ترجمة', 'كتاب', 'دراسة', 'شعر', 'مسرحية', 'سيرة', 'الجزء']);

// Words that describe a book rather than name a person ("A Novel", "Second Edition", "رواية"); a
// number or an ordinal too (a Roman numeral may be a name's: "Louis XIV").
function describesBook(word) {
  const w = String(word).toLowerCase().replace(/[.,]+$/u, '');
  return BOOK_WORDS.has(w) || partNumber(w, false);
}

// A line under a title that describes the book ("A Novel", "Second Edition", "رواية"): a subtitle.
export function subtitleLine(line) {
  return !chapterHeading(line) && words(line).some((w) => BOOK_WORDS.has(w.toLowerCase().replace(/[.,]+$/u, '')));
}

// A line that reads as a person's name ("Mira Haddad", "N. Sahil", "MARY ALLEN", "Ursula K. Le
// Guin", "ليلى حداد"): two to six words, no digit, no article first, every word a capital's, an
// initial's or a short particle's ("de", "van", "bin"), and none that describes a book ("A
// Novel", "Second Edition", "رواية").
export function readsAsName(line) {
  const ws = words(line);
  if (ws.length < 2 || ws.length > 6) return false;
  if (['a', 'an', 'the'].includes(ws[0].toLowerCase())) return false;
  return ws.every((w) => !describesBook(w) && !/\p{Nd}/u.test(w) && !(/^\p{Ll}/u.test(w) && [...w].length > 3));
}

// A line that begins "by …" ("تأليف: …", "بقلم …"): the author's, or an epigraph.
export const BY_LINE = /^(?:by|BY|By)\s+(\S.*)$|^(?:تأليف|بقلم)(?:\s*:\s*|\s+)(\S.*)$/u;

// The name a "by …" line gives ("by N. Sahil", "BY MARY ALLEN", "تأليف: أحمد"), without the
// edition's year after it ("by Jane Austen (1803)"), or "" for none: in a name every word but a
// short particle starts with a capital ("by the Free Software Foundation"); "by the waters of
// the lake" is an epigraph.
export function byName(line) {
  const m = BY_LINE.exec(String(line ?? '').trim());
  if (!m) return '';
  if (m[2]) return m[2].trim();
  const name = m[1].trim().replace(/\s+[(\[][0-9]{4}[)\]]$/u, '');
  const ws = words(name);
  return /\p{Lu}/u.test(name) && ws.every((w) => !(/^\p{Ll}/u.test(w) && [...w].length > 3)) ? name : '';
}

const MONTHS = new Set(['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october',
  'november', 'december', 'jan', 'feb', 'mar', 'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec',
  'يناير', 'فبراير', 'مارس', 'أبريل', 'إبريل', 'ابريل', 'مايو', 'يونيو', 'يوليو', 'أغسطس', 'اغسطس', 'سبتمبر', 'أكتوبر',
  'اكتوبر', 'نوفمبر', 'ديسمبر']);
const WEEKDAYS = new Set(['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday', 'الاثنين',
  'الإثنين', 'الثلاثاء', 'الأربعاء', 'الاربعاء', 'الخميس', 'الجمعة', 'السبت', 'الأحد', 'الاحد']);

// A date and nothing else ("29 June 2007", "July 13, 2020", "Mar. 3, 2020", "Monday", "Tuesday,
// 3 May 1921", "2020-07-13", "13/07/2020", "(1818)", "٢٩ يونيو ٢٠٠٧", "الخميس"): a diary's or a
// letter's head, an edition's date, no title. A year alone is a title ("1984").
export function dateLine(line) {
  const s = String(line ?? '').trim().toLowerCase().replace(/[٠-٩]/gu, (d) => String(d.charCodeAt(0) - 0x660));
  if (/^[([][0-9]{4}[)\]]\.?$/u.test(s)) return true;
  const ws = words(s.replace(/\.$/u, '').replace(/[,،()[\]]/gu, ' '));
  if (!ws.length) return false;
  if (WEEKDAYS.has(ws[0])) ws.shift();
  const day = (w) => /^[0-9]{1,2}(?:st|nd|rd|th)?$/.test(w);
  const year = (w) => /^[0-9]{4}$/.test(w);
  const month = (w) => MONTHS.has(w.replace(/\.$/u, ''));
  if (ws.length === 0) return true;
  if (ws.length === 1) return /^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}$|^[0-9]{1,2}[/.-][0-9]{1,2}[/.-][0-9]{2,4}$/.test(ws[0]);
  if (ws.length === 2) return (month(ws[0]) && (year(ws[1]) || day(ws[1]))) || (day(ws[0]) && month(ws[1]));
  if (ws.length === 3) return (month(ws[0]) && day(ws[1]) && year(ws[2])) || (day(ws[0]) && month(ws[1]) && year(ws[2]));
  return false;
}

// An edition's year under a title or its author ("1818", "(1818)"): a date there.
export function yearLine(line) {
  return /^[([]?[0-9]{4}[)\]]?\.?$/u.test(String(line ?? '').trim()) || dateLine(line);
}

// A short line that is no sentence: a title or a name ("Mira Haddad", "by N. Sahil"): up to
// eighty characters and ten words, no comma, colon, semicolon, question or exclamation at its
// end, and no full stop after a word of three letters or more ("Jr." ends a name, "worked." a
// sentence).
export function nameLine(line) {
  const p = String(line ?? '');
  return !!p && [...p].length <= 80 && words(p).length <= 10 && !/[,;:!?؟،]$|[^.\s]{3,}\.$/u.test(p);
}

// A line that can be a book's title: up to twelve words and a hundred characters that open with
// a letter or a digit and hold a letter (no "*** START …", "[Illustration]"); no dialogue (a
// quotation mark or a dash first), no sentence (a full stop after a word, a sentence's end
// inside it, a comma, colon or semicolon at its end), no columns of a table (words set far
// apart), no date. A title may ask or exclaim ("Who Moved My Cheese?").
export function readsAsTitle(line) {
  const s = String(line ?? '').trim();
  if (!/^[\p{L}\p{Nd}]/u.test(s) || !/\p{L}/u.test(s) || [...s].length > 100 || words(s).length > 12) return false;
  return !sentenceOrDialogue(s) && !dateLine(s);
}

function sentenceOrDialogue(s) {
  return /^["'“”‘’«»„‚—–-]/u.test(s) || /\S[ \t]{3,}\S/u.test(s) || /[,;:،؛…]$/u.test(s) || /\p{L}{4,}[.۔]$/u.test(s) ||
    /\p{L}{4,}[.!?؟۔]\s+\S/u.test(s);
}

// A file's name: one that ends in a document's extension ("The Long Night.docx"), or has no
// spaces and joins its words with underscores or, in small letters, hyphens ("long_night_v2",
// "the-long-night"); "Self-Reliance" is a title.
function fileNameLike(t) {
  if (/.\.(?:docx?|odt|rtf|txt|text|md|markdown|html?|pdf|epub|pages)$/i.test(t)) return true;
  if (/[ \t]/.test(t)) return false;
  return t.includes('_') || (t.includes('-') && !/\p{Lu}/u.test(t));
}

// The names of languages and scripts, and the words that qualify them ("Arabic, Standard",
// "Modern Standard Arabic", "English (United States)", "العربية الفصحى").
const LANGUAGE_NAMES = new Set(('english arabic french german spanish italian portuguese russian chinese japanese ' +
  'persian farsi urdu hebrew turkish latin greek cyrillic français deutsch español العربية عربي العربي الإنجليزية ' +
  'الانجليزية الإنكليزية الانكليزية الفرنسية الألمانية الإسبانية الإيطالية الفارسية التركية اللاتينية').split(' '));
const LANGUAGE_QUALIFIERS = new Set(('standard modern classical simplified traditional official colloquial language ' +
  'script version text united states kingdom us u.s. usa uk u.k. american british canada canadian australia ' +
  'australian international world egypt egyptian saudi arabia morocco moroccan lebanon lebanese syria syrian ' +
  'jordan iraq gulf levant levantine france belgium switzerland germany austria spain mexico latin america ' +
  'الفصحى الفصحي الحديثة القياسية الرسمية المعيارية اللغة لغة نص النص النسخة مصر السعودية المغرب لبنان سوريا ' +
  'الأردن العراق الخليج الجزائر تونس ليبيا الإمارات قطر الكويت البحرين عمان اليمن فلسطين السودان').split(' '));

// A title that names only a language, a script or a region: "English", "Arabic, Standard",
// "English (United States)", "Arabic script", "اللغة العربية", "العربية (مصر)".
export function languageName(title) {
  const ws = String(title ?? '').toLowerCase().split(/[\s,،()[\]/–—-]+/u).filter(Boolean);
  return ws.length > 0 && ws.length <= 6 && ws.some((w) => LANGUAGE_NAMES.has(w)) &&
    ws.every((w) => LANGUAGE_NAMES.has(w) || LANGUAGE_QUALIFIERS.has(w));
}

const PLACEHOLDERS = new Set(['untitled', 'untitled document', 'new document', 'document', 'title', 'بدون عنوان',
  'مستند', 'مستند جديد']);

// A title that names no book: none, the file's own name (`fileStem`) or one that reads as a
// file's ("the-long-night", "draft_2"), one that names only a language, a script or a region
// ("English", "Arabic, Standard", "English (United States)", "العربية الفصحى"), or what a
// program calls a document nobody named ("Untitled", "Document1", "Microsoft Word - …").
export function notATitle(title, fileStem = '') {
  const t = String(title ?? '').trim();
  if (!t) return true;
  const lower = t.toLowerCase();
  if (lower === String(fileStem ?? '').trim().toLowerCase() || fileNameLike(t)) return true;
  if (lower.startsWith('microsoft word - ') || languageName(t)) return true;
  return PLACEHOLDERS.has(lower.replace(/[0-9 _-]+$/u, ''));
}

// A file's name a person gave as a book's title: words apart, and no name a program gives
// ("Two Shores", not "two-shores", "gpl3" or "Untitled 2").
export function fileNamesABook(fileStem) {
  const t = String(fileStem ?? '').trim();
  return /[ \t]/.test(t) && !notATitle(t);
}

// The book's title: the one its metadata gives (`given`), unless that names no book; else the
// title the document shows first (`firstHeading`: its first top heading, or the line its text
// opens with set apart as a title) unless that is a chapter's heading, no title's line (a
// sentence, a line of dialogue, a date) or names no book either; else the file's name.
export function bookTitle(given, fileStem, firstHeading = '') {
  if (!notATitle(given, fileStem)) return String(given).trim();
  if (!chapterHeading(firstHeading) && readsAsTitle(firstHeading) && !notATitle(firstHeading)) return String(firstHeading).trim();
  const stem = String(fileStem ?? '').trim();
  return stem || String(given ?? '').trim();
}

// The columns a printed line's indent takes (a tab to the next multiple of eight).
function indentOf(line) {
  let n = 0;
  for (const c of /^[ \t]*/.exec(line)[0]) n = c === '\t' ? n - (n % 8) + 8 : n + 1;
  return n;
}

// The title a plain text opens with, as e-texts set it: its first line, standing apart (a blank
// line after it, or after a short subtitle of one or two lines under it, or a rule of "=" or "-"
// under it), set in capitals, centred in the text's width (its longest line, or `width`, the
// column it is wrapped at, where that is wider) or underlined ("GNU GENERAL PUBLIC LICENSE"
// over "Version 3, 29 June 2007"; "Apache License" centred; "Mozilla Public License Version
// 2.0" over "====="), and reading as a title: no chapter's heading, no sentence, no dialogue,
// no date. "" for none.
export function openingTitle(lines, width = 0) {
  const ls = lines.slice(0, 200).map((l) => l.replace(/\s+$/u, ''));
  let at = 0;
  while (at < ls.length && !ls[at].trim()) at++;
  if (at === ls.length) return '';
  const title = ls[at].trim();
  const cols = (l) => indentOf(l) + [...l.trim()].length;
  const wide = Math.max(width, ...ls.map(cols).filter((n) => n <= 100));
  const centred = (l) => indentOf(l) >= 4 && Math.abs(indentOf(l) + [...l.trim()].length / 2 - wide / 2) <= wide / 6;
  const underlined = /^\s*(?:=+|-+)\s*$/.test(ls[at + 1] ?? '') && ls[at + 1].trim().length >= 3;
  let end = underlined ? at + 2 : at + 1;
  const under = [];
  for (; end < ls.length && ls[end].trim() && !underlined; end++) under.push(ls[end]);
  if (end < ls.length && ls[end].trim()) return '';
  if (!readsAsTitle(title) || chapterHeading(title)) return '';
  const capitals = /\p{Lu}/u.test(title) && !/\p{Ll}/u.test(title);
  if (!capitals && !underlined && !centred(ls[at])) return '';
  // The subtitle: a version, a date, a web address: short lines, none a sentence or dialogue,
  // set as the title is (centred under a centred title).
  if (under.length > 2) return '';
  for (const l of under) {
    const t = l.trim();
    if (/^(?:https?:\/\/|www\.)\S+$/u.test(t)) continue;
    if ([...t].length > 80 || words(t).length > 10 || /^\p{Ll}/u.test(t) || sentenceOrDialogue(t)) return '';
    if (centred(ls[at]) && !capitals && !centred(l)) return '';
  }
  return title;
}

// The "Title: …" and "Author: …" lines of an e-text's header (as Project Gutenberg writes it,
// a title that runs on in an indented line included), looked for in its first lines: the
// title and author they give, and the text without them. A text without a "Title:" line comes
// back whole, with no facts.
export function etextHeader(text) {
  const s = String(text ?? '');
  const head = s.slice(0, 8192).split(/\r\n|\r|\n/).slice(0, 100);
  if (!head.some((l) => /^Title:[ \t]*\S/.test(l))) return { facts: {}, body: s };
  const facts = {};
  const lines = textLines(s);
  for (let i = 0; i < head.length; i++) {
    const field = /^(Title|Author):[ \t]*(\S.*)$/.exec(head[i]);
    if (!field) continue;
    let value = field[2].trim();
    let j = i + 1;
    for (; j < head.length && /^[ \t]+\S/.test(head[j]); j++) value += ` ${head[j].trim()}`;
    const key = field[1].toLowerCase();
    if (facts[key] !== undefined) continue;
    facts[key] = value;
    for (let k = i; k < j; k++) lines[k] = '';
    i = j - 1;
  }
  return { facts, body: lines.join('\n') };
}

function textLines(s) {
  return s.split(/\r\n|\r|\n/);
}
