// Times, eras and dates around a stop: "6 a.m.", "500 B.C.", "١٩٥٠ م." and "١٤٤٠ هـ." end a
// sentence, but not the opening phrase of one ("By 6 a.m. Dr. Haddad …"), nor before the zone
// or the day they hold on ("9 a.m. EST", "9 a.m. Mondays"); a day's short form goes on before
// its date ("Fri. Oct. 3").

import { ARABIC_LETTER, bare, DIGIT, numberBefore, wordAt, wordsBetween } from './sentence_scan.js';
import { ARABIC_OPENERS } from './sentence_words.js';

// Times and eras after a number ("6 a.m.", "500 B.C.", "١٩٥٠ م.", "١٤٤٠ هـ.", "٦ ص.", "٣٠ د.").
const TIMES = new Set(['a.m', 'p.m', 'b.c', 'a.d', 'b.c.e', 'c.e', 'bc', 'ad', 'bce', 'ce', 'م', 'ه', 'ص', 'د', 'ق.م']);
// Words an opening phrase of a time or a year is made of ("By 6 a.m.", "في عام ١٩٥٠ م.").
const OPENING_WORDS = new Set([
  'by', 'at', 'before', 'after', 'until', 'till', 'from', 'since', 'around', 'about', 'near', 'past', 'toward',
  'towards', 'in', 'on', 'and', 'but', 'then', 'so', 'just', 'shortly', 'soon', 'only', 'even', 'not', 'long',
  'the', 'of', 'year', 'early', 'late', 'mid', 'spring', 'summer', 'autumn', 'fall', 'winter', 'morning', 'evening',
  'القرن', 'أوائل', 'أواخر', 'منتصف', 'بداية', 'نهاية', 'مطلع', 'صباح', 'مساء', 'يوم', 'في', 'منذ', 'بعد', 'قبل',
  'حتى', 'عام', 'سنة', 'العام', 'السنة', 'حوالي', 'نحو', 'عند', 'الساعة', 'من', 'إلى',
  'وفي', 'ومنذ', 'وبعد', 'وقبل', 'وعند', 'وحتى', 'ومن',
]);
// The days an English time holds on ("9 a.m. Mondays").
const DAYS = new Set(['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'].flatMap((d) => [d, `${d}s`]));
// A time zone's short form ("EST", "PT", "AEST", "CEST", "UTC+3", "GMT"): capitals ending in T
// (but the words "IT" and "AT"), or the zones named otherwise.
const ZONE = /^(?:(?!(?:IT|AT)$)[A-Z]{1,4}T|UTC|GMT|Z|MSK)(?:[+\u2212-][0-9]{1,2}(?::?[0-9]{2})?)?$/;
// Conjunctions that run on a span rather than start a sentence ("من ٦٢٢ م. وحتى ٦٣٠ م.").
const ARABIC_SPAN = new Set(['وحتى', 'وإلى', 'والى', 'أو', 'او']);
// A day's short form in capitals before a date ("Fri. Oct. 3", "Sat. 12 May"); as words,
// "sat." and "sun." end sentences.
const WEEKDAYS = new Set(['mon', 'tue', 'tues', 'wed', 'thu', 'thur', 'thurs', 'fri', 'sat', 'sun']);
const MONTHS = new Set([
  'jan', 'feb', 'mar', 'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec', 'january', 'february', 'march',
  'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december',
]);

// Whether the full stop after a word (`small`, in small letters, from `from`, in the sentence
// from `start`) closes a time or an era after a number: null when it is none, else whether the sentence goes on after it.
export function timeGoesOn(text, start, small, from, next) {
  if (!(TIMES.has(small) || (small.endsWith('\u0640') && TIMES.has(small.slice(0, -1)))) || !numberBefore(text, from)) return null;
  return DIGIT.test(text[next]) || heldOn(text, next) || openingPhrase(text, start, from);
}

// Whether the full stop after `word` (`small` in small letters) closes a day's short form in capitals: null when it is none,
// else whether its date follows.
export function weekdayGoesOn(text, word, small, next) {
  if (!WEEKDAYS.has(small) || !/^\p{Lu}/u.test(word)) return null;
  return DIGIT.test(text[next]) || MONTHS.has(bare(wordAt(text, next)).toLowerCase());
}

// Whether what follows an English time or an Arabic year or time at `next` goes on with it:
// a zone ("EST", "Central time", "Eastern Standard Time") or a day after an English one; after
// an Arabic one, any word that does not open a new sentence.
function heldOn(text, next) {
  const word = bare(wordAt(text, next));
  if (ARABIC_LETTER.test(word[0] ?? '')) {
    const w = word.replace(/[\u064B-\u065F\u0670]/gu, '');
    if (ARABIC_SPAN.has(w)) return true;
    return !ARABIC_OPENERS.has(w) && !/^[وف]\S{2,}/u.test(w);
  }
  if (ZONE.test(word) || DAYS.has(word) || /^time$/i.test(word)) return true;
  if (!/^\p{Lu}/u.test(word)) return false;
  // A zone's name: up to three capitalised words before "time" ("Central European Summer Time").
  let at = next + word.length;
  for (let k = 0; k < 3; k++) {
    while (at < text.length && text[at] === ' ') at++;
    const w = bare(wordAt(text, at));
    if (w === 'time' || w === 'Time') return true;
    if (!/^\p{Lu}\p{Ll}+$/u.test(w) || at - next > 48) return false;
    at += w.length;
  }
  return false;
}

// Whether the sentence up to the number before `at` is only an opening phrase ("By 6",
// "Shortly after 9", "في عام ١٩٥٠").
function openingPhrase(text, start, at) {
  let i = at;
  while (i > start && /[\s\d\u0660-\u0669\u06F0-\u06F9:.]/u.test(text[i - 1]) && at - i < 12) i--;
  const words = wordsBetween(text, start, i);
  return !!words && words.length <= 4 && words.every((w) => OPENING_WORDS.has(w.toLowerCase()));
}
