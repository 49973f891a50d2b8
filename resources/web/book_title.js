// The rules that name a book: which heading opens a chapter rather than a book, which line under
// a title reads as its author's name or names one ("by …"), which title names no book, and the
// title a book takes.
// The studio's readers decide by the same rules (app/library/title_block.cpp) for the documents
// they read; the page decides by these for the plain texts and Markdown it reads itself. Both
// are checked against one table of cases (app/library/tests/fixtures/title_cases.json).

const words = (s) => String(s ?? '').trim().split(/[ \t]+/).filter(Boolean);

const NUMBER_WORDS = new Set(['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven',
  'twelve', 'first', 'second', 'third', 'fourth', 'fifth', 'sixth', 'seventh', 'eighth', 'ninth', 'tenth', 'last', 'final',
  'الأول', 'الاول', 'الأولى', 'الثاني', 'الثانية', 'الثالث', 'الثالثة', 'الرابع', 'الخامس', 'الأخير']);

// A word that numbers a part: digits (of either script), a Roman numeral, or a number or ordinal
// in words ("Chapter 3", "Part IV", "Book Two", "الفصل الأول", "الباب ٣").
function partNumber(w, roman = true) {
  const word = String(w).toLowerCase().replace(/[.:]+$/u, '');
  if (!word) return false;
  if (/^\p{Nd}+$/u.test(word)) return true;
  if (roman && /^[ivxlcdm]+$/.test(word)) return true;
  return NUMBER_WORDS.has(word);
}

const PART_WORDS = new Set(['chapter', 'part', 'book', 'act', 'volume', 'prologue', 'preface', 'foreword', 'introduction',
  'contents', 'epilogue', 'afterword', 'الفصل', 'الباب', 'الجزء', 'المجلد', 'المقدمة', 'الخاتمة', 'فصل', 'باب', 'جزء',
  'مجلد', 'مقدمة', 'تمهيد', 'خاتمة']);

// A heading that opens a chapter or a part, not a book: a part's word alone or with its number
// ("Chapter One", "Part I", "Chapter 3: The Sea", "Prologue", "الفصل الأول"), or a number alone
// ("1.", "IV"). "Introduction to Algorithms" and "Book of Days" are titles.
export function chapterHeading(line) {
  const ws = words(line);
  if (!ws.length) return false;
  if (ws.length === 1 && partNumber(ws[0])) return true;
  const first = ws[0].toLowerCase().replace(/[.:]+$/u, '');
  return PART_WORDS.has(first) && (ws.length === 1 || partNumber(ws[1]));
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

// A file's name: one that ends in a document's extension ("The Long Night.docx"), or has no
// spaces and joins its words with underscores or, in small letters, hyphens ("long_night_v2",
// "the-long-night"); "Self-Reliance" is a title.
function fileNameLike(t) {
  if (/.\.(?:docx?|odt|rtf|txt|text|md|markdown|html?|pdf|epub|pages)$/i.test(t)) return true;
  if (/[ \t]/.test(t)) return false;
  return t.includes('_') || (t.includes('-') && !/\p{Lu}/u.test(t));
}

const LANGUAGE_NAMES = new Set(['english', 'arabic', 'french', 'german', 'spanish', 'italian', 'français', 'deutsch',
  'español', 'العربية', 'عربي', 'الإنجليزية', 'الانجليزية', 'الإنكليزية', 'الفرنسية']);
const PLACEHOLDERS = new Set(['untitled', 'untitled document', 'new document', 'document', 'title', 'بدون عنوان',
  'مستند', 'مستند جديد']);

// A title that names no book: none, the file's own name (`fileStem`) or one that reads as a
// file's ("the-long-night", "draft_2"), a language's name ("English", "العربية"), or what a
// program calls a document nobody named ("Untitled", "Document1", "Microsoft Word - …").
export function notATitle(title, fileStem = '') {
  const t = String(title ?? '').trim();
  if (!t) return true;
  const lower = t.toLowerCase();
  if (lower === String(fileStem ?? '').trim().toLowerCase() || fileNameLike(t)) return true;
  if (lower.startsWith('microsoft word - ') || LANGUAGE_NAMES.has(lower)) return true;
  return PLACEHOLDERS.has(lower.replace(/[0-9 _-]+$/u, ''));
}

// The book's title: the one its metadata gives (`given`), unless that names no book; else the
// title the document shows first (`firstHeading`: its first top heading that holds no text of
// its own, or its title page's first line) unless that is a chapter's heading or names no book
// either; else the file's name.
export function bookTitle(given, fileStem, firstHeading = '') {
  if (!notATitle(given, fileStem)) return String(given).trim();
  if (!chapterHeading(firstHeading) && !notATitle(firstHeading)) return String(firstHeading).trim();
  const stem = String(fileStem ?? '').trim();
  return stem || String(given ?? '').trim();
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
