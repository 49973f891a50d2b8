// Lists inside a paragraph: a list item's marker ("1.", "b.)", "• iv.", "ب.") starts its item, at
// a sentence's start or after a colon it ends nothing, and the next in its count starts the
// next item. A number after a noun that takes one ("chapter 2.", "step 3.", "الخطوة ٣.") is no
// marker but the item's own number: the next marker in the count, right after it, starts the
// next item.

import { ARABIC_LETTER, DIGITS, numberValue, ROMAN, ROMAN_SMALL, spaceIn, wordBefore } from './sentence_scan.js';
import { FUNCTION_WORDS } from './sentence_words.js';

// Words before which a number is counted, not a list item's marker ("pages 1 to 2. Then …"),
// unless it goes on with the count the paragraph's list began.
const NUMBER_TAKERS = new Set([
  ...FUNCTION_WORDS, 'to', 'at', 'on', 'in', 'by', 'from', 'about', 'over', 'under', 'around', 'nearly', 'only', 'just',
]);
// Nouns that name what a number counts or points to ("item 2.", "page 12.", "الفقرة (١)",
// "الخطوة ٣."), in English and in Arabic (without "ال" and a joined "و", "ف", "ب", "ل" or "ك").
const REFERENCE_NOUNS = new Set([
  'page', 'pages', 'chapter', 'chapters', 'step', 'steps', 'item', 'items', 'number', 'part', 'parts', 'verse', 'act',
  'scene', 'room', 'gate', 'section', 'sections', 'article', 'articles', 'clause', 'paragraph', 'figure', 'table',
  'note', 'line', 'lines', 'rule', 'stage', 'phase', 'lesson', 'exercise', 'question', 'example', 'appendix', 'volume',
  'book', 'unit', 'level', 'round', 'task', 'point', 'box', 'row', 'column', 'slide', 'track', 'episode', 'psalm',
  'فقرة', 'فقرات', 'بند', 'بنود', 'مادة', 'مواد', 'شكل', 'أشكال', 'جدول', 'جداول', 'ملحق', 'ملاحق', 'صفحة', 'صفحات',
  'قسم', 'فصل', 'باب', 'رقم', 'شرط', 'نموذج', 'مثال', 'معادلة', 'خريطة', 'رسم', 'ملاحظة', 'حاشية', 'هامش', 'قاعدة',
  'خطوة', 'مرحلة', 'نقطة', 'فرع', 'جزء', 'سطر', 'عمود', 'مرفق', 'قانون', 'مرسوم', 'صورة', 'لوحة', 'مخطط', 'تمرين',
  'سؤال', 'مسألة', 'مرجع', 'مصدر', 'مجلد', 'درس', 'وحدة', 'بيان', 'تعديل', 'فئة', 'آية', 'سورة', 'مهمة', 'مستوى',
]);

// Arabic list letters, in the order of the abjad and of the alphabet.
const ABJAD = 'ابجدهوزحطيكلمنسعفصقرشتثخذضظغ';
const ALPHABET = 'ابتثجحخدذرزسشصضطظعغفقكلمنهوي';
const BULLETS = /^[\s\u2022\u00B7\u25AA\u25E6\u2023\u2043*\-\u2013\u2014]*$/u;

// A word as REFERENCE_NOUNS holds it: in small letters; Arabic without its vowel marks, a joined
// conjunction or preposition and "ال".
export function referenceNoun(word) {
  const w = word.toLowerCase().replace(/[\u064B-\u065F\u0670\u0640]/gu, '');
  if (REFERENCE_NOUNS.has(w)) return true;
  const stem = w.replace(/^[وف]?(?:[بلك]?ال|لل|[بلك])?/u, '');
  return stem !== w && stem.length >= 2 && REFERENCE_NOUNS.has(stem);
}

// A list item's marker read from its token ("3", "b", "iv", "IV", "ب"): the ways it may count,
// as [kind, value] pairs, or null.
const MARKER_NUMBER = new RegExp(`^[${DIGITS}]{1,3}$`, 'u');
const MARKER_SHAPE = /^(?:[0-9\u0660-\u0669\u06F0-\u06F9]{1,3}|[a-z]|[ivxlc]{1,4}|[IVXLC]{1,4}|[\u0620-\u064A]\u0640?)$/u;
function markerOf(token) {
  if (!MARKER_SHAPE.test(token)) return null;
  if (MARKER_NUMBER.test(token)) return [['n', numberValue(token)]];
  const ways = [];
  if (/^[a-z]$/.test(token)) ways.push(['a', token.charCodeAt(0)]);
  if (ROMAN_SMALL.test(token)) ways.push(['i', romanValue(token.toUpperCase())]);
  if (token.length > 1 && ROMAN.test(token)) ways.push(['I', romanValue(token)]);
  if (token === 'I') ways.push(['I', 1]);
  const letter = token.replace(/\u0640/gu, '').replace(/[أإآ]/u, 'ا');
  if (letter.length === 1 && ALPHABET.includes(letter)) {
    ways.push(['abjad', ABJAD.indexOf(letter)], ['alphabet', ALPHABET.indexOf(letter)]);
  }
  return ways.length ? ways : null;
}

function romanValue(s) {
  const v = { I: 1, V: 5, X: 10, L: 50, C: 100, D: 500, M: 1000 };
  let n = 0;
  for (let i = 0; i < s.length; i++) n += v[s[i]] < (v[s[i + 1]] ?? 0) ? -v[s[i]] : v[s[i]];
  return n;
}

// Whether the marker read as `after` is the next in the count of `before`.
export const follows = (before, after) => !!before && !!after && after.some(([k, v]) => before.some(([bk, bv]) => bk === k && bv + 1 === v));

// The marker whose token opens a list item at `at` ("2. ", "ب. ", "iv) "): its ways, or null.
function itemMarkerAt(text, at) {
  let end = at;
  while (end < text.length && end - at < 4 && /[\p{L}\p{N}\u0640]/u.test(text[end])) end++;
  if (end === at || !/[.)]/.test(text[end] ?? '') || !/\s/.test(text[end + 1] ?? '')) return null;
  return markerOf(text.slice(at, end));
}

// Whether text at `at` opens a list item.
export const listItemAt = (text, at) => !!itemMarkerAt(text, at);

// The list marker whose full stop is at `mark`: {ways, from (where its item starts, with its
// bullet), opens (it starts the sentence or follows a colon), next (it may start a new item:
// an item's marker and a word come before it, the last no word a number is counted after),
// counted (it is the number of a noun that takes one: "chapter 2."), token (its letters or
// digits)}, or null.
export function listMarker(text, start, mark) {
  // Most full stops end a longer word: told at a glance.
  if (mark - 5 >= start && !spaceIn(text, mark - 5, mark)) return null;
  const { word, from } = wordBefore(text, mark, start);
  const ways = word && word.length <= 4 && !word.includes('.') ? markerOf(word) : null;
  // (A bullet may stand close before it: "⁃4.")
  const bulleted = from > start && BULLETS.test(text[from - 1]) && (from - 1 === start || /\s/.test(text[from - 2]));
  if (!ways || (from > start && !/\s/.test(text[from - 1]) && !bulleted)) return null;
  let itemFrom = from;
  while (itemFrom > start && from - itemFrom < 4 && BULLETS.test(text[itemFrom - 1])) itemFrom--;
  if (from - start <= 6 && BULLETS.test(text.slice(start, from))) return { ways, from: itemFrom, opens: true };
  if (/:\s*$/.test(text.slice(Math.max(start, from - 3), from))) return { ways, from: itemFrom, opens: true };
  while (itemFrom < from && /\s/.test(text[itemFrom])) itemFrom++;
  // A capital initial ("A. Smith met B. Jones") is no item's marker.
  const countable = !(word.length === 1 && /\p{Lu}/u.test(word) && word !== 'I');
  // The word before the marker, and whether another (the item's own marker at least) comes before it.
  let end = itemFrom;
  while (end > start && /[\s,;)\]"'\u201D\u2019]/u.test(text[end - 1]) && itemFrom - end < 8) end--;
  const { word: last, from: lastFrom } = wordBefore(text, end, start);
  const more = /\S/.test(text.slice(Math.max(start, lastFrom - 8), lastFrom));
  const counted = !!last && end === itemFrom - 1 && referenceNoun(last);
  const next = countable && !!last && more && !NUMBER_TAKERS.has(last.toLowerCase());
  return { ways, token: word, from: itemFrom, opens: false, counted, next };
}

// Whether the number `item` (read by listMarker; the white space after its full stop ends at
// `next`) is an item's own number after a noun that takes one, and its item ends with it: the
// next marker in the list's count `marker` follows at once ("1. Read chapter 2. 2. Go on"), or
// the number may be the next marker but the same marker comes again a little later ("1. Read
// chapter 2. Then rest. 2. Go on").
export function countedNumberEnds(text, item, next, marker) {
  if (!item.counted || !marker) return false;
  if (follows(marker, itemMarkerAt(text, next))) return true;
  if (!follows(marker, item.ways)) return false;
  const again = new RegExp(`\\s${item.token}[.)]\\s+[\\p{Lu}\\p{Lo}]`, 'u');
  return again.test(text.slice(next - 1, next + LIST_ITEM_REACH));
}

// How far after an item's own number the next marker of the same value is looked for.
const LIST_ITEM_REACH = 200;

// Whether the sentence from `start` to `at` is one reference noun ("Step ", "الخطوة ").
export function leadingReference(text, start, at) {
  if (at - start > 24) return false;
  const before = text.slice(start, at);
  const m = /^(\p{L}+)\s+$/u.exec(before);
  return !!m && (/^\p{Lu}/u.test(m[1]) || ARABIC_LETTER.test(m[1][0])) && referenceNoun(m[1]);
}
