// Quotations in a sentence: a quoted question or exclamation goes on in its dialogue tag ("…?"
// Margaret asked; «…؟» قالت), a quotation that names a thing ("the "Are you okay?" approach")
// in its sentence, and a lone interjection ("Oh! Miss Woodhouse…") calls out the sentence after it.

import { ARABIC_LETTER, bare } from './sentence_scan.js';
import { abbreviation } from './sentence_short_forms.js';
import { isTitle } from './sentence_titles.js';
import { speechVerb } from './speech_verbs.js';

// Words of feeling that stand before the sentence they open.
const INTERJECTIONS = new Set(('oh o ah aah alas ha aha ahem eh lo la pshaw phoo pooh hush hurrah hurray huzzah hey ' +
  'oho ay alack fie bah tut hm hmm ugh ooh whoa aw ahoy آه أوه واه آها').split(' '));
// Pronouns and determiners that open the speaker of a dialogue tag ("He asked", "The old man
// said", "His mother called").
const SPEAKER_OPENERS = new Set([
  'he', 'she', 'they', 'i', 'we', 'you', 'it', 'the', 'his', 'her', 'my', 'their', 'our', 'your', 'its', 'a', 'an',
]);

// Whether the sentence from `start` to the end mark at `mark` is an interjection alone.
export const interjectionAlone = (text, start, mark) => INTERJECTIONS.has(bare(text.slice(start, mark)).toLowerCase());

// Whether the end mark at `mark` stands inside a quotation that a sentence names a thing by (the
// "Do you feel okay? You look pale." approach): opened after an article or a possessive and
// closed before a small letter, within a few words on either side.
export function quotedName(text, start, mark) {
  let open = -1;
  for (let i = mark - 1; i >= start && mark - i < 80; i--) {
    const c = text[i];
    if (c === '\u201C' || (c === '"' && (i === start || /\s/.test(text[i - 1])))) {
      open = i;
      break;
    }
    if (c === '\u201D' || c === '"') return false;
  }
  if (open < 0) return false;
  if (!/(?:^|\s)(?:the|a|an|this|that|his|her|their|our|my|your)\s$/i.test(text.slice(Math.max(start, open - 8), open))) return false;
  for (let i = mark + 1; i < text.length && i - mark < 80; i++) {
    const c = text[i];
    if (c === '\u201D' || (c === '"' && !/\s/.test(text[i - 1]))) return /^\s+\p{Ll}/u.test(text.slice(i + 1, i + 3));
    if (c === '\u201C') return false;
  }
  return false;
}

// Whether a quotation closed by "?" or "!" goes on in a dialogue tag at `next`: a verb of speech
// and its speaker ("asked Margaret", "تساءل الأب"), or a speaker and then the verb ("Margaret
// asked", "Dr. Reyes called", "The old man said", "الطفل يسأل"), within a few words.
export function dialogueTagAt(text, next) {
  const words = [];
  for (let i = next; words.length < 5 && i < text.length && i - next < 64;) {
    let e = i;
    while (e < text.length && e - i < 40 && !/\s/.test(text[e])) e++;
    words.push(text.slice(i, e));
    for (i = e; i < text.length && /\s/.test(text[i]);) i++;
  }
  // A verb that opens a new quotation ("The other said, "When you …"") starts a sentence of its own.
  const tag = (k) => speechVerb(bare(words[k] ?? ''), k === 1 && /^(?:i|we|you|they)$/i.test(bare(words[0]))) &&
    !(/[,:]$/.test(words[k]) && /^["“'‘`«]\p{Lu}/u.test(words[k + 1] ?? ''));
  if (tag(0)) return true;
  const first = bare(words[0] ?? '');
  // "And I said, …", "But Santa says …": a conjunction opens a sentence, not a speaker.
  if (/^(?:And|But|Then|So|Or|Yet|Now|When|While|To)$/.test(first)) return false;
  const arabic = ARABIC_LETTER.test(first[0] ?? '');
  const opener = SPEAKER_OPENERS.has(first.toLowerCase());
  if (!arabic && !/^\p{Lu}/u.test(first)) return false;
  for (let k = 0; k + 1 < words.length && k < (arabic ? 2 : 3); k++) {
    const word = bare(words[k]);
    // The speaker is a name, a pronoun, or a determiner and its noun; a comma or a sentence's
    // end inside it (but a title's stop: "Dr.") ends it.
    if (k > 0 && !arabic && !/^\p{Lu}/u.test(word) && !opener && !/ly$/.test(word)) return false;
    if (arabic !== ARABIC_LETTER.test(word[0] ?? '')) return false;
    if (/[,;:!?\u060C\u061F]$/u.test(words[k]) || (words[k].endsWith('.') && !abbreviation(word, 'A') && !isTitle(word))) return false;
    if (tag(k + 1)) return true;
  }
  return false;
}
