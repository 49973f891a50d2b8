// Classes of words the sentence rules read around a stop: words no sentence ends on, and words
// that start sentences, which tell a short form that closes one ("…at Harlow & Co. She knew")
// from one that a name or a measure goes on after ("the Elm Ave. Baptist Church").

// Words no sentence ends on: an ellipsis after one trails off inside its sentence, and a number
// after one is no list marker ("counted to 2.").
export const FUNCTION_WORDS = new Set([
  'a', 'an', 'the', 'and', 'or', 'but', 'nor', 'of', 'is', 'are', 'was', 'were', 'am', 'my', 'your', 'our', 'their',
  'its', 'because', 'although', 'though', 'if', 'whether', 'than', 'very',
  'في', 'من', 'إلى', 'على', 'عن', 'أن', 'إن', 'لكن', 'أو', 'بين', 'مع', 'الذي', 'التي', 'لأن', 'قد', 'لم', 'لن',
]);

// Words that start English sentences and are no part of a name: pronouns, articles and
// determiners, conjunctions and the adverbs and prepositions that open a clause. ("A" is left
// out: it is an initial as often.)
const OPENERS = [
  // pronouns and their possessives
  'i', 'he', 'she', 'it', 'we', 'they', 'you', 'his', 'her', 'its', 'their', 'our', 'my', 'your', 'one', 'nobody',
  'everyone', 'someone', 'nothing', 'everything', 'something', 'none',
  // articles and determiners
  'the', 'an', 'this', 'that', 'these', 'those', 'there', 'here', 'some', 'many', 'most', 'each', 'every', 'both',
  'all', 'no', 'such', 'another', 'other', 'any', 'few', 'several',
  // conjunctions and clause openers
  'and', 'but', 'or', 'so', 'yet', 'then', 'when', 'while', 'if', 'as', 'since', 'because', 'although', 'though',
  'after', 'before', 'once', 'until', 'unless', 'whether', 'what', 'which', 'who', 'why', 'how', 'where',
  // adverbs and prepositions that open a sentence
  'however', 'meanwhile', 'still', 'now', 'later', 'soon', 'today', 'yesterday', 'tomorrow', 'also', 'thus', 'hence',
  'indeed', 'instead', 'perhaps', 'finally', 'first', 'next', 'in', 'on', 'at', 'by', 'for', 'from', 'with', 'to',
  'of', 'during', 'under', 'over', 'about', 'not', 'only', 'even', 'yes', 'oh',
  // verbs a sentence opens with
  'is', 'are', 'was', 'were', 'do', 'does', 'did', 'have', 'has', 'had', 'let', 'please',
];
const ENGLISH_OPENERS = new Set(OPENERS);

// Words that start a new Arabic sentence after a year, a time or a title's letters ("… ١٣٧٧ م.
// وقد ترك …", "ثم عادوا"): any other word goes on with them ("١٣٣٢ م. بدمشق", "أ.د. محمد").
export const ARABIC_OPENERS = new Set([
  'ثم', 'لكن', 'لكنه', 'لكنها', 'بل', 'كما', 'إذ', 'لقد', 'قد', 'هذا', 'هذه', 'ذلك', 'تلك', 'كان', 'كانت', 'إن', 'إنه',
  'إنها', 'أما', 'لم', 'لا', 'ما', 'هو', 'هي', 'هم', 'وقد', 'ولكن', 'فقد',
]);

// Whether `word` (bare of punctuation) starts an English sentence: a capitalised opener.
export function sentenceOpener(word) {
  return /^\p{Lu}/u.test(word) && ENGLISH_OPENERS.has(word.toLowerCase());
}
