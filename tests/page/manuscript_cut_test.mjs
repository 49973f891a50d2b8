// How the page cuts real manuscripts into chapters and narration lines, in headless Chromium:
// sentence ends, the line bound and where a long sentence is cut, fragment lines, what is joined
// in each form, Markdown lists and quotes, plain-text e-text headings and title blocks, the
// same book from every form, front matter of several files, line ends, a language a paragraph
// and where its lines go, and texts of many megabytes cut while the page answers.
//
//   node manuscript_cut_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pageRun, openPage } from './harness.mjs';
import { wrap } from './mixed_book.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node manuscript_cut_test.mjs WEB_ROOT');
  process.exit(2);
}

const SENTENCES = [
  ['In 1871 the U.S. Senate met. It adjourned.', ['In 1871 the U.S. Senate met.', 'It adjourned.']],
  ['H.R. 1234 passed. Rep. Hale of the 2d Sess. of the 41st Cong. voted. The bill failed.',
    ['H.R. 1234 passed.', 'Rep. Hale of the 2d Sess. of the 41st Cong. voted.', 'The bill failed.']],
  ['Spain cedes Cuba. ART. II. Spain cedes Guam. Art. 3 and Sec. 4 follow.',
    ['Spain cedes Cuba.', 'ART. II. Spain cedes Guam.', 'Art. 3 and Sec. 4 follow.']],
  ['He waited . . . Then he left.', ['He waited . . .', 'Then he left.']],
  ['He waited . . . and then he left.', ['He waited . . . and then he left.']],
  ['قُلْ هُوَ اللَّهُ أَحَدٌ ﴿١﴾ اللَّهُ الصَّمَدُ ﴿٢﴾ لَمْ يَلِدْ وَلَمْ يُولَدْ ﴿٣﴾',
    ['قُلْ هُوَ اللَّهُ أَحَدٌ ﴿١﴾', 'اللَّهُ الصَّمَدُ ﴿٢﴾', 'لَمْ يَلِدْ وَلَمْ يُولَدْ ﴿٣﴾']],
  ['الحمد لله ۝١ رب العالمين ۝٢', ['الحمد لله ۝١', 'رب العالمين ۝٢']],
];

// Vowelled verses with markers, as run on in one paragraph.
const VERSE = 'وَالشَّمْسِ وَضُحَاهَا وَالْقَمَرِ إِذَا تَلَاهَا وَالنَّهَارِ إِذَا جَلَّاهَا وَاللَّيْلِ إِذَا يَغْشَاهَا';
const arabicDigits = (n) => String(n).replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);
const RUN_ON_VERSES = Array.from({ length: 40 }, (_, i) => `${VERSE} ﴿${arabicDigits(i + 1)}﴾`).join(' ');
const CLAUSE = 'وكان الطريق طويلا والمطر ينهمر بلا توقف على المدينة القديمة';
const COMMA_PROSE = `${Array.from({ length: 22 }, () => CLAUSE).join('، ')}.`;
const SEMI = 'the committee reported the bill with amendments, and the House agreed to them after a long debate';
const LONG_ENGLISH = `${Array.from({ length: 13 }, () => SEMI).join('; ')}.`;
const NO_END = Array.from({ length: 300 }, (_, i) => `word${i}`).join(' ');
const BLOB = `See ${'x'.repeat(1000)} for the rest of it.`;

// Long paragraphs and how each line but the last must end: every line within the bound, every
// word in order once.
const BOUNDED = [
  ['run-on vowelled verses: a verse a line', RUN_ON_VERSES, /﴾$/u],
  ['Arabic prose with only "،": cut after a "،"', COMMA_PROSE, /،$/u],
  ['an English sentence of 1,253 characters: cut after a ";"', LONG_ENGLISH, /;$/],
  ['a paragraph without a sentence end or a comma: cut between words', NO_END, /\d$/],
  ['a run of letters longer than a line: cut at the bound, within the run', BLOB, /x$/],
];

// Paragraphs (of a plain text) and the lines they must give: no fragment lines.
const FRAGMENTS = [
  ['Roman numerals and "ART." stay with their sentence',
    `${wrap('He signed for Cuba. ART. II. Spain cedes to the United States the island of Porto Rico and the other islands now under Spanish sovereignty in the West Indies, and the island of Guam. ART. III. Spain cedes the archipelago known as the Philippine Islands.')}`,
    ['He signed for Cuba.', 'ART. II. Spain cedes to the United States the island of Porto Rico and the other islands now under Spanish sovereignty in the West Indies, and the island of Guam.',
      'ART. III. Spain cedes the archipelago known as the Philippine Islands.']],
  ['a spaced ellipsis gives no line "."',
    wrap('The speaker paused for a long while, looking over the faces of the members who had come to hear him that day . . . . Then he began again, more slowly than before, and nobody in the hall spoke a word until he had finished.'),
    ['The speaker paused for a long while, looking over the faces of the members who had come to hear him that day . . . .', 'Then he began again, more slowly than before, and nobody in the hall spoke a word until he had finished.']],
  ['a lone number goes with the paragraph after it; a scene break says nothing',
    '20.\n\nThe next day they came back.\n\n* * *\n\nIt rained.',
    ['20. The next day they came back.', 'It rained.']],
  ['a wrapped line that starts with "20." or "- " goes on with its sentence',
    'The members of the committee met again in the long room on the morning of the next day, April\n20. They read the bill aloud, clause by clause, and the clerk wrote down each\n- and every - change that was asked for by the members present that day.',
    ['The members of the committee met again in the long room on the morning of the next day, April 20.', 'They read the bill aloud, clause by clause, and the clerk wrote down each - and every - change that was asked for by the members present that day.']],
  ['a line broken after a hyphen goes on without a space: a hyphenated name, an address',
    'Before the upgrade, import the archive\'s release-\nsigning-keyring as the notes at https://www.example.org/releases/bookworm/release-\nnotes/upgrade.html say, and check the keys with gpg.\n\nA dash after a space - like this one -\nstays apart.',
    ['Before the upgrade, import the archive\'s release-signing-keyring as the notes at https://www.example.org/releases/bookworm/release-notes/upgrade.html say, and check the keys with gpg.',
      'A dash after a space - like this one - stays apart.']],
  ['a hyphen at a line\'s end before a heading or a word in capitals that starts a sentence stays a space, in both scripts',
    'The Congress shall have the power to make all laws for carrying into execution the foregoing powers, providing-\nARTICLE I.\n\n' +
      'The delegates signed the text on the last day of the session, and providing-\nWHEREAS the states agree, it was sent to them.\n\n' +
      'أعلنت الجمعية العامة هذا الإعلان مثلا أعلى لكل الشعوب والأمم، وذلك على أساس-\nالمادة ١\n\n' +
      'The keys of the sessions are kept on the server, with their session-\nIDs and the dates they were made.',
    ['The Congress shall have the power to make all laws for carrying into execution the foregoing powers, providing- ARTICLE I.',
      'The delegates signed the text on the last day of the session, and providing- WHEREAS the states agree, it was sent to them.',
      'ar: أعلنت الجمعية العامة هذا الإعلان مثلا أعلى لكل الشعوب والأمم، وذلك على أساس- المادة ١',
      'The keys of the sessions are kept on the server, with their session-IDs and the dates they were made.']],
];

const book = (page, m) => page.evaluate(async (x) => {
  const { bookFromManuscript } = await import('./book.js');
  const b = bookFromManuscript(x, 'b1');
  return { title: b.title, author: b.author, lang: b.lang, chapters: b.chapters.map((c) => [c.title, c.lang, c.lines.map((l) => (l.lang ? `${l.lang}: ${l.text}` : l.text))]) };
}, m);

const run = await pageRun(webRoot);
const load = (page) => page.goto(`${run.url}/index.html`);

await run.check('sentences end at abbreviations, Roman numerals, spaced ellipses and verse markers as a reader hears them', async (page) => {
  await load(page);
  for (const [text, want] of SENTENCES) {
    assert.deepEqual(await page.evaluate(async (s) => (await import('./manuscript_text.js')).sentences(s), text), want, text);
  }
});

await run.check('no narration line is longer than the bound, and a long sentence is cut at its strongest break', async (page) => {
  await load(page);
  for (const [name, text, ending] of BOUNDED) {
    const { lines, bound, lengths } = await page.evaluate(async (p) => {
      const m = await import('./narration_lines.js');
      const got = m.linesOfParagraph(p);
      return { lines: got, bound: m.LINE_BOUND, lengths: got.map(m.lineLength) };
    }, text);
    assert.ok(lines.length > 1, `${name}: cut`);
    assert.ok(Math.max(...lengths) <= bound, `${name}: ${Math.max(...lengths)} characters`);
    // A run longer than a line is no word: it is the one thing cut inside.
    const joined = text === BLOB ? lines.join('').replaceAll(' ', '') : lines.join(' ');
    assert.equal(joined, text === BLOB ? text.replaceAll(' ', '') : text, `${name}: every word in order, once`);
    for (const line of lines.slice(0, -1)) assert.match(line, ending, `${name}: ${line}`);
  }
  // Run-on verses give a verse a line.
  const verses = await page.evaluate(async (p) => (await import('./narration_lines.js')).linesOfParagraph(p), RUN_ON_VERSES);
  assert.equal(verses.length, 40);
});

await run.check('no line holds only punctuation, a lone number or a lone abbreviation', async (page) => {
  await load(page);
  for (const [name, text, want] of FRAGMENTS) {
    const got = await book(page, { title: 'T', file: 'speeches.txt', chapters: [{ title: '', text }] });
    assert.deepEqual(got.chapters.flatMap((c) => c[2]), want, name);
  }
});

// A word processor's paragraphs of about one length, some without a sentence end: never read as
// a hard-wrapped text.
const DIALOGUE = [
  'The clock in the hall struck the hour again, and then once more, and again',
  '“Nevertheless, we go at dawn,” said her father, folding the old map in two',
  'She looked at the window, where the snow had begun to gather on the sill:',
  '“And if the pass is closed?” she asked him, without turning her head at all.',
];

await run.check('only plain text and Markdown are read as hard-wrapped; each form\'s paragraphs stay whole', async (page) => {
  await load(page);
  for (const file of ['story.docx', 'story.odt', 'story.rtf', 'story.html', 'story.epub', 'story.pdf']) {
    const got = await book(page, { title: 'Story', file, chapters: [{ title: '', text: `# One\n${DIALOGUE.join('\n')}\n` }] });
    assert.deepEqual(got.chapters[0][2], DIALOGUE, file);
  }
  const link = await book(page, { title: 'Story', link: 'https://example.org/story', chapters: [{ title: '', text: DIALOGUE.join('\n') }] });
  assert.deepEqual(link.chapters[0][2], DIALOGUE, 'a web page');
  const text = DIALOGUE.join(' ');
  for (const file of ['story.txt', 'story.md']) {
    const got = await book(page, { title: 'Story', file, chapters: [{ title: '', text: `${wrap(text)}\n\n${wrap(text)}\n` }] });
    assert.equal(got.chapters[0][2].join(' '), `${text} ${text}`, file);
    assert.ok(got.chapters[0][2].every((l) => l.length <= 300), file);
  }
});

// A document's lines as its reader hands them over: a line of its own text that begins with "#"
// or "\" comes escaped with a backslash; only "# " lines the reader marked are headings.
await run.check('a document\'s own lines that begin with "#" are lines, never headings', async (page) => {
  await load(page);
  const text = '# Unpacking\nRun these as root:\n\\# tar xf archive.tar.xz\n\\# Local mirrors\n\\\\\\server\\share holds the copy.\n# Checking\nIt works.\n';
  const web = { title: 'Guide', link: 'https://example.org/guide', chapters: [{ title: '', text }] };
  for (const m of [...['guide.docx', 'guide.odt', 'guide.html', 'guide.epub'].map((file) => ({ title: 'Guide', file, chapters: [{ title: '', text }] })), web]) {
    const got = await book(page, m);
    assert.deepEqual(got.chapters.map((c) => [c[0], c[2]]), [
      ['Unpacking', ['Run these as root:', '# tar xf archive.tar.xz', '# Local mirrors', '\\\\server\\share holds the copy.']],
      ['Checking', ['It works.']],
    ], m.file ?? m.link);
  }
  // A linked text file is read as the plain text it is (its chapter names the file it was saved
  // as): its lines as printed, a "\\" kept.
  const linked = await book(page, { title: 'Notes', link: 'https://example.org/notes.txt',
    chapters: [{ title: '', text: '\\\\server\\share holds the copy.\n\nA second paragraph.\n', file: 'notes.txt' }] });
  assert.deepEqual(linked.chapters[0][2], ['\\\\server\\share holds the copy.', 'A second paragraph.']);
});

// Markdown as its reader hands it over (emphasis taken out, "- ", "* ", "1." and ">" kept).
const MARKDOWN = [
  ['"- " items, without their bullets', 'Pack these:\n\n- the old compass\n- anything heavy\n- a net', ['Pack these:', 'the old compass', 'anything heavy', 'a net']],
  ['"* " items', 'Pack these:\n\n* the old compass\n* anything heavy', ['Pack these:', 'the old compass', 'anything heavy']],
  ['numbered items keep their numbers', 'Steps:\n\n1. Light the lamp.\n2. Wind the clock.', ['Steps:', '1. Light the lamp.', '2. Wind the clock.']],
  ['a quote is a paragraph of its own, its lines joined', 'He wrote to her.\n\n> The sea is calm\n> tonight.\n>\n> Come home.\n\nShe came.',
    ['He wrote to her.', 'The sea is calm tonight.', 'Come home.', 'She came.']],
  ['a wrapped line starting with "- " or "20." goes on', 'They met on the morning of April\n20. The clerk wrote each\n- and every - change.',
    ['They met on the morning of April 20. The clerk wrote each - and every - change.']],
];

await run.check('Markdown list items and quoted paragraphs are lines of their own, without their markers', async (page) => {
  await load(page);
  for (const [name, text, want] of MARKDOWN) {
    const got = await book(page, { title: 'T', file: 'notes.md', chapters: [{ title: '', text: `# One\n\n${text}\n` }] });
    assert.deepEqual(got.chapters[0][2], want, name);
  }
});

const P1 = 'The boat left early, and the water was still and grey under a low sky that promised rain before noon.';
const P2 = 'The lights of the town came on one by one.';
const P3 = 'Nobody waved from the quay.';

// Plain-text e-texts: [name, text, title, author, chapters [title, lines]].
const ETEXTS = [
  ['a title block, CHAPTER and PART lines, titles on the heading line and under it',
    `TWO SHORES\n\nA Tale\n\nby N. Sahil\n\n\n\nCHAPTER I.\n\nMORNING\n\n${wrap(P1)}\n\n${P3}\n\nPART TWO.\n\nCHAPTER II. Night\n\n${P2}\n\nBOOK III\nThe Return\n\n${P3}\n`,
    'TWO SHORES', 'N. Sahil', [['CHAPTER I — MORNING', [P1, P3]], ['PART TWO — CHAPTER II. Night', [P2]], ['BOOK III — The Return', [P3]]]],
  ['Chapter and Act in words and numbers; الفصل and الباب',
    `Chapter 1\n\n${P1}\n\nAct Three\n\n${P2}\n\nالفصل الأول\n\nذهب الولد إلى المدرسة.\n\nالباب ٢\n\nعاد الولد.\n`,
    'book', '', [['Chapter 1', [P1]], ['Act Three', [P2]], ['الفصل الأول', ['ذهب الولد إلى المدرسة.']], ['الباب ٢', ['عاد الولد.']]]],
  ['a short line without a sentence end under its heading titles the chapter in either script; a sentence, dialogue or a small-letter epigraph stays narration',
    `CHAPTER I.\n\n1790 George Washington\n\n${P1}\n\nCHAPTER II.\n\nIt was late.\n\n${P2}\n\nCHAPTER III.\n\n"Come Here Now"\n\n${P3}\n\n` +
      `CHAPTER IV.\n\nby the waters of the lake\n\n${P3}\n\nCHAPTER V\n\nسورة الكهف\n\nذهب الولد إلى المدرسة.\n\nCHAPTER VI.\nThe Senate in Winter\n\n${P2}\n\n` +
      `CHAPTER VII.\n\nHe said, and went out\n\n${P1}\n\nCHAPTER VIII.\n\nIN WHICH THE READER IS INTRODUCED TO A MAN OF HUMANITY\n\n${P2}\n`,
    'book', '', [['CHAPTER I — 1790 George Washington', [P1]], ['CHAPTER II', ['It was late.', P2]], ['CHAPTER III', ['"Come Here Now"', P3]],
      ['CHAPTER IV', ['by the waters of the lake', P3]], ['CHAPTER V — سورة الكهف', ['ذهب الولد إلى المدرسة.']], ['CHAPTER VI — The Senate in Winter', [P2]],
      ['CHAPTER VII', ['He said, and went out', P1]], ['CHAPTER VIII — IN WHICH THE READER IS INTRODUCED TO A MAN OF HUMANITY', [P2]]]],
  ['a first sentence without a stop under its heading stays narration; a line in title case, in capitals, or a year and names titles its chapter',
    `CHAPTER 3\n\nThe rain had not stopped since Tuesday\n\n${P1}\n\nCHAPTER 4\n\nWe saw him go\n\n${P2}\n\nCHAPTER 5\n\nThe Night Tide\n\n${P3}\n\n` +
      `CHAPTER 6\n\nA Man of the Sea\n\n${P2}\n\nCHAPTER 7\n\n1859 Darwin in Kent\n\n${P1}\n\nالفصل الثامن\n\nكان المطر يهطل منذ يوم الثلاثاء دون توقف أبدا\n\nثم هبت الريح.\n\n` +
      `الفصل التاسع\n\nرحلة إلى الشمال\n\n${P2}\n`,
    'book', '', [['CHAPTER 3', ['The rain had not stopped since Tuesday', P1]], ['CHAPTER 4', ['We saw him go', P2]], ['CHAPTER 5 — The Night Tide', [P3]],
      ['CHAPTER 6 — A Man of the Sea', [P2]], ['CHAPTER 7 — 1859 Darwin in Kent', [P1]], ['الفصل الثامن', ['كان المطر يهطل منذ يوم الثلاثاء دون توقف أبدا', 'ثم هبت الريح.']],
      ['الفصل التاسع — رحلة إلى الشمال', [P2]]]],
  ['"Part one…", "Act one…" and "Book two…" sentences alone in their paragraphs are narration, in both scripts',
    `CHAPTER 1\n\nPart one of the plan had worked.\n\nAct one was over by nine.\n\nBook two is better, she said.\n\nPart Two: the plan had failed, and nobody knew why.\n\n` +
      `Chapter 3 was the hardest to write\n\nالفصل الأول من الخطة نجح كما أراد.\n\nACT III, SCENE 2\n\n${P3}\n`,
    'book', '', [['CHAPTER 1', ['Part one of the plan had worked.', 'Act one was over by nine.', 'Book two is better, she said.',
      'Part Two: the plan had failed, and nobody knew why.', 'Chapter 3 was the hardest to write', 'ar: الفصل الأول من الخطة نجح كما أراد.']],
    ['ACT III, SCENE 2', [P3]]]],
  ['a "by …" line that names no one is an epigraph: narrated, and not the author',
    `THE LAKE\n\nby the waters of the lake\n\nCHAPTER I.\n\n${P1}\n`, 'THE LAKE', '', [['THE LAKE', ['by the waters of the lake']], ['CHAPTER I', [P1]]]],
  ['a body that wrote the book is its author', `THE HARBOUR RULES\n\nby the Harbour Board of Tyre\n\nCHAPTER I.\n\n${P1}\n`,
    'THE HARBOUR RULES', 'the Harbour Board of Tyre', [['CHAPTER I', [P1]]]],
  ['the author\'s "by …" line, then an epigraph',
    `TWO SHORES\n\nby N. Sahil\n\nby the waters of the lake\n\nCHAPTER I.\n\n${P1}\n`,
    'TWO SHORES', 'N. Sahil', [['TWO SHORES', ['by the waters of the lake']], ['CHAPTER I', [P1]]]],
  ['a preface between the title block and the first chapter, an epilogue after the last, المقدمة',
    `THE SILENT SHORE\n\nA Novel\n\nby Mary Allen\n\n\n\nPREFACE\n\n${wrap(P1)}\n\n\nCHAPTER I.\n\n${P2}\n\n\nEpilogue\n\n${P3}\n\nالمقدمة\n\nذهب الولد إلى المدرسة.\n`,
    'THE SILENT SHORE', 'Mary Allen', [['PREFACE', [P1]], ['CHAPTER I', [P2]], ['Epilogue', [P3]], ['المقدمة', ['ذهب الولد إلى المدرسة.']]]],
  ['an Arabic title of a few words under its heading; a verse or a sentence under one stays narration',
    `الفصل الأول\n\nالوصول\n\nوصلت السفينة عند الفجر.\n\nالفصل الثاني\n\nوَالشَّمْسِ وَضُحَاهَا ﴿١﴾\n\nوَالْقَمَرِ إِذَا تَلَاهَا ﴿٢﴾\n\nالفصل الثالث\n\nكان البحر هادئا ذلك الصباح.\n\nثم هبت الريح.\n`,
    'book', '', [['الفصل الأول — الوصول', ['وصلت السفينة عند الفجر.']], ['الفصل الثاني', ['وَالشَّمْسِ وَضُحَاهَا ﴿١﴾', 'وَالْقَمَرِ إِذَا تَلَاهَا ﴿٢﴾']],
      ['الفصل الثالث', ['كان البحر هادئا ذلك الصباح.', 'ثم هبت الريح.']]]],
  ['without numbered chapters a lone "Introduction" is a line of the text',
    `Introduction\n\n${P1}\n`, 'book', '', [['1', ['Introduction', P1]]]],
  ['lines filled short of the width by a wrapping tool, the first indented, go on where the next starts in small letters',
    `  The harbour master kept a ledger of every ship that came in, and\na second ledger, smaller and bound in green cloth, of every ship\n` +
      `that did not.  Nobody had ever asked to see the second one, and so\nnobody had.\n\n  The pilot came up the steps with his coat over his arm\n` +
      `and asked for the harbour master by name, as he did every evening\nwhen the tide turned.\n`,
    'book', '', [['1', ['The harbour master kept a ledger of every ship that came in, and a second ledger, smaller and bound in green cloth, of every ship that did not.',
      'Nobody had ever asked to see the second one, and so nobody had.',
      'The pilot came up the steps with his coat over his arm and asked for the harbour master by name, as he did every evening when the tide turned.']]]],
  ['a title page with "by" on a line of its own, the year under the name, and a foreword without a heading after it',
    `PERSUASION\n\n\nby\n\nJane Austen\n\n(1818)\n\n\nChapter 1\n\n${P1}\n`, 'PERSUASION', 'Jane Austen', [['Chapter 1', [P1]]]],
  ['a title page, then a notice before the first chapter: the notice is narrated',
    `NORTHANGER ABBEY\n\n\nby\n\nJane Austen (1803)\n\n\nADVERTISEMENT BY THE AUTHORESS\n\n${P2}\n\n${P3}\n\n${P1}\n\n${P2}\n\nCHAPTER 1\n\n${P1}\n`,
    'NORTHANGER ABBEY', 'Jane Austen', [['NORTHANGER ABBEY', ['ADVERTISEMENT BY THE AUTHORESS', P2, P3, P1, P2]], ['CHAPTER 1', [P1]]]],
  // Emma and Pride and Prejudice as printed (Debian r-cran-janeaustenr), wrapped at 70 columns or so.
  ['a wrapped quotation closed after a comma goes on in its dialogue tag on the next line; a printed line ending in a word that takes what follows ("for", "And") goes on in the next, whatever its first letter',
    "\"Colonel and Mrs. Campbell are to be in town again by midsummer,\"\n" +
      "said Jane. \"I must spend some time with them; I am sure they will want\n" +
      "it;--afterwards I may probably be glad to dispose of myself. But I would\n" +
      "not wish you to take the trouble of making any inquiries at present.\"\n" +
      "\n" +
      "She looked on with some amusement.--Miss Bates's gratitude for\n" +
      "Mrs. Elton's attentions to Jane was in the first style of guileless\n" +
      "simplicity and warmth. She was quite one of her worthies--the\n" +
      "most amiable, affable, delightful woman--just as accomplished and\n" +
      "condescending as Mrs. Elton meant to be considered. Emma's only surprize\n" +
      "was that Jane Fairfax should accept those attentions and tolerate Mrs.\n" +
      "Elton as she seemed to do. She heard of her walking with the Eltons,\n" +
      "sitting with the Eltons, spending a day with the Eltons! This was\n" +
      "astonishing!--She could not have believed it possible that the taste or\n" +
      "the pride of Miss Fairfax could endure such society and friendship as\n" +
      "the Vicarage had to offer.\n" +
      "\n" +
      "\"Mary and Kitty have been very kind, and would have shared in every\n" +
      "fatigue, I am sure; but I did not think it right for either of them.\n" +
      "Kitty is slight and delicate; and Mary studies so much, that her hours\n" +
      "of repose should not be broken in on. My aunt Phillips came to Longbourn\n" +
      "on Tuesday, after my father went away; and was so good as to stay till\n" +
      "Thursday with me. She was of great use and comfort to us all. And\n" +
      "Lady Lucas has been very kind; she walked here on Wednesday morning to\n" +
      "condole with us, and offered her services, or any of her daughters', if\n" +
      "they should be of use to us.\"\n" +
      "\nوصل الوفد صباح السبت إلى المدينة ونزل في\nفندق قديم قرب الميناء.\n",
    'book', '', [['1', [
      "\"Colonel and Mrs. Campbell are to be in town again by midsummer,\" said Jane.",
      "\"I must spend some time with them; I am sure they will want it;--afterwards I may probably be glad to dispose of myself.",
      "But I would not wish you to take the trouble of making any inquiries at present.\"",
      "She looked on with some amusement.--",
      "Miss Bates's gratitude for Mrs. Elton's attentions to Jane was in the first style of guileless simplicity and warmth.",
      "She was quite one of her worthies--the most amiable, affable, delightful woman--just as accomplished and condescending as Mrs. Elton meant to be considered.",
      "Emma's only surprize was that Jane Fairfax should accept those attentions and tolerate Mrs. Elton as she seemed to do.",
      "She heard of her walking with the Eltons, sitting with the Eltons, spending a day with the Eltons!",
      "This was astonishing!--",
      "She could not have believed it possible that the taste or the pride of Miss Fairfax could endure such society and friendship as the Vicarage had to offer.",
      "\"Mary and Kitty have been very kind, and would have shared in every fatigue, I am sure; but I did not think it right for either of them.",
      "Kitty is slight and delicate; and Mary studies so much, that her hours of repose should not be broken in on.",
      "My aunt Phillips came to Longbourn on Tuesday, after my father went away; and was so good as to stay till Thursday with me.",
      "She was of great use and comfort to us all.",
      "And Lady Lucas has been very kind; she walked here on Wednesday morning to condole with us, and offered her services, or any of her daughters', if they should be of use to us.\"",
      "ar: وصل الوفد صباح السبت إلى المدينة ونزل في فندق قديم قرب الميناء."]]]],
  ['volumes that each count their chapters from I: the volume goes before its first chapter\'s title, in both scripts',
    `EMMA\n\nBy Jane Austen\n\n\nVOLUME I\n\n\nCHAPTER I\n\n${P1}\n\nCHAPTER II\n\n${P2}\n\n\nVOLUME II\n\n\nCHAPTER I\n\n${P3}\n\n` +
      `المجلد الثاني\n\nالفصل الأول\n\nوصلت السفينة عند الفجر.\n`,
    'EMMA', 'Jane Austen', [['VOLUME I — CHAPTER I', [P1]], ['CHAPTER II', [P2]], ['VOLUME II — CHAPTER I', [P3]],
      ['المجلد الثاني — الفصل الأول', ['وصلت السفينة عند الفجر.']]]],
  ['a short first line set apart before the first chapter heading titles the book, whatever its case',
    `The Long Night\n\nChapter 1\n\n${P1}\n\nChapter 2\n\n${P2}\n`, 'The Long Night', '', [['Chapter 1', [P1]], ['Chapter 2', [P2]]]],
  ['an Arabic first line set apart before the first chapter heading titles the book',
    `الليل الطويل\n\nالفصل الأول\n\nوصلت السفينة عند الفجر.\n\nالفصل الثاني\n\nعاد الولد.\n`, 'الليل الطويل', '',
    [['الفصل الأول', ['وصلت السفينة عند الفجر.']], ['الفصل الثاني', ['عاد الولد.']]]],
  ['chapters numbered in words past twelve and the fifth, in both scripts; words of Roman letters are no numbers',
    `الفصل السادس\n\nعاد الولد.\n\nالفصل الحادي عشر\n\nوصلت السفينة عند الفجر.\n\n` +
      `Chapter Twelve\n\n${P1}\n\nChapter Thirteen\n\n${P2}\n\nChapter Twenty-One\n\n${P3}\n\nPart Mix\n\nCivil\n\n${P1}\n`,
    'book', '', [['الفصل السادس', ['عاد الولد.']], ['الفصل الحادي عشر', ['وصلت السفينة عند الفجر.']], ['Chapter Twelve', [P1]],
      ['Chapter Thirteen', [P2]], ['Chapter Twenty-One', [P3, 'Part Mix', 'Civil', P1]]]],
  ['a text without such lines stays one chapter; headings only stand alone',
    `${P1}\n\nPart of the crew stayed behind.\n\nChapter and verse were quoted at him.\n${P2}\n`,
    'book', '', [['1', [P1, 'Part of the crew stayed behind.', 'Chapter and verse were quoted at him.', P2]]]],
];

await run.check('plain-text e-texts are cut at their headings, titled by their title block, and no heading is narrated', async (page) => {
  await load(page);
  for (const [name, text, title, author, chapters] of ETEXTS) {
    const got = await book(page, { title: 'book', file: 'book.txt', chapters: [{ title: '', text }] });
    assert.equal(got.title, title, name);
    assert.equal(got.author, author, name);
    assert.deepEqual(got.chapters.map(([t, , lines]) => [t, lines]), chapters, name);
  }
});

// A line alone in its paragraph: an e-text heading, or narration that starts with a heading word.
const HEADING_LINES = [
  ['CHAPTER IV.', true], ['CHAPTER II. Night', true], ['PART TWO: The Sea', true], ['Chapter 1 The Beginning', true],
  ['ACT III, SCENE 2', true], ['CHAPTER V. WHO IS SHE?', true], ['Book Two', true], ['Chapter 3: in which we sail', true],
  ['CHAPTER I. In Which the Reader Is Introduced to a Man of Humanity', true], ['Chapter 2: Mr. Utterson at Home', true],
  ['الفصل الأول', true], ['الباب ٣', true], ['الفصل الثالث: في المدينة', true], ['الجزء الثاني في المدينة', true],
  ['فصل 14. الأمن', true], ['باب ٢: في المدينة', true], ['مجلد ٢', true], ['VOLUME II', true], ['Volume 3: The Return', true],
  ['فصل الشتاء طويل في الشمال', false], ['فصل ٣ من القانون ينص على حماية البيانات الشخصية للمواطنين', false], ['جزء من الخطة نجح', false],
  ['Volume two was louder than the first, she said.', false],
  ['Part one of the plan had worked.', false], ['Act one was over by nine.', false], ['Book two is better, she said.', false],
  ['Chapter 3 was the hardest to write', false], ['Part Two: the plan had failed, and nobody knew why.', false],
  ['Part one. The plan had worked.', false], ['Act II, she thought, was too long.', false], ['Book 2: "Come here," she said', false],
  ['الفصل الأول من الخطة نجح كما أراد الكاتب.', false], ['الجزء الثاني، قالت، أجمل من الأول', false],
];

await run.check('a heading is a heading word and its number with at most a short title; a sentence that starts so is narration', async (page) => {
  await load(page);
  const got = await page.evaluate(async (lines) => {
    const { isEtextHeading } = await import('./manuscript_text.js');
    return lines.map(([line]) => [line, isEtextHeading(line)]);
  }, HEADING_LINES);
  assert.deepEqual(got, HEADING_LINES);
});

// A plain-text e-text of dialogue, with paragraphs that start with "Part one", "Act one", "Book
// two" and "الفصل الأول" and a title under each heading in either script.
const HARBOUR = fs.readFileSync(new URL('./fixtures/harbour_etext.txt', import.meta.url), 'utf8');
const wordsOf = (text) => text.split(/\s+/).map((w) => w.replace(/[^\p{L}\p{N}]/gu, '')).filter(Boolean);

await run.check('an e-text of dialogue and "Part one…" paragraphs: every word after the title block is in the chapters\' titles and lines, in order, once', async (page) => {
  await load(page);
  const got = await book(page, { title: 'harbour', file: 'harbour.txt', chapters: [{ title: '', text: HARBOUR }] });
  assert.equal(got.title, 'THE HARBOUR MASTER');
  assert.equal(got.author, 'Leila Marsh');
  assert.deepEqual(got.chapters.map(([t]) => t), ['CHAPTER I — 1790 George Washington', 'CHAPTER II — The Night Tide', 'CHAPTER III', 'CHAPTER IV — سورة الكهف']);
  const told = got.chapters.flatMap(([t, , lines]) => [t, ...lines.map((l) => l.replace(/^ar: /, ''))]);
  assert.deepEqual(wordsOf(told.join(' ')), wordsOf(HARBOUR.slice(HARBOUR.indexOf('CHAPTER I.'))));
  const lines = got.chapters.flatMap((c) => c[2]);
  for (const line of ['"No."', 'Part one of the plan had worked.', 'Act one was over by nine.', 'Book two is better, she said.', 'It was late.',
    'الفصل الأول من الخطة نجح كما أراد الكاتب تماما.']) assert.ok(lines.includes(line), line);
});

// One book as each reader hands it over: Markdown with front matter, Word with pandoc's title
// and author paragraphs, an e-book of titled chapters (its reader sets the empty part before its
// first chapter's title), a plain e-text; each with an empty "Part Two" heading before the second
// chapter, which goes before that chapter's title.
const FORMS = [
  ['Markdown', { title: 'two-shores', file: 'two-shores.md', chapters: [{ title: '', text: `---\ntitle: Two Shores\nauthor: N. Sahil\n---\n\n# Morning\n\n${wrap(P1)}\n\n# Part Two\n\n# Night\n\n${P2}\n` }] }],
  ['Markdown with pandoc\'s title block', { title: 'two-shores', file: 'two-shores.md', chapters: [{ title: '', text: `% Two Shores\n% N. Sahil; A. Other\n% 2020\n\n# Morning\n\n${wrap(P1)}\n\n# Part Two\n\n# Night\n\n${P2}\n` }] }],
  ['Word', { title: 'Two Shores', author: 'N. Sahil', file: 'two-shores.docx', chapters: [{ title: '', text: `# Two Shores\nN. Sahil\n# Morning\n${P1}\n# Part Two\n# Night\n${P2}` }] }],
  ['Word without metadata', { title: 'Two Shores', author: '', file: 'Two Shores.docx', chapters: [{ title: '', text: `# Two Shores\nN. Sahil\n# Morning\n${P1}\n# Part Two\n# Night\n${P2}` }] }],
  ['EPUB', { title: 'Two Shores', author: 'N. Sahil', file: 'two-shores.epub', chapters: [{ title: 'Morning', text: P1 }, { title: 'Part Two — Night', text: P2 }] }],
  ['plain text', { title: 'two-shores', file: 'two-shores.txt', chapters: [{ title: '', text: `Two Shores\n\nby N. Sahil\n\n\nCHAPTER I: Morning\n\n${wrap(P1)}\n\nPART TWO\n\nCHAPTER II: Night\n\n${P2}\n` }] }],
];

await run.check('the same book gives the same chapters, title and author from every form', async (page) => {
  await load(page);
  for (const [name, m] of FORMS) {
    const got = await book(page, m);
    assert.equal(got.title, 'Two Shores', name);
    assert.equal(got.author, 'N. Sahil', name);
    // (the e-text's headings keep their words and capitals: "PART TWO — CHAPTER II: Night")
    assert.deepEqual(got.chapters.map(([t, , lines]) => [t.replace(/CHAPTER \w+: /, '').toLowerCase(), lines]), [['morning', [P1]], ['part two — night', [P2]]], name);
  }
});

await run.check('a date under the title is the edition\'s: never the author, and not narrated; a name there is the author', async (page) => {
  await load(page);
  const forms = [
    ['a manual page as HTML, its title a heading', '# TAR\nJuly 13, 2020\n# NAME\ntar - an archiving utility\n# SEE ALSO\nThe info manual.', 'tar.html'],
    ['the same as ODT, its title a paragraph', 'TAR\nJuly 13, 2020\n# NAME\ntar - an archiving utility\n# SEE ALSO\nThe info manual.', 'tar.odt'],
    ['a date in other forms', '# TAR\n2020-07-13\n# NAME\ntar - an archiving utility\n# SEE ALSO\nThe info manual.', 'tar.docx'],
    ['a date in other forms', '# TAR\n13 Jul. 2020\n# NAME\ntar - an archiving utility\n# SEE ALSO\nThe info manual.', 'tar.docx'],
  ];
  for (const [name, text, file] of forms) {
    const got = await book(page, { title: 'TAR', author: '', file, chapters: [{ title: '', text }] });
    assert.equal(got.author, '', name);
    assert.deepEqual(got.chapters.map(([t, , lines]) => [t, lines]), [['NAME', ['tar - an archiving utility']], ['SEE ALSO', ['The info manual.']]], name);
  }
  const named = await book(page, { title: 'TAR', author: '', file: 'tar.html', chapters: [{ title: '', text: '# TAR\nJohn Gilmore\n# NAME\nA tool.\n# SEE ALSO\nMore.' }] });
  assert.equal(named.author, 'John Gilmore');
});

await run.check('several files imported as one book: each file\'s front matter is read, not narrated', async (page) => {
  await load(page);
  const got = await book(page, {
    ok: true, title: 'part-1', author: '', file: 'part-1.md', chapters: [
      { title: '', text: `# part-1\n\n---\ntitle: Two Shores\nauthor: N. Sahil\n---\n\n${P1}\n` },
      { title: '', text: `# part-2\n\n---\ntitle: "Night"\n---\n\n${P2}\n` },
      { title: '', text: `# part-3\n\n${P3}\n` },
    ],
  });
  assert.equal(got.title, 'Two Shores');
  assert.equal(got.author, 'N. Sahil');
  assert.deepEqual(got.chapters.map(([t, , lines]) => [t, lines]), [['Two Shores', [P1]], ['Night', [P2]], ['part-3', [P3]]]);
});

await run.check('"\\r\\n", "\\r" and "\\n" end lines alike', async (page) => {
  await load(page);
  for (const file of ['story.md', 'story.txt', 'story.docx']) {
    const text = `# One\n\n${wrap(P1)}\n\n${P2}\n\n# Two\n\n${P3}\n`;
    const want = await book(page, { title: 'S', file, chapters: [{ title: '', text }] });
    assert.deepEqual(want.chapters.map((c) => c[0]), ['One', 'Two'], file);
    for (const end of ['\r\n', '\r']) {
      assert.deepEqual(await book(page, { title: 'S', file, chapters: [{ title: '', text: text.replaceAll('\n', end) }] }), want, `${file} ${JSON.stringify(end)}`);
    }
  }
});

// An English chapter with an Arabic paragraph inside, and an Arabic chapter with an English one.
const MIXED = {
  ok: true, title: 'Letters', author: '', file: 'letters.docx', chapters: [{
    title: '', text: `# Morning\n${P1}\nعاد القارب في المساء، وكان البحر هادئا.\n${P2}\n# المساء\nكان الليل طويلا، وصعد حارس المنارة الدرج بقلب مثقل، ولم يجب أحد.\nThe End, she wrote.\n`,
  }],
};

await run.check('a paragraph in the other script goes to a voice of its language, or says none is installed', async (page) => {
  const got = await (async () => { await load(page); return book(page, MIXED); })();
  assert.deepEqual(got.chapters, [
    ['Morning', 'en', [P1, 'ar: عاد القارب في المساء، وكان البحر هادئا.', P2]],
    ['المساء', 'ar', ['كان الليل طويلا، وصعد حارس المنارة الدرج بقلب مثقل، ولم يجب أحد.', 'en: The End, she wrote.']],
  ]);
  for (const [engines, sent, refused] of [
    [{ 'voice-fast': { installed: true }, 'voice-fast-ar': { installed: true } }, [['c1l1', 'en'], ['c1l2', 'ar'], ['c1l3', 'en'], ['c2l1', 'ar'], ['c2l2', 'en']], null],
    [{ 'voice-fast': { installed: true } }, [['c1l1', 'en'], ['c1l3', 'en'], ['c2l2', 'en']], 'c1l2'],
  ]) {
    await openPage(page, run.url, {
      prefsGet: { lang: 'en' }, bookList: { books: [] }, bookSave: { ok: true }, bookPaths: { ok: true, audio: '/a' },
      voiceList: { voices: [] }, engines: { ...engines, _groups: {} }, synth: { ok: true }, importDoc: MIXED,
    });
    await page.click('[data-testid="book-import"]');
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    const jobs = await page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs));
    assert.deepEqual(jobs.map((j) => [j.id.split('/')[1], j.lang]), sent);
    if (refused) {
      assert.match(await page.textContent(`[data-testid="line-why-${refused}"]`), /^no Arabic voice is installed; add one in Engines or Voices$/);
      assert.equal(await page.getAttribute(`[data-testid="line-text-${refused}"]`, 'lang'), 'ar');
    }
  }
});

const LIBRARY = {
  prefsGet: { lang: 'en' }, bookList: { books: [] }, bookSave: { ok: true }, bookPaths: { ok: true, audio: '/a' },
  voiceList: { voices: [] }, engines: { 'voice-fast': { installed: true }, _groups: {} },
};

await run.check('a text of many megabytes on one line is cut while the page answers, with its progress shown', async (page) => {
  await openPage(page, run.url, {
    ...LIBRARY,
    importDoc: 'fn:return { ok: true, title: "long", file: "long.txt", chapters: [{ title: "", text: "The clerk read the clause aloud, and the members agreed to it; then he read the next. ".repeat(80000) }] };',
  });
  await page.evaluate(() => {
    window.__ticks = 0;
    window.__shown = new Set();
    setInterval(() => { window.__ticks++; }, 10);
    new MutationObserver(() => window.__shown.add(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  const before = await page.evaluate(() => window.__ticks);
  await page.click('[data-testid="book-import"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])', { timeout: 120000 });
  const { ticks, shown, lines, longest, bound, total } = await page.evaluate(async () => {
    const { LINE_BOUND, lineLength } = await import('./narration_lines.js');
    const doc = JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json);
    const all = doc.chapters.flatMap((c) => c.lines);
    return { ticks: window.__ticks, shown: [...window.__shown], lines: all.length, longest: Math.max(...all.map((l) => lineLength(l.text))),
      bound: LINE_BOUND, total: all.reduce((n, l) => n + l.text.length + 1, 0) };
  });
  assert.ok(ticks - before > 5, `the page's timers ran while it cut (${ticks - before} times)`);
  assert.ok(shown.some((s) => /Cutting the text into chapters and lines… \u2068?\d+\u2069?%/.test(s)), `progress shown: ${shown.join(' | ')}`);
  assert.equal(await page.textContent('#status'), 'Ready');
  assert.equal(lines, 80000);
  assert.ok(longest <= bound);
  assert.equal(total, 'The clerk read the clause aloud, and the members agreed to it; then he read the next. '.length * 80000);
  // Stored a slice at a time, the book is the same text as stored at once.
  const same = await page.evaluate(async (m) => {
    const { bookFromManuscript, storedBook, bookSaveArgsInSteps } = await import('./book.js');
    const doc = bookFromManuscript(m, 'b1');
    doc.chapters[0].lines[0].text = 'A "quoted" line\\ with \u0001 and \ud83d\ude00.';
    Date.now = () => 5;
    const args = JSON.parse((await bookSaveArgsInSteps(doc, 2)).join(''));
    return args.id === 'b1' && args.json === storedBook(doc);
  }, MIXED);
  assert.equal(same, true);
});

await run.check('a text of one huge word is refused with the reason, and nothing is stored', async (page) => {
  await openPage(page, run.url, {
    ...LIBRARY,
    importDoc: 'fn:return { ok: true, title: "blob", file: "blob.txt", chapters: [{ title: "", text: "x".repeat(3000000) }] };',
  });
  await page.click('[data-testid="book-import"]');
  await page.waitForSelector('#library-notice:not([hidden])');
  assert.match(await page.textContent('#library-notice'), /no words a voice can read.*3000000 characters/);
  assert.equal(await page.evaluate(() => window.OVMock.calls.some((c) => c.op === 'bookSave')), false);
  assert.equal(await page.textContent('#status'), 'Ready');
});

await run.finish();
