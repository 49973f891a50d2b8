// Verse ends in Arabic text: a verse-end marker ("﴿12﴾", "۝", "١٢۝") ends a verse wherever it
// stands; a verse number in parentheses ("(١)", "(12)") after Arabic text ends one only in a run
// of three or more counting on, so that a lone "(٣)" in prose, or a number after a noun that
// names what it numbers ("الفقرة (١)"), stays a reference.

import { ARABIC_LETTER, DIGITS, numberValue } from './sentence_scan.js';
import { referenceNoun } from './sentence_lists.js';

// A verse-end marker: "﴿12﴾" (either ornate parenthesis first) or "۝" with or without its number.
export const VERSE_MARK = `[\uFD3E\uFD3F][${DIGITS}]{1,4}[\uFD3E\uFD3F]|\u06DD[${DIGITS}]{0,4}|[${DIGITS}]{1,4}\u06DD`;
export const VERSE_END = new RegExp(`(?:${VERSE_MARK})$`, 'u');
export const HAS_VERSE_MARK = new RegExp(VERSE_MARK, 'u');
// A verse number in parentheses, "(١)" or "(12)": a verse end after Arabic text in a run of them.
export const PAREN_NUMBER = `\\([${DIGITS}]{1,3}\\)`;
// A verse number in parentheses after Arabic text, and one that ends a piece of text.
export const HAS_PAREN_NUMBER = new RegExp(`[\u0620-\u06FF]\\p{M}*\\s*${PAREN_NUMBER}`, 'u');
export const ENDS_IN_PAREN_NUMBER = new RegExp(`${PAREN_NUMBER}\\s*$`, 'u');

// The verse numbers in parentheses of a text, each with the numbers next to it counted: a number
// in parentheses after Arabic text ends a verse when it is one of a run of three or more
// ("… أحد (١) … الصمد (٢) … يولد (٣)"); a lone "(٣)" is a reference, not a verse end.
export class VerseNumbers {
  constructor(text) {
    this.text = text;
    this.ahead = [];
    this.scan = new RegExp(PAREN_NUMBER, 'gu');
    this.done = false;
    this.before = [];
  }

  // The numbers after Arabic text at or after `at`, read as far as needed (each character once).
  upcoming(at, count) {
    while (this.ahead.length && this.ahead[0].at < at) this.ahead.shift();
    while (!this.done && this.ahead.length < count) {
      const m = this.scan.exec(this.text);
      if (!m) this.done = true;
      else if (arabicBefore(this.text, m.index) && !referenceBefore(this.text, m.index)) {
        this.ahead.push({ at: m.index, value: numberValue(m[0].slice(1, -1)) });
      }
    }
    return this.ahead.slice(0, count);
  }

  isVerseEnd(at) {
    const [here, ...next] = this.upcoming(at, 3);
    if (!here || here.at !== at) return false;
    const run = [...this.before.slice(-2), here, ...next];
    const i = Math.min(this.before.length, 2);
    let lo = i;
    while (lo > 0 && run[lo - 1].value + 1 === run[lo].value) lo--;
    let hi = i;
    while (hi + 1 < run.length && run[hi].value + 1 === run[hi + 1].value) hi++;
    this.before.push(here);
    if (this.before.length > 2) this.before.shift();
    return hi - lo >= 2;
  }
}

// Whether the word before a number in parentheses names what it numbers ("الفقرة (١)", "المادة
// (٣)"): a reference, not a verse's end.
function referenceBefore(text, at) {
  let i = at;
  while (i > 0 && at - i < 3 && /\s/.test(text[i - 1])) i--;
  let from = i;
  while (from > 0 && i - from < 24 && /[\p{L}\p{M}]/u.test(text[from - 1])) from--;
  return from < i && referenceNoun(text.slice(from, i));
}

function arabicBefore(text, at) {
  let i = at;
  while (i > 0 && at - i < 3 && /\s/.test(text[i - 1])) i--;
  while (i > 0 && at - i < 12 && /\p{M}/u.test(text[i - 1])) i--;
  return ARABIC_LETTER.test(text[i - 1] ?? '');
}
