// Where a paragraph's sentences end, as a reader would hear them. A wrong end makes a fragment
// line ("By 6 a.m." spoken alone, with a pause after it), a missed one only a longer line: where
// the text leaves it open, the sentence goes on. This walk finds each candidate end and judges it
// by a few characters on either side, so a paragraph of tens of megabytes costs time in
// proportion to it; the rules for each class of end live beside it: short forms and the titles,
// names, measures and times among them (sentence_short_forms.js, sentence_titles.js,
// sentence_names.js, sentence_times.js), lists (sentence_lists.js), quotations and dialogue tags
// (sentence_dialogue.js), ellipses and citations (sentence_marks.js), verses (sentence_verses.js).

import { dialogueTagAt, interjectionAlone, quotedName } from './sentence_dialogue.js';
import { countedNumberEnds, follows, listItemAt, listMarker } from './sentence_lists.js';
import { citationAt, ellipsisEnds, spacedDots } from './sentence_marks.js';
import { bare, DIGIT, wordAt } from './sentence_scan.js';
import { shortFormGoesOn, shortFormLast } from './sentence_short_forms.js';
import { ENDS_IN_PAREN_NUMBER, HAS_PAREN_NUMBER, HAS_VERSE_MARK, PAREN_NUMBER, VERSE_MARK, VerseNumbers } from './sentence_verses.js';
import { speechVerb } from './speech_verbs.js';

export { VERSE_END } from './sentence_verses.js';
export { loneShortForm } from './sentence_short_forms.js';

const CLOSERS = '"\'\u201D\u2019\u00BB)\\]}\u203A\u300D\u300F';
// What may end a sentence: end marks (with the quotes and brackets that close after them, and a
// footnote's number: "… rose. [12] Then"), a verse marker or a verse number in parentheses,
// before white space, or before a dash that runs on to a capital with no space, as old texts set
// a change of thought ("…what you mean.--Where is my father?--When are we…"). Groups: the end
// marks, the closers.
const END_CANDIDATE = `(?:([.!?\u2026\u061F\u06D4]+)|${VERSE_MARK}|${PAREN_NUMBER})([${CLOSERS}]*)(?:\u0020?\\[[0-9]{1,3}\\])?` +
  `(?:(?=\\s)|(?:--|\u2014)(?=["'\u201C\u2018]?\\p{Lu}))`;

// Whether the end marks `marks` at `mark` (closed by quotes or brackets when `closed`) end a
// sentence before `next`.
function endsAt(text, start, mark, marks, closed, next) {
  const first = text[next] ?? '';
  if (!first) return false;
  // A small Latin letter goes on with the same sentence ("e.g. this", "… and then").
  if (/\p{Ll}/u.test(first)) return false;
  // A dialogue tag after a quotation ("…?" Margaret asked; «…» قالت).
  if (closed) {
    if (/[?!\u061F\u2026]/u.test(marks) ? dialogueTagAt(text, next) : speechVerb(bare(wordAt(text, next)))) return false;
  }
  // Stray punctuation: the end, if any, comes after it.
  if (!/[\p{L}\p{N}"'`“‘«(\[¿¡]/u.test(first)) return false;
  // A parenthesis or bracket that cites or glosses the sentence before it, or any after a closing
  // quote or bracket ("… before [...]" (Reed 12).).
  if (first === '(' || first === '[') {
    if (closed || citationAt(text, next)) return false;
  }
  if (!closed && marks !== '.' && quotedName(text, start, mark)) return false;
  // An interjection alone ("Oh! Miss Woodhouse, what can we do?", "Ah! I see") calls out the
  // sentence after it: said alone it would be a take of one word.
  if (!closed && /^[!?]$/.test(marks) && interjectionAlone(text, start, mark)) return false;
  const dots = spacedDots(text, mark, start);
  if (marks.includes('\u2026') || marks.length >= 3 || dots === 3) {
    return ellipsisEnds(text, start, mark, next, marks, dots);
  }
  if (marks !== '.' || dots > 1) return true;
  // A full stop after a space is a symbol ("The . (dot) character"), not an end.
  if (/\s/.test(text[mark - 1] ?? '')) return false;
  // A number never starts a sentence but a list item's marker ("… at 9. 10 men came").
  if (DIGIT.test(first) && !listItemAt(text, next)) return false;
  return !shortFormGoesOn(text, start, mark, next);
}

// Whether a short text holds more than one line's worth of verse: a verse marker and another
// sentence, or a verse number in parentheses that ends a verse before more text (a lone "(٣)" in
// prose does not).
export function holdsVerses(text) {
  if (HAS_VERSE_MARK.test(text)) return [...sentencesOf(text)].length > 1;
  if (!HAS_PAREN_NUMBER.test(text)) return false;
  return [...sentencesOf(text)].slice(0, -1).some((p) => ENDS_IN_PAREN_NUMBER.test(p));
}

// A paragraph's sentences, unsqueezed: a sentence ends at ".", "!", "?", "…", "؟" and "۔" (with
// the quotes and brackets that close after them) or a verse end, before a space and the start
// of the next sentence; a list item's marker starts its item, and a full stop after a short
// form its sentence goes on after, inside a number, or before a small letter ends none.
export function* sentencesOf(text) {
  let start = 0;
  // A pattern of its own: several texts may be cut at once, each a step at a time.
  const candidates = new RegExp(END_CANDIDATE, 'gu');
  const verses = new VerseNumbers(text);
  let marker = null;
  for (let m; (m = candidates.exec(text));) {
    const end = m.index + m[0].length;
    let next = end;
    while (next < text.length && /\s/.test(text[next])) next++;
    candidates.lastIndex = Math.max(next, end);
    const [, marks, closers] = m;
    if (!marks) {
      // A verse marker, or a number in parentheses that may be one.
      if (next < text.length && (m[0][0] !== '(' || verses.isVerseEnd(m.index))) {
        yield text.slice(start, end);
        start = next;
      }
      continue;
    }
    const mark = m.index;
    // A list item's marker ("1.", "b.)", "• iv.") starts its item: at a sentence's start or after
    // a colon it ends nothing, and the next in its count starts the next item; the number of a
    // noun that takes one ("chapter 2.") ends its item when the next marker follows it.
    if (marks === '.' && text[mark - 1] !== '.') {
      const item = listMarker(text, start, mark);
      if (item) {
        if (item.opens) {
          marker = item.ways;
          continue;
        }
        if (countedNumberEnds(text, item, next, marker)) {
          yield text.slice(start, end);
          start = next;
          continue;
        }
        if (item.next && follows(marker, item.ways)) {
          yield text.slice(start, item.from);
          start = item.from;
          marker = item.ways;
          continue;
        }
      }
    }
    if (endsAt(text, start, mark, marks, closers !== '', next) && !shortFormLast(text, next)) {
      yield text.slice(start, end);
      start = next;
    }
  }
  if (start < text.length) yield text.slice(start);
}
