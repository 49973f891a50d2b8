// Titles and ranks before a name: a title's stop ends no sentence when a name (or another title:
// "Lt. Cmdr. Hayes", "Atty. Gen. Ruiz") follows it. Titles come in classes, each as it is used
// before a name, with the plurals of those that name several people ("Drs. Patel and
// Moreno"); in Arabic a title is written as its letters with stops ("د.", "أ.د.", "أ.م.د.").

import { ARABIC_LETTER } from './sentence_scan.js';
import { ARABIC_OPENERS, sentenceOpener } from './sentence_words.js';

// Forms of address no sentence ends on, whatever follows ("Mr.", "MRS.", "Dr.").
const HONORIFICS = ['mr', 'mrs', 'ms', 'mx', 'messrs', 'mmes', 'mme', 'mlle', 'dr', 'prof'];

// Titles by class, each with its plural ([singular, plural]; a plural alone where the singular
// is no title's short form). Written with a capital before a name: in small letters several
// are words ("card", "sis", "gov").
const TITLE_CLASSES = {
  civil: [['hon', 'hons'], ['atty', 'attys'], ['gov', 'govs'], ['sen', 'sens'], ['rep', 'reps'], ['pres'],
    ['supt', 'supts'], ['insp', 'insps'], ['det', 'dets'], ['amb', 'ambs'], ['treas'], ['secy'], ['commr', 'commrs'],
    ['comm'], ['cllr', 'cllrs'], ['ald'], ['rt'], ['supr'], ['dep'], ['asst'], ['assoc']],
  military: [['gen', 'gens'], ['lt', 'lts'], ['lieut', 'lieuts'], ['col', 'cols'], ['maj', 'majs'], ['capt', 'capts'],
    ['cpt'], ['cmdr', 'cmdrs'], ['cdr', 'cdrs'], ['comdr'], ['cmdre'], ['cmdt', 'comdt'], ['adm', 'adms'],
    ['brig'], ['sgt', 'sgts'], ['cpl', 'cpls'], ['pvt', 'pvts'], ['pfc'], ['spc'], ['ens'], ['msgt'], ['ssgt'],
    ['sfc'], ['lcpl'], ['cwo'], ['pte']],
  academic: [['dr', 'drs'], ['prof', 'profs'], ['lect']],
  religious: [['rev', 'revs'], ['revd'], ['fr', 'frs'], ['br', 'brs'], ['bro', 'bros'], ['sr', 'srs'], ['sis'],
    ['msgr', 'msgrs'], ['mgr'], ['abp'], ['bp', 'bps'], ['card'], ['st', 'sts'], ['ven']],
};
const TITLES = new Set(Object.values(TITLE_CLASSES).flat(2));
const ALWAYS = new Set(HONORIFICS);
// Every title's short form in small letters.
export const TITLE_WORDS = new Set([...TITLES, ...ALWAYS]);

// Arabic titles: single letters joined by stops ("أ.د", "أ.م.د", "م.م"); a single letter ("د",
// "م") is read elsewhere, as a title or a year's era by what stands before it.
const ARABIC_INITIALS = /^(?:[\u0620-\u064A]\u0640?\.)+[\u0620-\u064A]\u0640?$/u;

// Whether `word` (without its last stop; `small` in small letters) is a title's short form as
// written before a name.
export function isTitle(word, small = word.toLowerCase()) {
  if (ALWAYS.has(small)) return true;
  return (TITLES.has(small) && /^\p{Lu}/u.test(word)) || (word.length > 2 && word.includes('.') && ARABIC_INITIALS.test(word));
}

// Whether `word` in capitals is an acronym before a word that is not (a title in capitals goes
// on into a name in capitals: "GEN. OKAFOR"; "…at SFC. Welcome" ends).
export const acronymBefore = (word, nextWord) => /^\p{Lu}{2,}$/u.test(word) && !/^\p{Lu}{2,}/u.test(nextWord);

// Whether a name goes on after the full stop of the title `word` (`small` in small letters): any
// word but one that starts sentences ("Gen. Okafor", "أ.د. محمد"; not "…the rank of Gen. The
// war…").
export function titleGoesOn(word, small, nextWord) {
  if (ALWAYS.has(small)) return true;
  if (ARABIC_LETTER.test(word[0])) return !ARABIC_OPENERS.has(nextWord);
  return !sentenceOpener(nextWord) && !acronymBefore(word, nextWord);
}
