// A manuscript's text as a book's chapters and narration lines. The readers hand over plain
// text with "# " heading lines and never cut chapters; the page cuts at the headings, takes the
// title and author from a Markdown front matter block, joins the printed lines of hard-wrapped
// paragraphs and splits long paragraphs at sentence ends, so that every narration line is a
// whole sentence or a whole paragraph.

// A paragraph up to this many characters is narrated as one line; a longer one is narrated a
// sentence a line (about a dozen seconds of speech).
export const LONG_PARAGRAPH = 200;

// Hard-wrapped e-texts break lines at 60–80 columns; text whose lines run longer was not
// wrapped by hand (a word processor's paragraph is one line).
const MAX_WRAP_WIDTH = 100;

const ARABIC_LETTER = /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF]/gu;
const LATIN_LETTER = /[A-Za-z\u00C0-\u024F]/gu;

function count(text, re) {
  re.lastIndex = 0;
  let n = 0;
  while (re.exec(text)) n++;
  return n;
}

// Letters of the Arabic and of the Latin script in a text.
export function scriptCounts(text) {
  const s = String(text ?? '');
  return { ar: count(s, ARABIC_LETTER), en: count(s, LATIN_LETTER) };
}

// The language a text is written in, by the script most of its letters belong to; `fallback`
// when it has no letters of either.
export function scriptLang(text, fallback = 'en') {
  const { ar, en } = scriptCounts(text);
  if (!ar && !en) return fallback;
  return ar > en ? 'ar' : 'en';
}

// A Markdown front matter block at the very start of a text ("---", "key: value" lines,
// "---" or "..."): its title and author, and the text after it. A text without one comes back
// whole, with no facts.
export function frontMatter(text) {
  const s = String(text ?? '');
  const lines = s.split('\n');
  if (lines[0]?.replace(/^\uFEFF/, '').trim() !== '---') return { facts: {}, body: s };
  const facts = {};
  for (let i = 1; i < Math.min(lines.length, 200); i++) {
    const line = lines[i].replace(/\r$/, '');
    if (line.trim() === '---' || line.trim() === '...') {
      return { facts, body: lines.slice(i + 1).join('\n') };
    }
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

function unquote(v) {
  const s = v.trim();
  const m = /^(["'])(.*)\1$/.exec(s);
  return (m ? m[2] : s).trim();
}

// The chapters of a manuscript result ({title, chapters: [{title, text}]}): each reader's
// chapter cut at its "# " heading lines. Text before a chapter's first heading keeps that
// chapter's own title, else the book's; a heading with nothing under it before the next one
// (a part's title) goes before the next chapter's title; one at the very end is left out.
// Each chapter comes as {title, paragraphs}.
// `markdown`: the text is Markdown's, whose paragraphs run on over single line breaks.
export function cutChapters(chapters, bookTitle = '', markdown = false) {
  const out = [];
  const width = markdown ? Infinity : wrapWidth(chapters.flatMap((c) => String(c?.text ?? '').split('\n')));
  let pending = '';  // headings still waiting for text of their own
  for (const c of chapters) {
    const own = typeof c?.title === 'string' ? c.title.trim() : '';
    let title = own;
    let lines = [];
    let headed = false;
    const close = () => {
      const paragraphs = paragraphsOf(lines, width);
      if (paragraphs.length) {
        const named = title || (headed ? '' : bookTitle);
        out.push({ title: pending ? [pending, named].filter(Boolean).join(' — ') : named, paragraphs });
        pending = '';
      } else if (headed && title) {
        pending = pending ? `${pending} — ${title}` : title;
      }
      lines = [];
    };
    for (const raw of String(c?.text ?? '').split('\n')) {
      const line = raw.replace(/\r$/, '');
      if (line.startsWith('# ')) {
        close();
        title = line.slice(2).trim();
        headed = true;
      } else lines.push(line);
    }
    close();
  }
  return out;
}

// The paragraphs of a run of text lines: blank lines end paragraphs; the printed lines of a
// text wrapped at `width` columns are joined (all lines of a block when the width is Infinity,
// as in Markdown); lines of a text that was not wrapped (width 0) are paragraphs each.
export function paragraphsOf(lines, width = wrapWidth(lines)) {
  const out = [];
  let current = '';
  let prev = '';
  const end = () => {
    const p = current.replace(/\s+/g, ' ').trim();
    if (p) out.push(p);
    current = '';
    prev = '';
  };
  for (const raw of lines) {
    const line = raw.replace(/[\t ]+$/, '');
    if (!line.trim()) {
      end();
      continue;
    }
    if (current && !(width ? continues(prev, line, width) : runsOn(prev, line))) end();
    current = current ? `${current} ${line.trim()}` : line.trim();
    prev = line;
  }
  end();
  return out;
}

// The column a hard-wrapped text was wrapped at, or 0 when its lines were not wrapped by hand:
// most lines that another line follows run close to the longest line, and that is short.
export function wrapWidth(lines) {
  const lengths = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i].trim() && lines[i + 1].trim()) lengths.push(chars(lines[i].trimEnd()));
  }
  if (lengths.length < 2) return 0;
  const sorted = [...lengths].sort((a, b) => a - b);
  const width = sorted[Math.floor((sorted.length - 1) * 0.95)];
  if (width > MAX_WRAP_WIDTH || width < 20) return 0;
  const median = sorted[Math.floor(sorted.length / 2)];
  return median >= width * 0.6 ? width : 0;
}

const chars = (s) => [...s].length;

const LIST_ITEM = /^\s*([-*+•]|\d{1,3}[.)])\s/;

// Whether a printed line of a wrapped text goes on in the next: it was broken only because the
// next line's first word did not fit. A list item, an indented first line or a line with room
// left for the next word starts anew.
function continues(prev, line, width) {
  if (LIST_ITEM.test(line)) return false;
  if (width === Infinity) return true;
  if (/^\s{2,}/.test(line) && !/^\s{2,}/.test(prev)) return false;
  const firstWord = line.trim().split(/\s/)[0];
  return chars(prev.trim()) + 1 + chars(firstWord) > width - 2;
}

// Whether a line of a text not wrapped by hand still goes on in the next: it stops without a
// sentence's end and the next goes on in small letters (a few wrapped lines, too few to tell
// their width).
function runsOn(prev, line) {
  return !/[.!?…؟۔:;"'”’»)\]]\s*$/u.test(prev) && /^\s*\p{Ll}/u.test(line) && !LIST_ITEM.test(line);
}

// Titles and words that a full stop follows without ending the sentence.
const ABBREVIATIONS = new Set([
  'mr', 'mrs', 'ms', 'mx', 'dr', 'prof', 'st', 'sr', 'jr', 'capt', 'col', 'gen', 'lt', 'sgt', 'rev', 'hon',
  'mt', 'ft', 'vs', 'no', 'nos', 'fig', 'figs', 'vol', 'vols', 'pp', 'p', 'cf', 'e.g', 'i.e', 'viz', 'approx',
  'inc', 'ltd', 'co', 'corp', 'dept', 'est', 'gov', 'messrs', 'mme', 'mlle', 'op', 'ch', 'chap', 'sec',
]);

const END_MARK = /[.!?…؟۔]/u;
const CLOSERS = /["'”’»)\]}›」』]/u;

// A paragraph's sentences, each whole: a sentence ends at ".", "!", "?", "…" or the Arabic "؟"
// (with the quotes and brackets that close after it) before a space and the start of the next
// sentence; a full stop after an abbreviation or an initial, inside a number, or followed by a
// small letter ends none.
export function sentences(paragraph) {
  const text = String(paragraph ?? '').replace(/\s+/g, ' ').trim();
  const out = [];
  let start = 0;
  let i = 0;
  while (i < text.length) {
    if (!END_MARK.test(text[i])) {
      i++;
      continue;
    }
    let j = i;
    while (j + 1 < text.length && END_MARK.test(text[j + 1])) j++;
    while (j + 1 < text.length && CLOSERS.test(text[j + 1])) j++;
    if (text[j + 1] === ' ' && endsSentence(text, start, i, j + 2)) {
      out.push(text.slice(start, j + 1).trim());
      start = j + 2;
    }
    i = j + 1;
  }
  const rest = text.slice(start).trim();
  if (rest) out.push(rest);
  return out;
}

function endsSentence(text, start, mark, next) {
  const after = text.slice(next);
  const first = after.match(/^[^\s]/u)?.[0] ?? '';
  if (!first) return false;
  // A small Latin letter goes on with the same sentence ("e.g. this", "… and then").
  if (/\p{Ll}/u.test(first)) return false;
  if (text[mark] !== '.') return true;
  const word = /([\p{L}.]+)$/u.exec(text.slice(start, mark))?.[1] ?? '';
  if (!word) return true;
  // An initial ("J. R. Tolkien") or an abbreviation.
  if (/^\p{Lu}$/u.test(word)) return false;
  return !ABBREVIATIONS.has(word.toLowerCase());
}

// A paragraph's narration lines: itself when short, else its sentences.
export function paragraphLines(paragraph) {
  return chars(paragraph) <= LONG_PARAGRAPH ? [paragraph] : sentences(paragraph);
}

// Text pasted into a line: its narration lines, cut as a manuscript's are.
export function textLines(text) {
  return paragraphsOf(String(text ?? '').replace(/\r\n?/g, '\n').split('\n')).flatMap(paragraphLines);
}
