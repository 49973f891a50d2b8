// Where a paragraph's sentences end, as a reader would hear them. A wrong end makes a fragment
// line ("By 6 a.m." spoken alone, with a pause after it), a missed one only a longer line: where
// the text leaves it open, the sentence goes on. Each candidate end is judged by a few characters
// on either side of it, so a paragraph of tens of megabytes costs time in proportion to it.

import { speechVerb } from './speech_verbs.js';

const DIGITS = '0-9\u0660-\u0669\u06F0-\u06F9';
// A verse-end marker: "﴿12﴾" (either ornate parenthesis first) or "۝" with or without its number.
const VERSE_MARK = `[\uFD3E\uFD3F][${DIGITS}]{1,4}[\uFD3E\uFD3F]|\u06DD[${DIGITS}]{0,4}|[${DIGITS}]{1,4}\u06DD`;
export const VERSE_END = new RegExp(`(?:${VERSE_MARK})$`, 'u');
const HAS_VERSE_MARK = new RegExp(VERSE_MARK, 'u');
// A verse number in parentheses, "(١)" or "(12)": a verse end after Arabic text in a run of them.
const PAREN_NUMBER = `\\([${DIGITS}]{1,3}\\)`;
const CLOSERS = '"\'\u201D\u2019\u00BB)\\]}\u203A\u300D\u300F';
// What may end a sentence: end marks (with the quotes and brackets that close after them, and a
// footnote's number: "… rose. [12] Then"), a verse marker or a verse number in parentheses,
// before white space, or before a dash that runs on to a capital with no space, as old texts set
// a change of thought ("…what you mean.--Where is my father?--When are we…"). Groups: the end
// marks, the closers.
const END_CANDIDATE = `(?:([.!?\u2026\u061F\u06D4]+)|${VERSE_MARK}|${PAREN_NUMBER})([${CLOSERS}]*)(?:\u0020?\\[[0-9]{1,3}\\])?` +
  `(?:(?=\\s)|(?:--|\u2014)(?=["'\u201C\u2018]?\\p{Lu}))`;

// Short forms a full stop follows without ending the sentence, whatever comes next (compared
// in small letters, without their last dot).
const ABBREVIATIONS = new Set([
  'mr', 'mrs', 'ms', 'mx', 'dr', 'prof', 'st', 'sr', 'jr', 'capt', 'col', 'gen', 'lt', 'sgt', 'rev', 'hon',
  'mt', 'ft', 'vs', 'nos', 'fig', 'figs', 'eq', 'eqs', 'vol', 'vols', 'pp', 'p', 'cf', 'e.g', 'i.e', 'viz', 'approx',
  'inc', 'ltd', 'co', 'corp', 'dept', 'est', 'gov', 'messrs', 'mme', 'mlle', 'op', 'ch', 'chap', 'sec', 'secs',
  'sess', 'rep', 'reps', 'cong', 'sen', 'stat', 'cl', 'par', 'amend', 'supp', 'n°', 'nº',
  'jan', 'feb', 'mar', 'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec', 'wm', 'chas', 'thos', 'jas',
  'geo', 'edw', 'jno', 'robt', 'benj', 'saml', 'richd', 'danl', 'fredk', 'nathl', 'eliz', 'margt',
]);
// A day's short form in capitals before a date ("Fri. Oct. 3", "Sat. 12 May"); as words,
// "sat." and "sun." end sentences.
const WEEKDAYS = new Set(['mon', 'tue', 'tues', 'wed', 'thu', 'thur', 'thurs', 'fri', 'sat', 'sun']);
const MONTHS = new Set([
  'jan', 'feb', 'mar', 'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec', 'january', 'february', 'march',
  'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december',
]);
// Short forms that are words too ("No. 5" and "he said no."): a sentence goes on after them only
// before a number.
const NUMBER_WORDS = new Set(['no', 'art', 'arts']);
// "c. 1500", "ca. 1500": before a number only.
const CIRCA = new Set(['c', 'ca', 'circ']);
// Times and eras after a number ("6 a.m.", "500 B.C.", "١٩٥٠ م.", "١٤٤٠ هـ.", "٦ ص.", "٣٠ د."):
// they end a sentence, but not the opening phrase of one ("By 6 a.m. Dr. Haddad …").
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
// Words that start a new Arabic sentence after a year or a time ("… ١٣٧٧ م. وقد ترك …", "ثم
// عادوا"): any other word goes on with it ("١٣٣٢ م. بدمشق", "٨ ص. يوم الأحد", "م. الموافق …").
const ARABIC_OPENERS = new Set([
  'ثم', 'لكن', 'لكنه', 'لكنها', 'بل', 'كما', 'إذ', 'لقد', 'قد', 'هذا', 'هذه', 'ذلك', 'تلك', 'كان', 'كانت', 'إن', 'إنه',
  'إنها', 'أما', 'لم', 'لا', 'ما', 'هو', 'هي', 'هم', 'وقد', 'ولكن', 'فقد',
]);
// Conjunctions that run on a span rather than start a sentence ("من ٦٢٢ م. وحتى ٦٣٠ م.").
const ARABIC_SPAN = new Set(['وحتى', 'وإلى', 'والى', 'أو', 'او']);
// Words no sentence ends on: an ellipsis after one trails off inside its sentence, and a number
// after one is no list marker ("counted to 2.").
const FUNCTION_WORDS = new Set([
  'a', 'an', 'the', 'and', 'or', 'but', 'nor', 'of', 'is', 'are', 'was', 'were', 'am', 'my', 'your', 'our', 'their',
  'its', 'because', 'although', 'though', 'if', 'whether', 'than', 'very',
  'في', 'من', 'إلى', 'على', 'عن', 'أن', 'إن', 'لكن', 'أو', 'بين', 'مع', 'الذي', 'التي', 'لأن', 'قد', 'لم', 'لن',
]);
// Words of feeling that stand before the sentence they open.
const INTERJECTIONS = new Set(('oh o ah aah alas ha aha ahem eh lo la pshaw phoo pooh hush hurrah hurray huzzah hey ' +
  'oho ay alack fie bah tut hm hmm ugh ooh whoa aw ahoy آه أوه واه آها').split(' '));
// Words before which a number is counted, not a list item's marker ("pages 1 to 2. Then …"),
// unless it goes on with the count the paragraph's list began.
const NUMBER_TAKERS = new Set([
  ...FUNCTION_WORDS, 'to', 'at', 'on', 'in', 'by', 'from', 'about', 'over', 'under', 'around', 'nearly', 'only', 'just',
]);
// Nouns that name what a number counts or points to ("item 2.", "page 12.", "الفقرة (١)",
// "الخطوة ٣."), in English and in Arabic (without "ال" and a joined "و", "ف", "ب", "ل" or "ك").
const REFERENCE_NOUNS = new Set([
  'page', 'pages', 'chapter', 'chapters', 'step', 'steps', 'item', 'items', 'number', 'part', 'parts', 'verse', 'act',
  'scene', 'room', 'gate', 'section', 'sections', 'article', 'clause', 'paragraph', 'figure', 'table', 'note', 'line',
  'lines', 'rule', 'stage', 'phase', 'lesson', 'exercise', 'question', 'example', 'appendix', 'volume', 'book', 'unit',
  'فقرة', 'فقرات', 'بند', 'بنود', 'مادة', 'مواد', 'شكل', 'أشكال', 'جدول', 'جداول', 'ملحق', 'ملاحق', 'صفحة', 'صفحات',
  'قسم', 'فصل', 'باب', 'رقم', 'شرط', 'نموذج', 'مثال', 'معادلة', 'خريطة', 'رسم', 'ملاحظة', 'حاشية', 'هامش', 'قاعدة',
  'خطوة', 'مرحلة', 'نقطة', 'فرع', 'جزء', 'سطر', 'عمود', 'مرفق', 'قانون', 'مرسوم', 'صورة', 'لوحة', 'مخطط', 'تمرين',
  'سؤال', 'مسألة', 'مرجع', 'مصدر', 'مجلد', 'درس', 'وحدة', 'بيان', 'تعديل', 'فئة',
]);

// A word as REFERENCE_NOUNS holds it: in small letters; Arabic without its vowel marks, a joined
// conjunction or preposition and "ال".
function referenceNoun(word) {
  const w = word.toLowerCase().replace(/[\u064B-\u065F\u0670\u0640]/gu, '');
  if (REFERENCE_NOUNS.has(w)) return true;
  const stem = w.replace(/^[وف]?(?:[بلك]?ال|لل|[بلك])?/u, '');
  return stem !== w && stem.length >= 2 && REFERENCE_NOUNS.has(stem);
}
// Pronouns and determiners that open the speaker of a dialogue tag ("He asked", "The old man
// said", "His mother called").
const SPEAKER_OPENERS = new Set([
  'he', 'she', 'they', 'i', 'we', 'you', 'it', 'the', 'his', 'her', 'my', 'their', 'our', 'your', 'its', 'a', 'an',
]);

// An era before a year ("c. AD 900", "ca. B.C. 300").
const ERA = /^(?:A\.?D|B\.?C|B\.?C\.?E|C\.?E)$/;
const ROMAN = /^(?=[IVXLCDM])M{0,4}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3})$/;
const ROMAN_SMALL = /^(?=[ivxlc])(xc|xl|l?x{0,3})(ix|iv|v?i{0,3})$/;
const DIGIT = new RegExp(`[${DIGITS}]`, 'u');
const ARABIC_LETTER = /[\u0620-\u064A\u066E-\u06D3\u06FA-\u06FF]/u;
// Arabic list letters, in the order of the abjad and of the alphabet.
const ABJAD = 'ابجدهوزحطيكلمنسعفصقرشتثخذضظغ';
const ALPHABET = 'ابتثجحخدذرزسشصضطظعغفقكلمنهوي';
const BULLETS = /^[\s\u2022\u00B7\u25AA\u25E6\u2023\u2043*\-\u2013\u2014]*$/u;

// An initial ("J. R. Tolkien"), a short form in capitals with inner dots ("U.S", "H.R") or a
// short form of ABBREVIATIONS, which no full stop after ends a sentence.
function abbreviation(word, next) {
  if (!word) return false;
  if (/^\p{Lu}$/u.test(word) || /^(\p{Lu}\.)+\p{Lu}$/u.test(word)) return true;
  if (ABBREVIATIONS.has(word.toLowerCase())) return true;
  // A Roman numeral before a capital ("ART. II. Spain").
  return ROMAN.test(word) && /\p{Lu}/u.test(next);
}

// The word (letters, their marks and inner dots) that ends at `end`, looked for no further back
// than a word can reach: {word, from}.
const WORD_CHAR = /[\p{L}\p{M}.°º]/u;
function wordBefore(text, end, floor) {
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
function wordAt(text, at) {
  let end = at;
  while (end < text.length && end - at < 40 && !/\s/.test(text[end])) end++;
  return text.slice(at, end);
}

function spaceIn(text, from, to) {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c <= 0x20 || (c > 0x7F && /\s/.test(text[i]))) return true;
  }
  return false;
}

const bare = (word) => word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '');

// The words between `from` and `to` (the start of a sentence and a number in it), or null when
// they run longer than an opening phrase can.
function wordsBetween(text, from, to) {
  if (to - from > 48) return null;
  return text.slice(from, to).split(/\s+/).filter(Boolean).map(bare);
}

// Whether a number ends right before `at` (spaces between allowed), or "ق." does ("٥٠٠ ق. م.").
function numberBefore(text, at) {
  let i = at;
  while (i > 0 && at - i < 2 && text[i - 1] === ' ') i--;
  return DIGIT.test(text[i - 1] ?? '') || (text[i - 1] === '.' && text[i - 2] === 'ق');
}

// A list item's marker read from its token ("3", "b", "iv", "IV", "ب"): the ways it may count,
// as [kind, value] pairs, or null.
const MARKER_NUMBER = new RegExp(`^[${DIGITS}]{1,3}$`, 'u');
const MARKER_SHAPE = /^(?:[0-9\u0660-\u0669\u06F0-\u06F9]{1,3}|[a-z]|[ivxlc]{1,4}|[IVXLC]{1,4}|[\u0620-\u064A]\u0640?)$/u;
function markerOf(token) {
  if (!MARKER_SHAPE.test(token)) return null;
  if (MARKER_NUMBER.test(token)) {
    // Arabic-Indic digits as their values.
    const value = token.replace(/[\u0660-\u0669\u06F0-\u06F9]/gu, (d) => String(d.charCodeAt(0) & 0xF));
    return [['n', Number(value)]];
  }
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

const follows = (before, after) => !!before && after.some(([k, v]) => before.some(([bk, bv]) => bk === k && bv + 1 === v));

// Whether text at `at` opens a list item ("2. ", "ب. ", "iv) ").
function listItemAt(text, at) {
  let end = at;
  while (end < text.length && end - at < 4 && /[\p{L}\p{N}\u0640]/u.test(text[end])) end++;
  return end > at && /[.)]/.test(text[end] ?? '') && /\s/.test(text[end + 1] ?? '') && !!markerOf(text.slice(at, end));
}

// Whether a parenthesis opening at `at` holds a citation or an aside of the sentence before it:
// it closes soon after, before "." "," ";" ":" or the paragraph's end ("… before." (Reed 12).).
function citationAt(text, at) {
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
  if (!closed && /^[!?]$/.test(marks) && INTERJECTIONS.has(bare(text.slice(start, mark)).toLowerCase())) return false;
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

// Whether the end mark at `mark` stands inside a quotation that a sentence names a thing by (the
// "Do you feel okay? You look pale." approach): opened after an article or a possessive and
// closed before a small letter, within a few words on either side.
function quotedName(text, start, mark) {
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
function dialogueTagAt(text, next) {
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
    if (/[,;:!?\u060C\u061F]$/u.test(words[k]) || (words[k].endsWith('.') && !abbreviation(word, 'A'))) return false;
    if (tag(k + 1)) return true;
  }
  return false;
}

// How many dots a spaced ellipsis that ends at `mark` has (1 when it is none).
function spacedDots(text, mark, start) {
  let n = 1;
  for (let i = mark; i - 2 >= start && text[i - 1] === ' ' && text[i - 2] === '.'; i -= 2) n++;
  return n;
}

// An ellipsis before a capital is only sometimes an end: not inside brackets ("[...]"), after a
// word no sentence ends on ("the trouble is . . . I never"), before a number or before Arabic;
// four dots are an ellipsis and a full stop.
function ellipsisEnds(text, start, mark, next, marks, dots) {
  if (dots >= 4 || /^(?:\.{4,}|\u2026\.|\.\u2026)$/u.test(marks)) return true;
  const from = dots > 1 ? mark - (dots - 1) * 2 : mark;
  if (text[from - 1] === '[' || text[from - 1] === '(') return false;
  // A number, or Arabic, which has no capitals to tell a new sentence by.
  if (DIGIT.test(text[next]) || ARABIC_LETTER.test(text[next])) return false;
  const { word } = wordBefore(text, from - (text[from - 1] === ' ' ? 1 : 0), start);
  return !FUNCTION_WORDS.has(word.toLowerCase());
}

// A lone short form ("Dr.", "U.S.", "II.", "ART.", "د.") with its full stop taken off: no line of
// its own. ("No." is a reply too: it keeps its line.)
export function loneShortForm(word) {
  return abbreviation(word, 'A') || arabicLetter(word) || (NUMBER_WORDS.has(word.toLowerCase()) && word.toLowerCase() !== 'no');
}

// Whether all that is left of the paragraph at `at` is a lone short form ("… at noon. ART."):
// it stays with the sentence before it.
function shortFormLast(text, at) {
  let end = at;
  while (end < text.length && end - at <= 12 && !/\s/.test(text[end])) end++;
  if (end - at > 12 || text[end - 1] !== '.') return false;
  // (Forward, so that a run of spaces is crossed once, by the sentence it ends.)
  for (let i = end; i < text.length; i++) if (!/\s/.test(text[i])) return false;
  return loneShortForm(text.slice(at, end - 1));
}

// One Arabic letter, with or without a tatweel ("د", "هـ").
const arabicLetter = (word) => word.length <= 2 && ARABIC_LETTER.test(word[0]) && (word.length === 1 || word[1] === '\u0640');

// Whether the full stop at `mark` closes a short form that its sentence goes on after.
function shortFormGoesOn(text, start, mark, next) {
  const { word, from } = wordBefore(text, mark, start);
  if (!word) return false;
  const small = word.toLowerCase();
  const numberNext = DIGIT.test(text[next]);
  if ((TIMES.has(small) || (small.endsWith('\u0640') && TIMES.has(small.slice(0, -1)))) && numberBefore(text, from)) {
    return numberNext || timeGoesOn(text, next) || openingPhrase(text, start, from);
  }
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
  if (WEEKDAYS.has(small) && /^\p{Lu}/u.test(word)) return numberNext || MONTHS.has(bare(wordAt(text, next)).toLowerCase());
  // A single Arabic letter is a short form ("د. أحمد", "ص. ١٢", "م. سامي") or a list marker.
  if (arabicLetter(word)) return true;
  return abbreviation(word, text[next]);
}

// Whether what follows an English time or an Arabic year or time at `next` goes on with it:
// a zone ("EST", "Central time", "Eastern Standard Time") or a day after an English one; after
// an Arabic one, any word that does not open a new sentence.
function timeGoesOn(text, next) {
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

// Whether the sentence from `start` to `at` is one reference noun ("Step ", "الخطوة ").
function leadingReference(text, start, at) {
  if (at - start > 24) return false;
  const before = text.slice(start, at);
  const m = /^(\p{L}+)\s+$/u.exec(before);
  return !!m && (/^\p{Lu}/u.test(m[1]) || ARABIC_LETTER.test(m[1][0])) && referenceNoun(m[1]);
}

// Whether the sentence up to the number before `at` is only an opening phrase ("By 6",
// "Shortly after 9", "في عام ١٩٥٠").
function openingPhrase(text, start, at) {
  let i = at;
  while (i > start && /[\s\d\u0660-\u0669\u06F0-\u06F9:.]/u.test(text[i - 1]) && at - i < 12) i--;
  const words = wordsBetween(text, start, i);
  return !!words && words.length <= 4 && words.every((w) => OPENING_WORDS.has(w.toLowerCase()));
}

// The verse numbers in parentheses of a text, each with the numbers next to it counted: a number
// in parentheses after Arabic text ends a verse when it is one of a run of three or more
// ("… أحد (١) … الصمد (٢) … يولد (٣)"); a lone "(٣)" is a reference, not a verse end.
class VerseNumbers {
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
        this.ahead.push({ at: m.index, value: numberOf(m[0]) });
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

const numberOf = (s) => markerOf(s.replace(/[()]/g, ''))[0][1];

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

// Whether a short text holds more than one line's worth of verse: a verse marker and another
// sentence, or a verse number in parentheses that ends a verse before more text (a lone "(٣)" in
// prose does not).
const HAS_PAREN_NUMBER = new RegExp(`[\u0620-\u06FF]\\p{M}*\\s*${PAREN_NUMBER}`, 'u');
const ENDS_IN_PAREN_NUMBER = new RegExp(`${PAREN_NUMBER}\\s*$`, 'u');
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
    // a colon it ends nothing, and the next in its count starts the next item.
    if (marks === '.' && text[mark - 1] !== '.') {
      const item = listMarker(text, start, mark);
      if (item) {
        if (item.opens) {
          marker = item.ways;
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

// The list marker whose full stop is at `mark`: {ways, from (where its item starts, with its
// bullet), opens (it starts the sentence or follows a colon), next (it may start a new item:
// an item's marker and a word come before it, the last no word a number is counted after)}, or
// null.
function listMarker(text, start, mark) {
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
  return { ways, from: itemFrom, opens: false, next: countable && !!last && more && !NUMBER_TAKERS.has(last.toLowerCase()) };
}
