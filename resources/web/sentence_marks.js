// Ellipses and the brackets after an end mark: a spaced or a single-character ellipsis ends a
// sentence only before a capital after a word a sentence may end on; a parenthesis or a bracket
// that cites or glosses the sentence before it stays with it.

import { ARABIC_LETTER, DIGIT, wordBefore } from './sentence_scan.js';
import { FUNCTION_WORDS } from './sentence_words.js';

// How many dots a spaced ellipsis that ends at `mark` has (1 when it is none).
export function spacedDots(text, mark, start) {
  let n = 1;
  for (let i = mark; i - 2 >= start && text[i - 1] === ' ' && text[i - 2] === '.'; i -= 2) n++;
  return n;
}

// An ellipsis before a capital is only sometimes an end: not inside brackets ("[...]"), after a
// word no sentence ends on ("the trouble is . . . I never"), before a number or before Arabic;
// four dots are an ellipsis and a full stop.
export function ellipsisEnds(text, start, mark, next, marks, dots) {
  if (dots >= 4 || /^(?:\.{4,}|\u2026\.|\.\u2026)$/u.test(marks)) return true;
  const from = dots > 1 ? mark - (dots - 1) * 2 : mark;
  if (text[from - 1] === '[' || text[from - 1] === '(') return false;
  // A number, or Arabic, which has no capitals to tell a new sentence by.
  if (DIGIT.test(text[next]) || ARABIC_LETTER.test(text[next])) return false;
  const { word } = wordBefore(text, from - (text[from - 1] === ' ' ? 1 : 0), start);
  return !FUNCTION_WORDS.has(word.toLowerCase());
}

// Whether a parenthesis opening at `at` holds a citation or an aside of the sentence before it:
// it closes soon after, before "." "," ";" ":" or the paragraph's end ("… before." (Reed 12).).
export function citationAt(text, at) {
  for (let i = at + 1; i < text.length && i - at < 40; i++) {
    if (text[i] === ')' || text[i] === ']') {
      let after = i + 1;
      while (after < text.length && after - i < 8 && /\s/.test(text[after])) after++;
      return after >= text.length || /[.,;:]/.test(text[i + 1]) || (text[at] === '[' && /^\[\d+\]$/.test(text.slice(at, i + 1)));
    }
    if (text[i] === '(' || text[i] === '[') return false;
  }
  return false;
}
