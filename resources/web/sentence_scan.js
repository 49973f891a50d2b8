// The reading of a few characters on either side of a candidate sentence end that every rule of
// sentence_ends.js shares: the word before a stop, the word after it, numbers and letters of
// both scripts. Each look stays within a word's or a short phrase's reach, so that judging an
// end costs the same however long the paragraph.

export const DIGITS = '0-9\u0660-\u0669\u06F0-\u06F9';
export const DIGIT = new RegExp(`[${DIGITS}]`, 'u');
export const ARABIC_LETTER = /[\u0620-\u064A\u066E-\u06D3\u06FA-\u06FF]/u;
export const ROMAN = /^(?=[IVXLCDM])M{0,4}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3})$/;
export const ROMAN_SMALL = /^(?=[ivxlc])(xc|xl|l?x{0,3})(ix|iv|v?i{0,3})$/;

// The word (letters, their marks and inner dots) that ends at `end`, looked for no further back
// than a word can reach: {word, from}.
const WORD_CHAR = /[\p{L}\p{M}.°º]/u;
export function wordBefore(text, end, floor) {
  let from = end;
  for (; from > floor && end - from < 40; from--) {
    const c = text.charCodeAt(from - 1) | 0x20;
    if (!((c >= 0x61 && c <= 0x7A) || (c > 0x7F && WORD_CHAR.test(text[from - 1])) || c === 0x2E)) break;
  }
  // A number ("20.", "١٢."), when no letters come before the stop.
  if (from === end) while (from > floor && end - from < 12 && DIGIT.test(text[from - 1])) from--;
  return { word: text.slice(from, end).replace(/^\.+/, ''), from };
}

// The word that starts at `at` (up to white space), at most a line's worth.
export function wordAt(text, at) {
  let end = at;
  while (end < text.length && end - at < 40 && !/\s/.test(text[end])) end++;
  return text.slice(at, end);
}

export function spaceIn(text, from, to) {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c <= 0x20 || (c > 0x7F && /\s/.test(text[i]))) return true;
  }
  return false;
}

// A word without the punctuation around it.
export const bare = (word) => word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '');

// The words between `from` and `to` (the start of a sentence and a number in it), or null when
// they run longer than an opening phrase can.
export function wordsBetween(text, from, to) {
  if (to - from > 48) return null;
  return text.slice(from, to).split(/\s+/).filter(Boolean).map(bare);
}

// Whether a number ends right before `at` (spaces between allowed), or "ق." does ("٥٠٠ ق. م.").
export function numberBefore(text, at) {
  let i = at;
  while (i > 0 && at - i < 2 && text[i - 1] === ' ') i--;
  return DIGIT.test(text[i - 1] ?? '') || (text[i - 1] === '.' && text[i - 2] === 'ق');
}

// One Arabic letter, with or without a tatweel ("د", "هـ").
export const arabicLetter = (word) => word.length <= 2 && ARABIC_LETTER.test(word[0]) && (word.length === 1 || word[1] === '\u0640');

// The value of a number in Western or Arabic-Indic digits.
export const numberValue = (digits) => Number(digits.replace(/[\u0660-\u0669\u06F0-\u06F9]/gu, (d) => String(d.charCodeAt(0) & 0xF)));
