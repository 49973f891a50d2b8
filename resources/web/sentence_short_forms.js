// Short forms a full stop follows: whether the sentence goes on after one, told by the class of
// the short form (a title, a part of a name or a measure, a time or an era, a day, a number's
// word, an initial) and by the word after it.

import { arabicLetter, bare, DIGIT, ROMAN, wordAt, wordBefore } from './sentence_scan.js';
import { leadingReference } from './sentence_lists.js';
import { NAME_PART_WORDS, namePartGoesOn } from './sentence_names.js';
import { timeGoesOn, weekdayGoesOn } from './sentence_times.js';
import { isTitle, TITLE_WORDS, titleGoesOn } from './sentence_titles.js';
import { sentenceOpener } from './sentence_words.js';

// Short forms a full stop follows without ending the sentence, whatever comes next (compared
// in small letters, without their last dot).
const ABBREVIATIONS = new Set([
  'mt', 'ft', 'vs', 'nos', 'fig', 'figs', 'eq', 'eqs', 'vol', 'vols', 'pp', 'p', 'cf', 'e.g', 'i.e', 'viz', 'approx',
  'dept', 'est', 'op', 'ch', 'chap', 'sec', 'secs', 'sess', 'cong', 'stat', 'cl', 'par', 'amend', 'supp', 'n°', 'nº',
  'jan', 'feb', 'mar', 'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec', 'wm', 'chas', 'thos', 'jas',
  'geo', 'edw', 'jno', 'robt', 'benj', 'saml', 'richd', 'danl', 'fredk', 'nathl', 'eliz', 'margt',
]);
// Short forms that are words too ("No. 5" and "he said no."): a sentence goes on after them only
// before a number.
const NUMBER_WORDS = new Set(['no', 'art', 'arts']);
// "c. 1500", "ca. 1500": before a number only.
const CIRCA = new Set(['c', 'ca', 'circ']);
// An era before a year ("c. AD 900", "ca. B.C. 300").
const ERA = /^(?:A\.?D|B\.?C|B\.?C\.?E|C\.?E)$/;
// Capitals with inner stops ("U.S", "D.C", "J.R.R"): a country's or a person's short form.
const DOTTED_CAPITALS = /^(\p{Lu}\.)+\p{Lu}$/u;

// An initial ("J. R. Tolkien"), a short form in capitals with inner dots ("U.S", "H.R") or a
// short form of ABBREVIATIONS, which no full stop after ends a sentence.
export function abbreviation(word, next) {
  if (!word) return false;
  if (ABBREVIATIONS.has(word.toLowerCase())) return true;
  // (A small Latin letter first: no initial, capitals or numeral.)
  const first = word.charCodeAt(0);
  if (first >= 0x61 && first <= 0x7A) return false;
  if (/^\p{Lu}$/u.test(word) || DOTTED_CAPITALS.test(word)) return true;
  // A Roman numeral before a capital ("ART. II. Spain").
  return ROMAN.test(word) && /\p{Lu}/u.test(next);
}

// A lone short form ("Dr.", "U.S.", "II.", "ART.", "د.", "Co.") with its full stop taken off: no
// line of its own. ("No." is a reply too: it keeps its line.)
export function loneShortForm(word, small = word.toLowerCase()) {
  if (KNOWN.has(small)) {
    return ABBREVIATIONS.has(small) || NAME_PART_WORDS.has(small) || isTitle(word, small) || (NUMBER_WORDS.has(small) && small !== 'no');
  }
  return abbreviation(word, 'A') || arabicLetter(word) || (small.includes('.') && isTitle(word, small));
}

// The short forms of every class, in small letters (initials, capitals and numerals aside).
const KNOWN = new Set([...ABBREVIATIONS, ...NUMBER_WORDS, ...TITLE_WORDS, ...NAME_PART_WORDS]);

// Whether all that is left of the paragraph at `at` is a lone short form ("… at noon. ART."):
// it stays with the sentence before it.
export function shortFormLast(text, at) {
  let end = at;
  while (end < text.length && end - at <= 12 && !/\s/.test(text[end])) end++;
  if (end - at > 12 || text[end - 1] !== '.') return false;
  // (Forward, so that a run of spaces is crossed once, by the sentence it ends.)
  for (let i = end; i < text.length; i++) if (!/\s/.test(text[i])) return false;
  return loneShortForm(text.slice(at, end - 1));
}

// Whether the full stop at `mark` closes a short form that its sentence goes on after.
export function shortFormGoesOn(text, start, mark, next) {
  const { word, from } = wordBefore(text, mark, start);
  if (!word) return false;
  const small = word.toLowerCase();
  const numberNext = DIGIT.test(text[next]);
  const time = timeGoesOn(text, start, small, from, next);
  if (time !== null) return time;
  // "Miller v. Ohio": a "v." between two capitalised names.
  if (word === 'v' && /^\p{Lu}/u.test(text[next]) && /\p{Lu}[\p{L}'\u2019.-]*,?\s+$/u.test(text.slice(Math.max(start, from - 24), from))) return true;
  // "Step 1. Whisk …", "Part 2. The …", "الخطوة ٣. اخلط …": a reference noun and its number open a sentence.
  if ((DIGIT.test(word[0]) || ROMAN.test(word)) && leadingReference(text, start, from)) return true;
  if (small === 'al' && /\bet $/.test(text.slice(Math.max(start, from - 3), from))) return numberNext || /[([]/.test(text[next]);
  // ("C." in capitals is an initial.)
  if ((CIRCA.has(small) && word !== 'C') || NUMBER_WORDS.has(small)) {
    const after = bare(wordAt(text, next));
    return numberNext || (small !== 'no' && (ROMAN.test(after) || (small !== 'art' && ERA.test(after))));
  }
  const weekday = weekdayGoesOn(text, word, small, next);
  if (weekday !== null) return weekday;
  // A single Arabic letter is a short form ("د. أحمد", "ص. ١٢", "م. سامي") or a list marker.
  if (arabicLetter(word)) return true;
  if (!loneShortForm(word, small)) return false;
  // A short form that opens its sentence ("N.B. All…", "P.S. The…") is no sentence alone.
  if (/^[\s"'“‘(\[]*$/u.test(text.slice(start, from))) return true;
  const nextWord = bare(wordAt(text, next));
  if (isTitle(word, small)) return titleGoesOn(word, small, nextWord);
  const namePart = namePartGoesOn(text, start, word, small, from, next, nextWord);
  if (namePart !== null) return namePart;
  // A country's short form closes a sentence before a word that starts one ("…to the U.S. It
  // was…"); a person's initials go on into the name.
  if (DOTTED_CAPITALS.test(word)) return !sentenceOpener(nextWord);
  return abbreviation(word, text[next]);
}
