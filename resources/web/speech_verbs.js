// Verbs of speech, the words a dialogue tag turns on ("…?" Margaret asked; «…؟» تساءل الأب),
// in the forms a novel uses: English past tense and present, Arabic past and present with the
// prefixes and suffixes of person, an object pronoun, and "و" or "ف" before them.

// English verbs of speech by their base form; each is heard in its past ("asked") and present
// ("asks") forms, made by the spelling rules.
const ENGLISH_BASES = [...new Set((
  'ask answer reply cry shout yell call whisper mutter murmur mumble exclaim scream shriek screech snap sigh laugh ' +
  'add continue demand insist press urge plead beg protest object suggest remark observe note explain repeat retort ' +
  'respond counter agree admit announce declare stammer stutter gasp growl grumble groan hiss roar bellow bark ' +
  'breathe sob wail chuckle giggle snort sneer scoff tease joke warn wonder muse query inquire enquire interrupt ' +
  'offer promise venture correct concede confess blurt boom drawl holler howl jeer moan pipe prompt purr quip rasp ' +
  'reason recall remind report snarl splutter sputter squeal state thunder whimper whine comment challenge chime ' +
  'echo grunt pant persist order command caution assure return rejoin hazard guess conclude finish resume ' +
  'mock taunt scold intone recite chant croak squeak yelp bleat lisp chat hum fret prod jabber nag blab gab yap ' +
  'rebut regret'
).split(' '))];
// Forms the spelling rules do not make.
const ENGLISH_IRREGULAR = ['said', 'says', 'told', 'tells', 'began', 'begins', 'sang', 'sings', 'spoke', 'speaks'];

// A verb's last syllable is stressed when it is its only one, or a root that takes the stress
// after a prefix ("admit", "rebut", "regret", "compel", "refer"; not "offer" or "visit").
const STRESSED_LAST = /^(?:[^aeiou]*[aeiou]+[^aeiou]*|.*(?:mit|but|gret|pel|cur|quit|trol|(?<!f)fer))$/;

// The past of a verb by the spelling rules: "-ied" after a consonant and "y", "-d" after "e", the
// last consonant doubled after a single short vowel in a stressed last syllable ("begged",
// "admitted", "sobbed"; not "answered", "bellowed"), else "-ed".
function pastOf(base) {
  if (/[^aeiou]y$/.test(base)) return `${base.slice(0, -1)}ied`;
  if (base.endsWith('e')) return `${base}d`;
  // ("qu" is a consonant: "quip" → "quipped".)
  const spelled = base.replace(/^qu/, 'q');
  if (/(?:^|[^aeiou])[aeiou][^aeiouwxy]$/.test(spelled) && STRESSED_LAST.test(spelled)) return `${base}${base.at(-1)}ed`;
  return `${base}ed`;
}

// The present's third person: "-ies" after a consonant and "y", "-es" after a hissing sound or
// "o", else "-s".
function presentOf(base) {
  if (/[^aeiou]y$/.test(base)) return `${base.slice(0, -1)}ies`;
  if (/(?:s|sh|ch|x|z|o)$/.test(base)) return `${base}es`;
  return `${base}s`;
}

const ENGLISH = new Set([...ENGLISH_BASES.flatMap((b) => [pastOf(b), presentOf(b)]), ...ENGLISH_IRREGULAR]);
// The base forms ("I ask", "they reply"), heard only after a pronoun: alone most are nouns too.
const ENGLISH_BASE = new Set([...ENGLISH_BASES, 'say', 'tell', 'begin', 'sing', 'speak']);

// Arabic verbs of speech: [past (he), the present's stem without its prefix, the past's stem before
// a suffix that starts with a consonant when it differs ("قال" → "قلت")].
const ARABIC_VERBS = [
  ['قال', 'قول', 'قل'], ['سأل', 'سأل'], ['تساءل', 'تساءل'], ['أجاب', 'جيب', 'أجب'], ['صاح', 'صيح', 'صح'], ['همس', 'همس'],
  ['رد', 'رد', 'رددت'], ['صرخ', 'صرخ'], ['تمتم', 'تمتم'], ['أضاف', 'ضيف', 'أضف'], ['هتف', 'هتف'], ['علق', 'علق'],
  ['تابع', 'تابع'], ['واصل', 'واصل'], ['استطرد', 'ستطرد'], ['أردف', 'ردف'], ['صرح', 'صرح'], ['نادى', 'نادي', 'نادي'],
  ['ضحك', 'ضحك'], ['استفسر', 'ستفسر'], ['اعترض', 'عترض'], ['أكد', 'ؤكد'], ['أوضح', 'وضح'], ['قاطع', 'قاطع'],
  ['غمغم', 'غمغم'], ['دمدم', 'دمدم'], ['عقب', 'عقب'], ['أعلن', 'علن'], ['ردد', 'ردد'], ['زمجر', 'زمجر'], ['تنهد', 'تنهد'],
  ['شهق', 'شهق'], ['سخر', 'سخر'], ['اقترح', 'قترح'], ['أصر', 'صر', 'أصرر'], ['ألح', 'لح', 'ألحح'], ['توسل', 'توسل'],
  ['حذر', 'حذر'], ['استفهم', 'ستفهم'], ['استدرك', 'ستدرك'],
  ['اعتذر', 'عتذر'], ['اعترف', 'عترف'], ['تذمر', 'تذمر'], ['شكا', 'شكو', 'شكو'], ['بكى', 'بكي', 'بكي'],
  ['هدر', 'هدر'], ['زعق', 'زعق'], ['ابتسم', 'بتسم'], ['أخبر', 'خبر'], ['كرر', 'كرر'],
];
// The endings of person after the past ("قالت", "قالوا", "قالا", "قالتا") and after its stem
// ("قلت", "قلنا", "قلتم"); the prefixes and endings of the present ("يقول", "تقولين", "يقولون").
const PAST_ENDINGS = ['', 'ت', 'وا', 'ا', 'تا', 'ن'];
const PAST_STEM_ENDINGS = ['ت', 'نا', 'تم', 'تما', 'تن'];
const PRESENT_PREFIXES = ['ي', 'ت', 'أ', 'ن'];
const PRESENT_ENDINGS = ['', 'ون', 'ين', 'ان', 'ن', 'وا'];
// An object pronoun after the verb ("سألته", "سألها", "سألوه", "أجابني").
const OBJECT = /(?:هما|هم|هن|ها|ه|ني|كم|ك|نا)$/u;

function arabicForms() {
  const out = new Set();
  for (const [past, present, stem = past] of ARABIC_VERBS) {
    const p = past.endsWith('ى') ? past.slice(0, -1) : past;
    for (const e of PAST_ENDINGS) out.add(e === '' ? past : `${p}${e}`);
    for (const e of PAST_STEM_ENDINGS) out.add(`${stem}${e}`);
    for (const pre of PRESENT_PREFIXES) for (const e of PRESENT_ENDINGS) out.add(`${pre}${present}${e}`);
  }
  return out;
}

const ARABIC = arabicForms();

// Whether an Arabic word is a verb of speech: without its vowel marks, with its "و"/"ف" and an
// object pronoun taken off when the rest is one.
function arabicSpeechVerb(word) {
  const w = word.replace(/[\u064B-\u065F\u0670\u0640]/gu, '').replace(/[إآ]/gu, 'أ');
  const tries = [w];
  if (/^[وف]/u.test(w)) tries.push(w.slice(1));
  for (const t of [...tries]) {
    const bare = t.replace(OBJECT, '');
    if (bare !== t && bare.length >= 2) tries.push(bare, bare.replace(/و$/u, ''));
  }
  return tries.some((t) => ARABIC.has(t));
}

// Whether `word` (bare of punctuation) is a verb of speech of either language; `afterPronoun`
// admits the English base form ("we ask").
export function speechVerb(word, afterPronoun = false) {
  if (!word) return false;
  if (/^[A-Za-z]+$/.test(word)) {
    const w = word.toLowerCase();
    return ENGLISH.has(w) || (afterPronoun && ENGLISH_BASE.has(w));
  }
  return arabicSpeechVerb(word);
}
