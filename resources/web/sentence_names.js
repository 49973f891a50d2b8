// Short forms inside names and measures: a street's, a company's or a body's short form goes on
// with the name it is part of ("the Elm Ave. Baptist Church", "the Northern Ry. Co. line",
// "Fed. Spec. 210"), a unit after a number with the measure ("5 ft. 3 in.", "10 mm. i.d. Glass
// tubing"). Before a word that starts sentences the name or the measure is over: "…at
// Harlow & Co. She knew" ends its sentence, as "Acme Inc. The firm…" and "John Hale Jr. He…".

import { DIGIT, numberBefore, wordBefore } from './sentence_scan.js';
import { acronymBefore } from './sentence_titles.js';
import { sentenceOpener } from './sentence_words.js';

// Short forms that are part of a name, each class as written in one (with a capital).
const NAME_PART_CLASSES = {
  street: ['ave', 'av', 'blvd', 'rd', 'st', 'sq', 'pl', 'ln', 'ct', 'hwy', 'pkwy', 'rte', 'ter', 'terr', 'cres', 'mt',
    'ft', 'pt', 'bldg', 'apt', 'ste', 'rm', 'dist', 'twp'],
  company: ['co', 'cos', 'corp', 'inc', 'ltd', 'llc', 'plc', 'bros', 'ry', 'rwy', 'assn', 'assoc', 'natl', 'intl',
    'mfg', 'ind', 'inds', 'mkt'],
  body: ['dept', 'div', 'univ', 'inst', 'soc', 'acad', 'coll', 'hosp', 'fed', 'govt', 'mil', 'spec', 'std',
    'comm', 'cttee', 'bd'],
  // after a person's name
  suffix: ['jr', 'sr', 'esq'],
};
const NAME_PARTS = new Set(Object.values(NAME_PART_CLASSES).flat());
// Units of measure, after a number ("10 mm.", "3 lbs.") or another unit ("sq. ft."), in any
// case: the measure goes on into a number or another unit ("6 ft. 4 in."). A sentence ends after
// one before a capital ("Simmer for 10 min. Add the salt.").
const UNITS = new Set([
  'mm', 'cm', 'km', 'kg', 'mg', 'lb', 'lbs', 'oz', 'ft', 'in', 'ins', 'yd', 'yds', 'mi', 'hr', 'hrs', 'min', 'mins',
  'sec', 'secs', 'gal', 'gals', 'qt', 'qts', 'pt', 'pts', 'doz', 'cu', 'sq', 'cc', 'ml', 'deg', 'cwt', 'bbl', 'bu',
  'kw', 'hp', 'rpm', 'wt',
]);
// What a measure is of, after its unit ("10 mm. i.d. Glass tubing", "2 in. o.d. Copper pipe"):
// the measure goes on into a name, as a name part's does.
const MEASURE_OF = new Set(['i.d', 'o.d', 'dia']);

// Whether the full stop after `word` (`small` in small letters, from `from`, in the sentence
// from `start`) closes a short form that its name or measure goes on after into `nextWord` (at
// `next`): null when the word is none of them.
export function namePartGoesOn(text, start, word, small, from, next, nextWord) {
  const measured = numberBefore(text, from) || unitBefore(text, start, from);
  if (UNITS.has(small) && measured) {
    const after = nextWord.toLowerCase();
    return DIGIT.test(text[next]) || UNITS.has(after) || MEASURE_OF.has(after);
  }
  if (!(MEASURE_OF.has(small) && measured) && !(NAME_PARTS.has(small) && /^\p{Lu}/u.test(word))) return null;
  return DIGIT.test(text[next]) || (/^\p{Lu}/u.test(nextWord) && !sentenceOpener(nextWord) && !acronymBefore(word, nextWord));
}

// Whether a unit's short form with its stop ends right before `at` ("sq. ft.", "mm. i.d.").
function unitBefore(text, start, at) {
  let end = at;
  while (end > start && at - end < 2 && text[end - 1] === ' ') end--;
  if (text[end - 1] !== '.') return false;
  const { word } = wordBefore(text, end - 1, start);
  return UNITS.has(word.toLowerCase());
}

// Every short form of a name or a measure in small letters.
export const NAME_PART_WORDS = new Set([...NAME_PARTS, ...UNITS, ...MEASURE_OF]);
