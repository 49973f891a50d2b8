// A real book through the page's book model, in headless Chromium against the stand-in bridge:
// manuscripts cut into chapters at their headings, front matter taken as title and author,
// hard-wrapped paragraphs joined and long ones split at sentence ends, a language for each
// chapter and a voice of that language for each line; then a long chapter whose narration
// redraws only the rows it changes, stores the book once for a burst of takes, and a library
// that lists what was saved.
//
//   node book_model_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { pageRun, openPage } from './harness.mjs';
import { wrap } from './mixed_book.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node book_model_test.mjs WEB_ROOT');
  process.exit(2);
}

const P1 = 'It was a long night, and the lantern keeper climbed the stairs of the old tower with a heavy heart. Mr. Pell had said the storm would pass by dawn, but the wind said otherwise.';
const P2 = '"Are you there?" she called. Nobody answered.';
const P3 = 'The sea below was black and restless, and the light above it turned slowly, as it had every night for forty years.';
const LONG = 'The harbour woke before the sun. Fishermen untied their boats and called to each other across the water, their voices thin in the cold air. Dr. Hale walked along the quay with his collar up, counting the masts as he always did. At 6.30 the bell of the chapel rang. Nobody knew who rang it, since the chapel had been locked for years. He stopped, listened, and went on.';

// Manuscript results as the readers hand them over, and the chapters the page must make:
// [title, language, lines].
const BOOKS = [
  {
    name: 'a hard-wrapped Markdown e-text with front matter, a foreword, a part heading and an Arabic chapter',
    manuscript: {
      title: 'lantern', author: '', chapters: [{
        title: '',
        text: `---\ntitle: "The Lantern Keeper"\nauthor: Ada Marlow\nlang: en\n---\n\n${wrap('A word before the story begins, for those who keep lights burning.')}\n\n` +
          `# Chapter One\n\n${wrap(P1)}\n\n${wrap(P2)}\n\n# Part Two\n\n# Chapter Two\n\n${wrap(P3)}\n\n${wrap(LONG)}\n\n` +
          '# الفصل الثالث\n\nكان الليل طويلا، وصعد حارس المنارة الدرج بقلب مثقل.\n\nهل كان هناك أحد؟ لم يجب أحد.\n\n# The End\n',
      }],
    },
    title: 'The Lantern Keeper',
    author: 'Ada Marlow',
    lang: 'en',
    chapters: [
      ['The Lantern Keeper', 'en', ['A word before the story begins, for those who keep lights burning.']],
      ['Chapter One', 'en', [P1, P2]],
      ['Part Two — Chapter Two', 'en', [P3,
        'The harbour woke before the sun.',
        'Fishermen untied their boats and called to each other across the water, their voices thin in the cold air.',
        'Dr. Hale walked along the quay with his collar up, counting the masts as he always did.',
        'At 6.30 the bell of the chapel rang.',
        'Nobody knew who rang it, since the chapel had been locked for years.',
        'He stopped, listened, and went on.']],
      ['الفصل الثالث', 'ar', ['كان الليل طويلا، وصعد حارس المنارة الدرج بقلب مثقل.', 'هل كان هناك أحد؟ لم يجب أحد.']],
    ],
  },
  {
    name: 'a word-processor document: a paragraph a line, short lines kept apart, headings cut',
    manuscript: {
      title: 'Letters', author: 'R. Vale', chapters: [{
        title: '',
        text: '# One\nYes.\nNo, she said.\nThen the door opened and a man in a grey coat walked in without a word, took off his hat and sat down by the fire as if he had always lived there.\n# Two\nحسنًا.\n',
      }],
    },
    title: 'Letters',
    author: 'R. Vale',
    lang: 'en',
    chapters: [
      ['One', 'en', ['Yes.', 'No, she said.', 'Then the door opened and a man in a grey coat walked in without a word, took off his hat and sat down by the fire as if he had always lived there.']],
      ['Two', 'ar', ['حسنًا.']],
    ],
  },
  {
    name: 'a Markdown file: a paragraph runs on over single line breaks however few they are; list items are lines without their bullets',
    manuscript: {
      title: 'Two Shores', author: '', path: '/docs/Two Shores.md', chapters: [{
        title: '',
        text: '# Morning\n\nThe boat left early, and the water was still\nand grey.\n\n- a net\n- an oar\n',
      }],
    },
    title: 'Two Shores',
    author: '',
    lang: 'en',
    chapters: [['Morning', 'en', ['The boat left early, and the water was still and grey.', 'a net', 'an oar']]],
  },
  {
    name: 'an e-book: chapters with their titles kept, cut again at headings inside them',
    manuscript: {
      title: 'Tales', author: 'Anon', chapters: [
        { title: 'First Tale', text: 'Once upon a time.\n\n# A Second Part\n\nIt went on.\n' },
        { title: 'Second Tale', text: '# Second Tale\n\nAnother story.\n' },
      ],
    },
    title: 'Tales',
    author: 'Anon',
    lang: 'en',
    chapters: [
      ['First Tale', 'en', ['Once upon a time.']],
      ['A Second Part', 'en', ['It went on.']],
      ['Second Tale', 'en', ['Another story.']],
    ],
  },
  {
    name: 'an Arabic book with an English foreword is an Arabic book',
    manuscript: {
      title: 'كتاب', author: '', chapters: [{
        title: '',
        text: 'A short foreword.\n\n# الفصل الأول\n\nذهب الولد إلى المدرسة في الصباح الباكر، وكان الطريق طويلا والمطر ينهمر بلا توقف على المدينة.\n\n# الفصل الثاني\n\nعاد الولد إلى البيت في المساء.\n',
      }],
    },
    title: 'كتاب',
    author: '',
    lang: 'ar',
    chapters: [
      ['كتاب', 'en', ['A short foreword.']],
      ['الفصل الأول', 'ar', ['ذهب الولد إلى المدرسة في الصباح الباكر، وكان الطريق طويلا والمطر ينهمر بلا توقف على المدينة.']],
      ['الفصل الثاني', 'ar', ['عاد الولد إلى البيت في المساء.']],
    ],
  },
];

const SENTENCES = [
  ['Mr. Smith went to Washington. He arrived at 3.15 p.m. on Tuesday.', ['Mr. Smith went to Washington.', 'He arrived at 3.15 p.m. on Tuesday.']],
  ['"Stop!" she cried. "Why?" he asked.', ['"Stop!" she cried.', '"Why?" he asked.']],
  ['J. R. R. Tolkien wrote it. Then he rested.', ['J. R. R. Tolkien wrote it.', 'Then he rested.']],
  ['Wait... Then what? Nothing!', ['Wait...', 'Then what?', 'Nothing!']],
  ['It cost $4.50. We paid, e.g. in coins. See Fig. 3 for more.', ['It cost $4.50.', 'We paid, e.g. in coins.', 'See Fig. 3 for more.']],
  ['ذهب الولد إلى المدرسة. هل عاد؟ نعم عاد!', ['ذهب الولد إلى المدرسة.', 'هل عاد؟', 'نعم عاد!']],
  ['«قال: مرحبا.» ثم مضى.', ['«قال: مرحبا.»', 'ثم مضى.']],
  ['No end mark at all', ['No end mark at all']],
];

// Printed lines and the paragraphs a person reads in them.
const PARAGRAPHS = [
  ['a text wrapped at 72 columns, paragraphs between blank lines', `${wrap(P1)}\n\n${wrap(P3)}`, [P1, P3]],
  ['one line a paragraph, none wrapped', 'Yes.\nNo, she said.\nGo home.', ['Yes.', 'No, she said.', 'Go home.']],
  ['list items and an indented line start anew in a wrapped text', `${wrap(P1)}\n- one item\n- another item\n${wrap(P3)}`,
    [P1, '- one item', '- another item', P3]],
  ['a short last line ends its paragraph even without a blank line', `${wrap(P1)}\n${wrap(P3)}`, [P1, P3]],
];

const run = await pageRun(webRoot);
const load = (page) => page.goto(`${run.url}/index.html`);

await run.check('manuscripts become chapters of whole sentences and paragraphs, each in its language', async (page) => {
  await load(page);
  for (const want of BOOKS) {
    const doc = await page.evaluate(async (m) => (await import('./book.js')).bookFromManuscript(m, 'b1'), want.manuscript);
    const got = doc.chapters.map((c) => [c.title, c.lang, c.lines.map((l) => l.text)]);
    assert.deepEqual(got, want.chapters, want.name);
    assert.equal(doc.title, want.title, want.name);
    assert.equal(doc.author, want.author, want.name);
    assert.equal(doc.lang, want.lang, want.name);
    const ids = doc.chapters.flatMap((c) => [c.id, ...c.lines.map((l) => l.id)]);
    assert.equal(new Set(ids).size, ids.length, `${want.name}: ids are unique`);
  }
});

await run.check('sentences end where a reader hears them end', async (page) => {
  await load(page);
  for (const [text, want] of SENTENCES) {
    assert.deepEqual(await page.evaluate(async (s) => (await import('./manuscript_text.js')).sentences(s), text), want, text);
  }
});

await run.check('printed lines join into the paragraphs they print', async (page) => {
  await load(page);
  for (const [name, text, want] of PARAGRAPHS) {
    assert.deepEqual(await page.evaluate(async (s) => (await import('./manuscript_text.js')).paragraphsOf(s.split('\n')), text), want, name);
  }
  // A "---" that opens no YAML block is the text's own.
  const kept = await page.evaluate(async () => (await import('./manuscript_text.js')).frontMatter('---\nA rule, then prose.\n'));
  assert.deepEqual(kept.facts, {});
  assert.equal(kept.body, '---\nA rule, then prose.\n');
});

// A book of one English and one Arabic chapter, as the studio stores it.
const MIXED = {
  version: 1, id: 'b-mix', title: 'Two Shores', author: 'N. Sahil', lang: 'en', sid: 0,
  chapters: [
    { id: 'c1', title: 'Morning', lang: 'en', lines: [{ id: 'c1l1', text: 'The boat left early.', status: 'new' }] },
    { id: 'c2', title: 'المساء', lang: 'ar', lines: [{ id: 'c2l1', text: 'عاد القارب في المساء.', status: 'new' }] },
  ],
};

function replies(book, engines, extra = {}) {
  return {
    prefsGet: { lang: 'en' },
    bookList: { books: [{ id: book.id, title: book.title, author: book.author }] },
    bookLoad: book,
    bookPaths: { ok: true, audio: `/books/${book.id}/audio` },
    bookSave: { ok: true },
    voiceList: { voices: [] },
    engines: { ...engines, _groups: {} },
    synth: { ok: true },
    export: { ok: true },
    ...extra,
  };
}

async function openBook(page, book, engines, extra) {
  await openPage(page, run.url, replies(book, engines, extra));
  await page.click(`[data-testid="book-${book.id}"]`);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

const synthJobs = (page) => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs));

await run.check('each line is narrated by a voice of its chapter\'s language, or says none is installed', async (page) => {
  await openBook(page, MIXED, { 'voice-fast': { installed: true }, 'voice-fast-ar': { installed: true } });
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  const jobs = await synthJobs(page);
  assert.deepEqual(jobs.map((j) => [j.id, j.lang, j.engine, j.sid, j.model ?? '']),
    [['b-mix/c1l1', 'en', 'fast', 0, ''], ['b-mix/c2l1', 'ar', 'fast', 0, '']]);
  // The book's voice for Arabic, chosen by the person, wins over the first installed one.
  await page.selectOption('[data-testid="book-voice-ar"]', 'fast::ar:5');
  await page.click('[data-testid="chapter-1"]');
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-mix/c2l1', state: 'error', error: 'x' }));
  await page.click('[data-testid="narrate-c2l1"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
  assert.deepEqual((await synthJobs(page)).at(-1).sid, 5);
  // The chapter's language can be changed, and the change undone: its line then speaks
  // English, then Arabic again.
  for (const [want, count] of [['en', 3], ['ar', 4]]) {
    if (want === 'en') await page.selectOption('[data-testid="chapter-lang"]', 'en');
    else await page.click('[data-testid="book-undo"]');
    assert.equal(await page.inputValue('[data-testid="chapter-lang"]'), want);
    await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-mix/c2l1', state: 'error', error: 'x' }));
    await page.click('[data-testid="narrate-c2l1"]');
    await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'synth').length === n, count);
    assert.equal((await synthJobs(page)).at(-1).lang, want);
  }
});

await run.check('with no voice of a language installed its lines say so and are not sent', async (page) => {
  await openBook(page, MIXED, { 'voice-fast': { installed: true } });
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  assert.deepEqual((await synthJobs(page)).map((j) => j.id), ['b-mix/c1l1']);
  await page.click('[data-testid="chapter-1"]');
  assert.equal(await page.textContent('[data-testid="line-status-c2l1"]'), 'Failed');
  assert.match(await page.textContent('[data-testid="line-why-c2l1"]'), /^no Arabic voice is installed; add one in Engines or Voices$/);
});

await run.check('exports and the read-along book carry each chapter\'s own language', async (page) => {
  await load(page);
  const job = await page.evaluate(async (b) => {
    const { bookJob } = await import('./book.js');
    const done = JSON.parse(JSON.stringify(b));
    for (const c of done.chapters) for (const l of c.lines) l.status = 'done';
    return bookJob(done, '/a');
  }, MIXED);
  assert.equal(job.lang, 'en');
  assert.deepEqual(job.chapters.map((c) => c.lang), ['en', 'ar']);
});

// A chapter of many lines, some narrated.
function longBook(lines) {
  return {
    version: 1, id: 'b-long', title: 'Long', author: '', lang: 'en', sid: 0,
    chapters: [{
      id: 'c1', title: 'All', lang: 'en',
      lines: Array.from({ length: lines }, (_, i) => ({ id: `c1l${i + 1}`, text: `Line number ${i + 1} of the long chapter.`, status: i % 3 ? 'new' : 'done' })),
    }],
  };
}

await run.check('a long chapter draws rows as they come into sight and a take redraws only its own row', async (page) => {
  await openBook(page, longBook(1500), { 'voice-fast': { installed: true } });
  const drawn = () => page.locator('#book-lines li.line').count();
  const first = await drawn();
  assert.ok(first > 0 && first < 200, `rows drawn at first: ${first}`);
  await page.evaluate(() => { document.querySelector('[data-testid="line-c1l1"]').dataset.mark = 'kept'; });
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-long/c1l2', state: 'done', samples: 24000, sr: 24000 }));
  assert.equal(await page.getAttribute('[data-testid="line-c1l1"]', 'data-mark'), 'kept');
  assert.equal(await page.getAttribute('[data-testid="line-c1l2"]', 'data-status'), 'done');
  assert.equal(await page.isEnabled('[data-testid="play-c1l2"]'), true);
  // The keyboard reaches a line not drawn yet.
  await page.evaluate(() => document.querySelector('[data-testid="line-c1l1"]').focus());
  for (let i = 0; i < first + 5; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute(`[data-testid="line-c1l${first + 6}"]`, 'aria-selected'), 'true');
  // Scrolling near the end of what is drawn draws more.
  const now = await drawn();
  await page.evaluate(() => { const main = document.querySelector('main'); main.scrollTop = main.scrollHeight; });
  await page.waitForFunction((n) => document.querySelectorAll('#book-lines li.line').length > n, now);
});

await run.check('a burst of takes is stored once, and at once when the book closes', async (page) => {
  await openBook(page, longBook(300), { 'voice-fast': { installed: true } });
  const saves = () => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'bookSave').length);
  const before = await saves();
  await page.evaluate(() => {
    for (let i = 2; i <= 200; i++) window.OTB.event({ event: 'voice', id: `b-long/c1l${i}`, state: 'done' });
  });
  // The whole burst arrives before any timer runs: it is stored once, however slow the machine.
  await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookSave').length > n, before, { timeout: 20000 });
  await page.waitForTimeout(2000);
  assert.equal(await saves(), before + 1, 'stored once for the burst');
  const stored = await page.evaluate(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json));
  const done = Array.from({ length: 300 }, (_, i) => i % 3 === 0 || (i >= 1 && i <= 199)).filter(Boolean).length;
  assert.deepEqual(stored.stats, { lines: 300, done, chapters: 1 });
  assert.equal(stored.language, 'en');
  assert.ok(stored.updated > 0);
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-long/c1l201', state: 'done' }));
  await page.click('[data-testid="book-back"]');
  await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookSave').length === n + 2, before);
});

await run.check('lines without takes are not left out of an export without asking', async (page) => {
  const book = longBook(9);
  await openBook(page, book, { 'voice-fast': { installed: true } });
  await page.click('[data-testid="export-book"]');
  await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
  assert.match(await page.textContent('[data-testid="unnarrated-text"]'), /^6 lines are not narrated yet/);
  await page.click('[data-testid="unnarrated-narrate"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  assert.equal((await synthJobs(page)).length, 6);
  assert.equal(await page.evaluate(() => window.OVMock.calls.some((c) => c.op === 'export')), false);
  for (let i = 1; i <= 9; i++) if (i % 3 !== 1) await page.evaluate((id) => window.OTB.event({ event: 'voice', id, state: 'error', error: 'x' }), `b-long/c1l${i}`);
  await page.click('[data-testid="export-book"]');
  await page.click('[data-testid="unnarrated-anyway"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
  const job = await page.evaluate(() => window.OVMock.calls.find((c) => c.op === 'export').args);
  assert.equal(job.chapters[0].items.length, 3);
});

await run.check('with no line narrated the question offers nothing to go on with', async (page) => {
  const book = longBook(4);
  for (const l of book.chapters[0].lines) l.status = 'new';
  await openBook(page, book, { 'voice-fast': { installed: true } });
  for (const [round, answer] of [[1, 'cancel'], [2, 'narrate']]) {
    await page.click('[data-testid="export-book"]');
    await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
    assert.equal(await page.textContent('[data-testid="unnarrated-text"]'), 'None of the 4 lines is narrated yet: there is nothing to hear.', `round ${round}`);
    assert.equal(await page.isVisible('[data-testid="unnarrated-anyway"]'), false);
    await page.click(`[data-testid="unnarrated-${answer}"]`);
  }
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  assert.equal((await synthJobs(page)).length, 4);
  assert.equal(await page.evaluate(() => window.OVMock.calls.some((c) => c.op === 'export')), false);
});

await run.check('the library lists a new book at once, newest first, with its progress and date', async (page) => {
  const saved = `const docs = new Map();
    for (const c of window.OVMock.calls) if (c.op === 'bookSave') docs.set(c.args.id, JSON.parse(c.args.json));
    return { books: [...docs.values()].sort((a, b) => b.updated - a.updated)
      .map((d) => ({ id: d.id, title: d.title, author: d.author, updated: d.updated, stats: d.stats })) };`;
  await openPage(page, run.url, replies(MIXED, { 'voice-fast': { installed: true } }, {
    bookList: `fn:${saved}`,
    importDoc: { ok: true, title: 'Two Shores', author: '', chapters: [{ title: '', text: '# One\n\nA line.\n' }] },
  }));
  assert.equal(await page.isVisible('[data-testid="library-empty"]'), true);
  for (let i = 0; i < 2; i++) {
    await page.click('[data-testid="tab-library"]');
    await page.click('[data-testid="book-import"]');
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  }
  await page.click('[data-testid="tab-library"]');
  await page.waitForFunction(() => document.querySelectorAll('#book-cards .card').length === 2);
  const cards = await page.$$eval('#book-cards .card', (els) => els.map((e) => e.textContent));
  for (const text of cards) {
    assert.match(text, /Two Shores/);
    assert.match(text, /0 of 1 lines narrated/);
    assert.match(text, /Changed /);
  }
  assert.equal(await page.isVisible('[data-testid="library-empty"]'), false);
});

await run.check('a take removed by Free space never comes back as narrated, by undo or redo of any kind of change', async (page) => {
  await load(page);
  // What happened to the line "a2", which had a take when it happened; Free space removed the
  // take after. Then the change is taken back (and in the last case made again and taken back).
  // [the change, the states after Free space and undo: a1 a2 b1]
  const TABLE = [
    ['its words changed', 'done new done'],
    ['deleted', 'done new done'],
    // A merge changes "a1"'s words too, and a deleted chapter takes "a1" with it: their takes go.
    ['merged into the line before', 'new new done'],
    ['its chapter deleted', 'new new done'],
    // A line that moves keeps its take, and Free space keeps it.
    ['its chapter split off', 'done done done'],
    ['deleted, undone, Free space, then redone', 'done new done'],
  ];
  const CASES = TABLE.map(([name]) => name);
  const results = await page.evaluate(async (cases) => {
    const { BookEditor } = await import('./book_edits.js');
    const CHANGES = {
      'its words changed': (e) => e.setText('a', 'a2', 'Two, changed.'),
      'deleted': (e) => e.deleteLine('a', 'a2'),
      'merged into the line before': (e) => e.mergeNext('a', 'a1'),
      'its chapter deleted': (e) => e.deleteChapter('a'),
      'its chapter split off': (e) => e.splitChapter('a', 'a2', 'X'),
      'deleted, undone, Free space, then redone': (e, free) => {
        e.deleteLine('a', 'a2');
        e.undo();
        free();
        e.redo();
      },
    };
    return cases.map((name) => {
      const book = { chapters: [
        { id: 'a', title: 'A', lines: [{ id: 'a1', text: 'One.', status: 'done' }, { id: 'a2', text: 'Two.', status: 'done' }] },
        { id: 'b', title: 'B', lines: [{ id: 'b1', text: 'Three.', status: 'done' }] }] };
      const e = new BookEditor(book);
      // Free space keeps the takes of the lines narrated now.
      const free = () => e.takesRemoved(new Set(book.chapters.flatMap((c) => c.lines).filter((l) => l.status === 'done').map((l) => l.id)));
      CHANGES[name](e, free);
      free();
      e.undo();
      return Object.fromEntries(book.chapters.flatMap((c) => c.lines).map((l) => [l.id, l.status]));
    });
  }, CASES);
  TABLE.forEach(([name, states], i) => {
    const [a1, a2, b1] = states.split(' ');
    assert.deepEqual(results[i], { a1, a2, b1 }, name);
  });
});

await run.check('failed lines are grouped by why and by language, the largest group first', async (page) => {
  await load(page);
  // [failures, groups as kind/lang/count(/error)]
  const CASES = [
    [[], []],
    [[{ error: 'no audio', lang: 'ar' }, { error: 'no audio produced', lang: 'ar' }, { error: 'no audio', lang: 'en' }],
      ['noAudio/ar/2', 'noAudio/en/1']],
    [[{ refused: true, error: 'No Arabic voice is installed.', lang: 'ar' }, { error: 'empty', lang: 'en' }, { error: '', lang: 'en' },
      { error: 'the voice engine stopped', lang: 'en' }, { error: 'bad phonemes', lang: 'ar' }, { error: 'bad phonemes', lang: 'ar' }],
      ['engine/en/2', 'other/ar/2/bad phonemes', 'noVoice/ar/1', 'empty/en/1']],
  ];
  const got = await page.evaluate(async (cases) => {
    const { failureGroups } = await import('./narration_failures.js');
    return cases.map(([failures]) => failureGroups(failures).map((g) => [g.kind, g.lang, g.count, g.error].filter((x) => x !== '').join('/')));
  }, CASES);
  CASES.forEach(([, want], i) => assert.deepEqual(got[i], want));
});

await run.finish();
