// The text rules of a manuscript: the script its letters are written in, a Markdown front
// matter block, the paragraphs its printed lines make in each form (plain text and Markdown
// may be hard-wrapped, and a line broken after a hyphen goes on without a space; a word
// processor's, a web page's or an e-book's paragraph is one line),
// and the chapter headings of plain-text e-texts. The readers hand over plain text with "# "
// heading lines; manuscript_book.js cuts it into chapters and lines.

import { chapterHeading, numberWord, partNumber } from './book_title.js';
import { linesOfParagraph } from './narration_lines.js';

export { sentences, LONG_PARAGRAPH, LINE_BOUND } from './narration_lines.js';

// Hard-wrapped e-texts break lines at 60–80 columns; text whose lines run longer was not
// wrapped by hand (a word processor's paragraph is one line).
const MAX_WRAP_WIDTH = 100;

// Letters of the Arabic and of the Latin script in a text.
export function scriptCounts(text) {
  const s = String(text ?? '');
  let ar = 0;
  let en = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) {
      if ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7A) en++;
    } else if (c >= 0xC0 && c <= 0x24F) {
      if (c !== 0xD7 && c !== 0xF7) en++;
    } else if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
               (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
      // Letters only: vowel marks, digits and punctuation of the block do not count.
      if (!(c >= 0x64B && c <= 0x65F) && c !== 0x670 && !(c >= 0x6D6 && c <= 0x6ED) && !(c >= 0x660 && c <= 0x669) &&
          !(c >= 0x6F0 && c <= 0x6F9) && c !== 0x60C && c !== 0x61B && c !== 0x61F && c !== 0x6D4 &&
          c !== 0xFD3E && c !== 0xFD3F) ar++;
    }
  }
  return { ar, en };
}

// The language a text is written in, by the script most of its letters belong to; `fallback`
// when it has no letters of either.
export function scriptLang(text, fallback = 'en') {
  const { ar, en } = scriptCounts(text);
  if (!ar && !en) return fallback;
  return ar > en ? 'ar' : 'en';
}

// The printed lines of a text: "\r\n", "\r" and "\n" end a line alike.
export function textLinesOf(text) {
  const s = String(text ?? '');
  return s.includes('\r') ? s.split(/\r\n|\r|\n/) : s.split('\n');
}

// A Markdown front matter block at the very start of a text ("---", "key: value" lines,
// "---" or "..."), or in Markdown pandoc's title block ("% title", "% authors", "% date"): its
// title and author, and the text after it. A text without one comes back whole, with no facts.
export function frontMatter(text, form = 'markdown') {
  const s = String(text ?? '');
  const lines = [];
  // Only the block's own lines are looked at, however long the text.
  const lineEnd = /\r\n|\r|\n/g;
  let at = 0;
  while (lines.length < 200) {
    const m = lineEnd.exec(s);
    lines.push({ text: s.slice(at, m ? m.index : s.length), next: m ? m.index + m[0].length : s.length });
    if (!m) break;
    at = lineEnd.lastIndex;
  }
  if (form === 'markdown' && /^%(\s|$)/.test(lines[0]?.text.replace(/^\uFEFF/, '') ?? '')) return titleBlockOf(s, lines);
  if (lines[0]?.text.replace(/^\uFEFF/, '').trim() !== '---') return { facts: {}, body: s };
  const facts = {};
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i].text;
    if (line.trim() === '---' || line.trim() === '...') return { facts, body: s.slice(lines[i].next) };
    const pair = /^([A-Za-z][\w-]*)\s*:\s*(.*)$/.exec(line);
    if (pair) {
      const key = pair[1].toLowerCase();
      const value = unquote(pair[2]);
      if ((key === 'title' || key === 'author' || key === 'creator') && value) {
        facts[key === 'creator' ? 'author' : key] ??= value;
      } else if (key === 'authors' && value) facts.author ??= value.replace(/^\[|\]$/g, '').split(',')[0].trim();
      else if (key === 'authors' || key === 'author') facts.listOf = 'author';
      continue;
    }
    // The first item of an "author:" or "authors:" list.
    const item = /^\s+-\s+(.*)$/.exec(line);
    if (item) {
      if (facts.listOf === 'author' && !facts.author) facts.author = unquote(item[1]);
      continue;
    }
    if (!line.trim() || /^\s/.test(line) || line.trim().startsWith('#')) continue;
    // Not YAML after all: the "---" was a rule of the text itself.
    return { facts: {}, body: s };
  }
  return { facts: {}, body: s };
}

// Pandoc's title block: up to three "%" lines (title, authors separated by ";", date), each
// perhaps going on in indented lines.
function titleBlockOf(s, lines) {
  const fields = [];
  let i = 0;
  while (i < lines.length && fields.length < 3 && /^%/.test(lines[i].text.replace(/^\uFEFF/, ''))) {
    let field = lines[i].text.replace(/^\uFEFF/, '').slice(1).trim();
    for (i++; i < lines.length && /^\s+\S/.test(lines[i].text); i++) field += ` ${lines[i].text.trim()}`;
    fields.push(field);
  }
  const facts = {};
  if (fields[0]) facts.title = fields[0];
  const author = (fields[1] ?? '').split(';')[0].trim();
  if (author) facts.author = author;
  return { facts, body: s.slice(lines[i - 1].next) };
}

function unquote(v) {
  const s = v.trim();
  const m = /^(["'])(.*)\1$/.exec(s);
  return (m ? m[2] : s).trim();
}

// The forms of manuscript: 'markdown' and 'text' may be hard-wrapped; 'document' (a word
// processor's, a web page's, an e-book's, a PDF's or a scan's text) has a paragraph a line.
export function formOf(fileName) {
  const ext = /\.([^./\\]+)$/.exec(String(fileName ?? ''))?.[1]?.toLowerCase() ?? '';
  if (ext === 'md' || ext === 'markdown') return 'markdown';
  if (ext === 'txt' || ext === 'text' || ext === '') return 'text';
  return 'document';
}

// The paragraphs of a run of printed lines of this form: blank lines end paragraphs.
// Markdown: the lines of a block run on; a list item or a quoted paragraph is a paragraph of
// its own, without its bullet or ">" (an item's number stays: a reader sees it).
// Text: the printed lines of a text wrapped at `width` columns are joined; lines of a text
// that was not wrapped (width 0) are paragraphs each. In either, a line that stops mid-sentence
// goes on in a next that starts in small letters (a tool that fills paragraphs evenly leaves
// room at the end of its lines). A document's lines are paragraphs each.
// A wrapped line never starts a list item unless a blank line or another item comes before it.
export function paragraphsOf(lines, form = 'text', width = form === 'text' ? wrapWidth(lines) : 0) {
  const out = [];
  let parts = [];
  let kind = '';  // 'item', 'quote' or '' for the paragraph under way
  let prev = '';
  const end = () => {
    if (parts.length) out.push(parts.length === 1 ? parts[0] : joinedLines(parts));
    parts = [];
    kind = '';
    prev = '';
  };
  const add = (text, as = kind) => {
    const t = text.trim();
    if (!t) return;
    if (!parts.length) kind = as;
    parts.push(t);
  };
  for (const raw of lines) {
    const line = trimEndBlanks(raw);
    if (!line.trim()) {
      end();
      continue;
    }
    if (form === 'document') {
      end();
      add(line);
      continue;
    }
    const item = listItem(line, form);
    const fresh = !parts.length || kind === 'item';
    if (form === 'markdown') {
      const quote = /^ {0,3}>/.exec(line);
      if (quote) {
        const inner = line.replace(/^(?: {0,3}> ?)+/, '');
        if (kind !== 'quote') end();
        if (!inner.trim()) end();
        else add(inner, 'quote');
      } else if (item && fresh) {
        end();
        add(item, 'item');
      } else add(line);
      continue;
    }
    if (item && fresh) {
      end();
      add(line, 'item');
    } else if (parts.length && !((width && continues(prev, line, width)) || runsOn(prev, line) || hyphenBreak(prev, line) ||
        danglingWord(prev))) {
      end();
      add(line, item ? 'item' : '');
    } else add(line);
    prev = line;
  }
  end();
  return out;
}

// The printed lines of a paragraph as one, each joined to the next by a space, but where a line
// ends in a hyphen after a letter and the next goes on with a cut word: it starts in small
// letters ("release-" "signing-keyring"), a digit ("UTF-" "8"; not a list item's marker) or
// capitals ("session-" "IDs"), or a capital after a capitalised first part ("Addison-"
// "Wesley", "MS-" "Windows") or after one that is no word alone ("non-" "English", "Anglo-"
// "Saxon"). A hyphen set for a dash after a whole word keeps the space before a capital
// ("…declaring-" "First. That").
function joinedLines(parts) {
  let out = parts[0];
  for (let i = 1; i < parts.length; i++) {
    out += HYPHEN_END.test(parts[i - 1]) && cutWordGoesOn(parts[i - 1], parts[i]) ? parts[i] : ` ${parts[i]}`;
  }
  return out;
}

const HYPHEN_END = /\p{L}-$/u;
// The first parts of compound words that stand alone as no word: prefixes ("non-", "anti-",
// "pre-") and the combining forms of peoples and places in "-o" ("Anglo-", "Franco-", "Sino-").
const WORD_PART =
  /(?:^|[^\p{L}])(?:non|anti|pre|post|pro|un|mid|ex|pan|trans|neo|pseudo|quasi|semi|sub|inter|intra|counter|ultra|\p{L}{2,}o)-$/iu;

// Whether the line after one ending in a hyphen after a letter goes on with a cut word. A
// heading ("providing-" "ARTICLE I.") or a word in capitals longer than a short form
// ("providing-" "WHEREAS the") starts anew; a short form in capitals goes on ("session-" "IDs").
function cutWordGoesOn(prev, line) {
  if (/^\p{Ll}/u.test(line)) return true;
  if (chapterHeading(line) || isEtextHeading(line)) return false;
  if (/^\p{Lu}{2,3}\p{Ll}{0,2}(?!\p{L})/u.test(line) || /^\p{N}(?!\p{N}*[.)]\s)/u.test(line)) return true;
  if (!/^\p{Lu}/u.test(line)) return false;
  const tail = prev.slice(-24);
  return /(?:^|[^\p{L}])\p{Lu}\p{L}*-$/u.test(tail) || WORD_PART.test(tail);
}

// Whether a line ending in a hyphen after a letter goes on in the next, which starts with a
// letter or a digit.
function hyphenBreak(prev, line) {
  return HYPHEN_END.test(prev) && /^\s*[\p{L}\p{N}]/u.test(line);
}

// A printed line without the spaces and tabs at its end (a line may be megabytes long: no
// pattern that tries every run of spaces on the way).
function trimEndBlanks(s) {
  let end = s.length;
  while (end > 0 && (s.charCodeAt(end - 1) === 32 || s.charCodeAt(end - 1) === 9)) end--;
  return end === s.length ? s : s.slice(0, end);
}

// A list item's text as it is narrated (null when the line is none): Markdown's bullets go,
// numbers stay; in a plain text the line stays as printed.
function listItem(line, form) {
  const bullet = /^\s{0,3}[-*+•]\s+(?=\S)/.exec(line);
  if (bullet) return form === 'markdown' ? line.slice(bullet[0].length) : line;
  if (/^\s{0,3}\d{1,3}[.)]\s+\S/.test(line)) return line.trim();
  return null;
}

// The column a hard-wrapped text was wrapped at, or 0 when its lines were not wrapped by hand:
// most lines that another line follows run close to the longest line, and that is short.
export function wrapWidth(lines) {
  const lengths = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i].trim() && lines[i + 1].trim()) lengths.push(columns(lines[i].trimEnd()));
  }
  if (lengths.length < 2) return 0;
  lengths.sort((a, b) => a - b);
  const width = lengths[Math.floor((lengths.length - 1) * 0.95)];
  if (width > MAX_WRAP_WIDTH || width < 20) return 0;
  const median = lengths[Math.floor(lengths.length / 2)];
  return median >= width * 0.6 ? width : 0;
}

// The columns a printed line takes (a line far longer than any wrapped one is not counted out).
function columns(s) {
  if (s.length > MAX_WRAP_WIDTH * 4) return s.length;
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0xDC00 || c > 0xDFFF) n++;
  }
  return n;
}

// Whether a printed line of a wrapped text goes on in the next: it was broken only because the
// next line's first word did not fit (its columns count its indent, as the wrapping did). An
// indented first line starts anew.
function continues(prev, line, width) {
  if (/^\s{2,}/.test(line) && !/^\s{2,}/.test(prev)) return false;
  const firstWord = /^\s*(\S+)/.exec(line)?.[1] ?? '';
  return columns(prev.trimEnd()) + 1 + columns(firstWord) > width - 2;
}

// Whether a printed line still goes on in the next: it stops without a sentence's end and the
// next goes on in small letters (a few wrapped lines, too few to tell their width, or lines a
// tool filled short of the width).
// A quotation closed after a comma, a question or an exclamation goes on in its dialogue tag
// ("…by midsummer,"" "said Jane."; "…for riding!"" "said he.").
function runsOn(prev, line) {
  if (!/^\s*\p{Ll}/u.test(line)) return false;
  return !/[.!?…؟۔:;"'”’»)\]]\s*$/u.test(prev) || /[,!?…؟][_*]*["'”’»]+\s*$/u.test(prev);
}

// Words no sentence or paragraph ends on: articles, conjunctions, prepositions that take what
// follows. A printed line ending in one goes on in the next, whatever letter that starts with
// ("…Miss Bates's gratitude for" "Mrs. Elton's attentions…", "…to us all. And" "Lady Lucas…").
const DANGLING_WORDS = new Set(('a an the and or but nor of to for with from into upon than that whether because ' +
  'though although whose my your our their its ' +
  'في من على إلى الى عن أن لأن بين مع الذي التي الذين لكن حيث عند أو').split(' '));

function danglingWord(prev) {
  const last = /(?:^|\s)([\p{L}']+)$/u.exec(prev.slice(-24))?.[1];
  return !!last && DANGLING_WORDS.has(last.toLowerCase()) && /\S\s+\S/u.test(prev.trim());
}

// Text pasted into a line: its narration lines, cut as a plain text's are.
export function textLines(text) {
  return paragraphsOf(textLinesOf(text)).flatMap(linesOfParagraph);
}

// The headings plain-text e-texts put on a line of their own: "CHAPTER IV.", "Book 2",
// "PART TWO: The Sea", "Chapter Twenty-One", "ACT III", "VOLUME I", "الفصل الأول", "الباب ٣",
// "الفصل الحادي عشر", "فصل 14. الأمن", "المجلد الثاني". A heading is the heading word and its
// number (as book_title.js reads a part's number: digits, a strict Roman numeral, number words)
// alone, or with a short title after a stop, a colon or a dash ("CHAPTER II. Night", "PART TWO:
// The Sea"), or after a space when the title is set apart by its capitals ("Chapter 1 The
// Beginning"). A line that goes on as a sentence ("Part one of the plan had worked.", "Book two
// is better, she said.") is narration.
export function isEtextHeading(line) {
  const s = line.trim();
  if (!s || s.length > 80) return false;
  const head = /^(?:CHAPTER|Chapter|BOOK|Book|PART|Part|ACT|Act|VOLUME|Volume|(?:ال)?(?:فصل|باب|جزء|مجلد))\s+([^\s.:,;—–-]+)(.*)$/u.exec(s);
  if (!head || !partNumber(head[1])) return false;
  let rest = head[2];
  // A number of several words ("Twenty-One", "One Hundred", "الحادي عشر").
  for (let more; (more = /^(?:\s+|-)([^\s.:,;—–-]+)/u.exec(rest)) && numberWord(more[1]);) rest = rest.slice(more[0].length);
  const [, stop, title] = /^\s*([.:—–-]?)\s*(.*)$/u.exec(rest);
  if (!title) return true;
  return headingTitle(title, stop !== '');
}

// The title on a heading's own line: no sentence inside it and no dialogue. After a bare space
// it must be short and stand out by its capitals (a script without them: a few words).
function headingTitle(title, stopped) {
  const words = title.split(/\s+/);
  if (/["“”«»]/u.test(title) || (!stopped && (title.length > 60 || words.length > 10))) return false;
  const capitals = allCaps(title) || titleCase(title);
  const caseless = !/[\p{Lu}\p{Ll}]/u.test(title) && words.length <= 4;
  const inner = title.replace(/[.!?؟]$/u, '');
  // Commas and a closing stop only in a title set in capitals ("ACT III, SCENE 2").
  if (innerStop(inner) || (inner !== title && !capitals)) return false;
  if (/[,،]/u.test(inner) && !capitals) return false;
  return stopped || capitals || caseless;
}

// A line that titles the heading before it, in either script ("1790 George Washington",
// "The Senate in Winter", "MORNING", "سورة الكهف"): it reads as a title, not as a sentence. In
// Latin letters it is set in capitals or in title case (a number or a year may come first); in
// a script without capitals it is a few words. No sentence end in it or at its end, no
// dialogue, no verse. In doubt it is narration: a title narrated once costs less than a
// chapter's first sentence lost ("The rain had not stopped since Tuesday").
function chapterTitle(line) {
  const s = line.trim();
  if (!s || !/\p{L}/u.test(s) || /^\p{Ll}/u.test(s) || s.length > 80) return false;
  if (/["“”«»\uFD3E\uFD3F\u06DD]/u.test(s) || /[.,;:!?…؟،؛۔]$/u.test(s) || innerStop(s)) return false;
  if (!/[\p{Lu}\p{Ll}]/u.test(s)) return s.split(/\s+/).length <= 4;
  const named = s.replace(/^[\p{N}\s.,:–—-]+(?=\p{L})/u, '');
  return allCaps(named) || titleWords(named);
}

// Words of English a title leaves in small letters: articles, conjunctions, prepositions.
const TITLE_SMALL_WORDS = new Set(('a an the and or nor but of in on at to by for with from into onto upon over ' +
  'under about after before between through as per via vs than').split(' '));

// "The Senate in Winter", "A Man of Humanity": each word starts with a capital or is one a title
// leaves small ("The rain had not stopped" and "We saw him go" are sentences).
function titleWords(line) {
  const words = line.split(/\s+/);
  return /^\p{Lu}/u.test(words[0]) && words.every((w) => !/^\p{Ll}/u.test(w) || TITLE_SMALL_WORDS.has(w.toLowerCase()));
}

// A sentence's end inside a line: "!", "?", "…", ";" before more, or a full stop after a word
// that is no initial or short title ("Dr. Haddad Comes Home" has none).
function innerStop(s) {
  return /[!?…؟;؛۔]./u.test(s) || /(?:^|\s)(?!\p{Lu}\p{Ll}{0,2}\.\s)\S+\.\s/u.test(s);
}

function allCaps(line) {
  return /\p{Lu}/u.test(line) && !/\p{Ll}/u.test(line);
}

// "The Senate in Winter": every word of four letters or more starts with a capital, and no
// quotation marks (a line of dialogue is narration).
function titleCase(line) {
  const words = line.trim().split(/\s+/);
  return !/["“”«»]/u.test(line) && /^\p{Lu}/u.test(words[0]) &&
    words.every((w) => !/^\p{Ll}/u.test(w) || w.length < 4);
}

// The parts before and after the chapters that e-texts head the same way: "PREFACE",
// "Introduction", "EPILOGUE.", "المقدمة".
const NAMED_PART = /^(?:PREFACE|FOREWORD|INTRODUCTION|PROLOGUE|EPILOGUE|AFTERWORD|Preface|Foreword|Introduction|Prologue|Epilogue|Afterword|المقدمة|مقدمة|تمهيد|الخاتمة|خاتمة)\.?$/u;

// The e-text headings of a plain text's printed lines: [{at, title, skip}] where a heading line
// stands alone between blank lines (or the text's edges), or is followed at once by its title
// line and then a blank line; `skip` counts the lines it takes. A named part (a preface, an
// epilogue) is a heading only in a text that has numbered ones: alone, "Introduction" may be
// a word of the text.
export function etextHeadings(lines) {
  const out = [];
  let numbered = false;
  const blank = (i) => i < 0 || i >= lines.length || !lines[i].trim();
  const isHeading = (line) => isEtextHeading(line) || NAMED_PART.test(line.trim());
  for (let i = 0; i < lines.length; i++) {
    if (!blank(i - 1)) continue;
    if (isEtextHeading(lines[i])) numbered = true;
    else if (!NAMED_PART.test(lines[i].trim())) continue;
    const heading = lines[i].trim().replace(/[.:]$/, '');
    if (blank(i + 1)) {
      // A title alone in the next paragraph; a first sentence ("It was late.") stays narration.
      let j = i + 1;
      while (j < lines.length && blank(j)) j++;
      const titled = j < lines.length && blank(j + 1) && chapterTitle(lines[j]);
      if (titled && !isHeading(lines[j])) out.push({ at: i, title: `${heading} — ${lines[j].trim()}`, skip: j - i + 1 });
      else out.push({ at: i, title: heading, skip: 1 });
    } else if (blank(i + 2) && chapterTitle(lines[i + 1]) && !isHeading(lines[i + 1])) {
      out.push({ at: i, title: `${heading} — ${lines[i + 1].trim()}`, skip: 2 });
    }
  }
  return numbered ? out : [];
}
