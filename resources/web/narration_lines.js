// A paragraph as narration lines: a short paragraph is one line, a longer one a sentence a
// line, and a sentence longer than LINE_BOUND is cut at its strongest inner break. Every pass
// here walks its text once, so a paragraph of tens of megabytes costs time in proportion to it.

import { VERSE_END, holdsVerses, loneShortForm, sentencesOf } from './sentence_ends.js';

// The longest narration line, in characters not counting vowel and other combining marks (a
// fully vowelled Arabic verse carries a mark on almost every letter). 300 characters are about
// 20 seconds of speech: the voices keep an even pace and pitch over that span (longer takes
// drift and the cloned voices start to ramble), a read-along book highlights a span a listener
// can follow, and a line that was misread can be narrated again on its own.
export const LINE_BOUND = 300;

// A paragraph up to this many characters is narrated as one line (about a dozen seconds).
export const LONG_PARAGRAPH = 200;

// A cut for length leaves at least this much on either side when it can.
const MIN_PIECE = 40;

// The length that LINE_BOUND limits: characters but combining marks.
export function lineLength(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x300) n++;
    else if (c >= 0xDC00 && c <= 0xDFFF) continue;  // the second half of a pair
    else if (!isMark(c)) n++;
  }
  return n;
}

const MARK_CHAR = /\p{M}/u;
function isMark(code) {
  return MARK_CHAR.test(String.fromCharCode(code));
}

// A paragraph's sentences, each whole, with single spaces (see sentence_ends.js).
export function sentences(paragraph) {
  return [...sentencesOf(String(paragraph ?? ''))].map(squeeze).filter(Boolean);
}

// Single spaces (most sentences have them already: no new string then).
const squeeze = (s) => (/[^\S ]| {2}/.test(s) ? s.replace(/\s+/g, ' ') : s).trim();

// A line that no one would narrate alone: punctuation only, a lone number or a lone
// abbreviation ("ART.", "20.", "U.S.", "II.").
export function isFragment(text) {
  const s = text.trim();
  if (!/[\p{L}\p{N}]/u.test(s)) return true;
  if (/\s/.test(s) || s.length > 12) return false;
  if (/^[\p{N}.,:;()\-–\uFD3E\uFD3F\u06DD]+$/u.test(s)) return true;
  const word = s.replace(/^[("'“‘«]+|[.):,;]+$/gu, '');
  return s.endsWith('.') && loneShortForm(word.replace(/\.$/, ''));
}

// A paragraph's narration lines: itself when short and holds one verse at most, else its
// sentences; a fragment goes with the sentence after it (the last with the one before); a
// sentence over LINE_BOUND is cut (see cutToBound).
export function* paragraphLines(paragraph) {
  const text = String(paragraph ?? '');
  if (text.length <= LONG_PARAGRAPH * 2 && lineLength(text) <= LONG_PARAGRAPH && !holdsVerses(text)) {
    const line = squeeze(text);
    if (line) yield line;
    return;
  }
  let held = '';
  let last = '';
  for (const raw of sentencesOf(text)) {
    const sentence = squeeze(raw);
    if (!sentence) continue;
    if (isFragment(sentence)) {
      held = held ? `${held} ${sentence}` : sentence;
      continue;
    }
    if (last) yield* cutToBound(last);
    last = held ? `${held} ${sentence}` : sentence;
    held = '';
  }
  if (held) last = last ? `${last} ${held}` : held;
  if (last) yield* cutToBound(last);
}

export function linesOfParagraph(paragraph) {
  return [...paragraphLines(paragraph)];
}

// Breaks inside a sentence, strongest first: a verse-end marker, ";" "؛", ":", a dash, "،" ",".
const BREAK_RANK = new Map([[';', 5], ['\u061B', 5], [':', 4], ['\u2014', 3], ['\u2013', 3], ['\u060C', 2], [',', 2]]);

// A sentence as lines of LINE_BOUND characters at most (text with single spaces): each cut at
// the strongest break that leaves a line within the bound, the last of its kind, else between
// words (see wordBreakRank); a word that fits a line is never cut, and only a run without spaces
// longer than the bound (not a word of any language) is cut at the bound, never inside a letter
// with its marks.
export function* cutToBound(sentence) {
  // No more characters than the bound, so no more letters either.
  if (sentence.length <= LINE_BOUND) {
    yield sentence;
    return;
  }
  let pos = 0;
  const n = sentence.length;
  while (pos < n) {
    // Where LINE_BOUND characters from pos end, with the marks of the last.
    let limit = pos;
    let count = 0;
    while (limit < n && count < LINE_BOUND) {
      const c = sentence.charCodeAt(limit);
      limit += c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
      if (c < 0x300 || !isMark(c)) count++;
    }
    while (limit < n && isMark(sentence.charCodeAt(limit))) limit++;
    if (limit >= n) {
      yield sentence.slice(pos).trim();
      return;
    }
    const cut = bestBreak(sentence, pos, limit);
    const line = sentence.slice(pos, cut).trim();
    if (line) yield line;
    pos = cut;
    while (pos < n && sentence[pos] === ' ') pos++;
  }
}

// Words that open a clause: a cut between words falls before one when it can.
const CLAUSE_OPENERS = new Set([
  'and', 'but', 'or', 'nor', 'which', 'that', 'who', 'whom', 'whose', 'when', 'where', 'while', 'because',
  'although', 'though', 'unless', 'until', 'whereas', 'ثم', 'الذي', 'التي', 'الذين', 'اللذان', 'اللتان', 'لكن',
  'حيث', 'بينما', 'لأن', 'عندما',
]);

// Words that lean on the word after them: a line ends on one only when it must.
const LEANING_WORDS = new Set([
  'a', 'an', 'the', 'of', 'to', 'in', 'on', 'at', 'by', 'for', 'with', 'from', 'into', 'upon', 'as', 'than', 'my', 'your',
  'his', 'her', 'its', 'our', 'their', 'في', 'من', 'إلى', 'على', 'عن', 'مع', 'بين',
]);

// The end of the line that starts at pos and may run to limit (limit < the text's end).
function bestBreak(s, pos, limit) {
  let best = -1;
  let bestRank = -2;
  let lastSpace = -1;
  const rest = s.length;
  for (let i = limit; i > pos; i--) {
    // A cut before s[i]: after a space, or after a dash.
    const before = s[i - 1];
    if (s[i] === ' ' || (before === '\u2014' && s[i] !== ' ')) {
      const roomy = i - pos >= MIN_PIECE && rest - i >= MIN_PIECE;
      if (s[i] === ' ' && lastSpace < 0) lastSpace = i;
      if (!roomy) continue;
      const mark = s[i] === ' ' ? s[i - 1] : before;
      let rank = BREAK_RANK.get(mark) ?? 0;
      if (s[i] === ' ' && VERSE_END.test(s.slice(Math.max(pos, i - 7), i))) rank = 6;
      if (s[i] === ' ' && /[.!?\u061F]/.test(mark)) rank = Math.max(rank, 1);
      if (rank <= 1 && s[i] === ' ') rank = wordBreakRank(s, pos, i, rank, i - pos >= LINE_BOUND / 2);
      if (rank > bestRank) {
        bestRank = rank;
        best = i;
      }
    }
  }
  if (best > 0) return best;
  // A word that fits a line is never cut: it starts the next line, however short this one is.
  if (lastSpace > pos && (lastSpace - pos >= MIN_PIECE || runFrom(s, lastSpace + 1) <= LINE_BOUND)) return lastSpace;
  // No space after the line's first few words: the rest of the window is one run, no word.
  return limit;
}

// How a cut at the space s[i] between two words ranks beside the other such cuts: before a word
// that opens a clause is better (when it leaves a line at least half full); after a word that
// leans on the next ("the | river") worse; between two capitalised words ("United | States",
// "Dr. | Haddad") or after a short form ("Fig. | 3") only when there is no other.
function wordBreakRank(s, pos, i, rank, halfFull) {
  let from = i;
  while (from > pos && i - from < 40 && s[from - 1] !== ' ') from--;
  const last = s.slice(from, i);
  let to = i + 1;
  while (to < s.length && to - i < 40 && s[to] !== ' ') to++;
  const next = s.slice(i + 1, to);
  if ((/^\p{Lu}/u.test(last) && /^["'“‘(]?\p{Lu}/u.test(next)) || (last.endsWith('.') && loneShortForm(last.slice(0, -1)))) return -1;
  if (rank) return rank;
  if (LEANING_WORDS.has(last.toLowerCase())) return -0.5;
  const word = next.replace(/[^\p{L}]+$/u, '');
  return halfFull && (CLAUSE_OPENERS.has(word.toLowerCase()) || /^و\p{L}/u.test(word)) ? 0.5 : 0;
}

// The length of the run without spaces that starts at `at`, up to a line's worth and one.
function runFrom(s, at) {
  let to = at;
  while (to < s.length && to - at <= LINE_BOUND && s[to] !== ' ') to++;
  return to - at;
}
