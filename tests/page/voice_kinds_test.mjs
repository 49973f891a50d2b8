// Every installed voice of every kind in the voice choices, in headless Chromium against the
// stand-in bridge: voice-pack voices of the Kokoro, Supertonic and natural kinds, the person's
// own cloned voices and the built-in ones, each listed by name, language and gender, and each
// choosable for a book, a chapter and a line, whose takes then go out as that voice's jobs.
//
//   node voice_kinds_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { pageRun, openPage } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node voice_kinds_test.mjs WEB_ROOT');
  process.exit(2);
}

const run = await pageRun(webRoot);

const BOOK = {
  version: 1, id: 'b-kinds', title: 'Kinds', author: '', lang: 'en', sid: 0,
  chapters: [
    { id: 'c1', title: 'One', lang: 'en', lines: [
      { id: 'c1l1', text: 'The first line.', status: 'new' },
      { id: 'c1l2', text: 'The second line.', status: 'new' },
    ] },
    { id: 'c2', title: 'Two', lang: 'en', lines: [{ id: 'c2l1', text: 'The third line.', status: 'new' }] },
  ],
};

// The voice list: a built-in cloned voice, a built-in folder that names two voices of the
// second Supertonic pack, and one of the person's own cloned voices.
const VOICES = [
  { id: 'b:anna', builtin: true, name: { en: 'Anna', ar: 'آنا' }, gender: 'female', dir: '/r/voices/anna' },
  { id: 'b:st-pair', builtin: true, engine: 'fast', family: 'supertonic', model: 'st-two', sid: 1, lang: 'en', gender: 'male', name: 'Omar' },
  { id: 'b:st-pair2', builtin: true, engine: 'fast', family: 'supertonic', model: 'st-two', sid: 40, lang: 'en', name: 'Beyond the pack' },
  { id: 'b:st-mix', builtin: true, engine: 'fast', family: 'supertonic', model: 'st-two', sid: 13, lang: 'en', gender: 'female', name: 'Mira' },
  { id: 'u:mine-1', builtin: false, name: 'Mine' },
];
const PACKS = [
  { model: 'natural-one', family: 'natural', voices: 3, names: ['Hala', '', 'Sami'] },
  { model: 'st-one', family: 'supertonic', voices: 2, mixed: 0, names: [] },
  // The worker mixes 14 more voices from this pack's own: speakers 12 to 25.
  { model: 'st-two', family: 'supertonic', voices: 12, mixed: 14, names: [] },
];

function replies(extra = {}) {
  return {
    prefsGet: { lang: 'en' },
    bookList: { books: [{ id: BOOK.id, title: BOOK.title, author: '' }] },
    bookLoad: BOOK,
    bookPaths: { ok: true, audio: `/books/${BOOK.id}/audio` },
    bookSave: { ok: true },
    voiceList: { voices: VOICES },
    voicePacks: { packs: PACKS },
    engines: { 'voice-fast': { installed: true }, _groups: {} },
    synth: { ok: true },
    ...extra,
  };
}

async function openBook(page, extra) {
  await openPage(page, run.url, replies(extra));
  await page.click(`[data-testid="book-${BOOK.id}"]`);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

// The groups of a select: [group id, [[value, text]...]].
const groupsOf = (page, testid) => page.$$eval(`[data-testid="${testid}"] optgroup`, (gs) =>
  gs.map((g) => [g.dataset.group, [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent])]));

const synthJobs = (page) => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs));

await run.check('voice keys of every kind read as the jobs their workers take', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const got = await page.evaluate(async () => {
    const v = await import('./voices.js');
    const keys = ['supertonic:st-one:en:3', 'natural:natural-one::2', 'natural:natural-one:ar:0', 'b:anna', 'u:mine-1',
      'fast::en:4', 'supertonic::en:1', 'supertonic:st one:en:1', 'natural:n:fr:1', 'kokoro:x:en:1', 'b:a/b', 'b:'];
    return keys.map((k) => [k, v.voiceJobKeys(k), v.voiceLang(k)]);
  });
  assert.deepEqual(got, [
    ['supertonic:st-one:en:3', { engine: 'fast', voice: '', family: 'supertonic', model: 'st-one', sid: 3, lang: 'en' }, 'en'],
    ['natural:natural-one::2', { engine: 'fast', voice: '', family: 'natural', model: 'natural-one', sid: 2 }, null],
    ['natural:natural-one:ar:0', { engine: 'fast', voice: '', family: 'natural', model: 'natural-one', sid: 0, lang: 'ar' }, 'ar'],
    ['b:anna', { engine: 'studio', voice: 'b:anna' }, null],
    ['u:mine-1', { engine: 'studio', voice: 'u:mine-1' }, null],
    ['fast::en:4', { engine: 'fast', voice: '', lang: 'en', sid: 4 }, 'en'],
    // A pack kind needs its pack's folder name; unknown kinds, languages and folders are no voice.
    ['supertonic::en:1', null, null],
    ['supertonic:st one:en:1', null, null],
    ['natural:n:fr:1', null, null],
    ['kokoro:x:en:1', null, null],
    ['b:a/b', null, null],
    ['b:', null, null],
  ]);
});

await run.check('the book, chapter and line choices list every installed voice by name, language and gender', async (page) => {
  await openBook(page);
  const book = await groupsOf(page, 'book-voice');
  assert.deepEqual(book.map(([g]) => g), ['pack', 'supertonic', 'natural', 'cloned', 'builtin']);
  const byGroup = Object.fromEntries(book);
  assert.equal(byGroup.pack.length, 8);
  // A pack no voice describes offers each of its voices by number; one that the voice list
  // describes offers the voices described, within its count; then the voices mixed from the
  // pack's own, by name where the voice list names one, else by number.
  const mixed = Array.from({ length: 14 }, (_, j) => (j === 1
    ? ['supertonic:st-two:en:13', 'Mira (English, Female)']
    : [`supertonic:st-two:en:${12 + j}`, `st-two mixed voice ${j + 1} (English)`]));
  assert.deepEqual(byGroup.supertonic, [
    ['supertonic:st-one:en:0', 'st-one voice 1 (English)'],
    ['supertonic:st-one:en:1', 'st-one voice 2 (English)'],
    ['supertonic:st-two:en:1', 'Omar (English, Male)'],
    ...mixed,
  ]);
  // Natural voices are named as their pack names them, else by number, and speak any language.
  assert.deepEqual(byGroup.natural, [
    ['natural:natural-one::0', 'Hala'],
    ['natural:natural-one::1', 'natural-one voice 2'],
    ['natural:natural-one::2', 'Sami'],
  ]);
  assert.deepEqual(byGroup.cloned, [['u:mine-1', 'Mine']]);
  assert.deepEqual(byGroup.builtin, [['b:anna', 'Anna']]);
  await page.click('[data-testid="tuning-panel"] summary');
  await page.click('[data-testid="line-tuning-open-c1l1"]');
  for (const testid of ['chapter-voice', 'line-voice-c1l1']) {
    const groups = await groupsOf(page, testid);
    assert.deepEqual(groups, book, testid);
    assert.equal(await page.$eval(`[data-testid="${testid}"] > option`, (o) => [o.value, o.textContent].join('|')), "|The book's voice", testid);
  }
});

await run.check('a book, a chapter and a line each narrate with a voice of another kind', async (page) => {
  await openBook(page);
  await page.selectOption('[data-testid="book-voice"]', 'b:anna');
  await page.click('[data-testid="tuning-panel"] summary');
  await page.selectOption('[data-testid="chapter-voice"]', 'natural:natural-one::2');
  await page.click('[data-testid="line-tuning-open-c1l2"]');
  await page.selectOption('[data-testid="line-voice-c1l2"]', 'supertonic:st-two:en:1');
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs).length === 3);
  const jobs = await synthJobs(page);
  const pick = (j) => [j.id, j.engine, j.voice, j.family ?? '', j.model ?? '', j.sid ?? '', j.lang];
  assert.deepEqual(jobs.map(pick).sort(), [
    ['b-kinds/c1l1', 'fast', '', 'natural', 'natural-one', 2, 'en'],
    ['b-kinds/c1l2', 'fast', '', 'supertonic', 'st-two', 1, 'en'],
    ['b-kinds/c2l1', 'studio', 'b:anna', '', '', '', 'en'],
  ]);
  // The choices are stored with the book.
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'bookSave')
    .some((c) => JSON.parse(c.args.json).chapters[0].lines[1].voice !== undefined));
  const lastSaved = () => page.evaluate(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json));
  const saved = await lastSaved();
  assert.equal(saved.voice, 'b:anna');
  assert.equal(saved.chapters[0].voice, 'natural:natural-one::2');
  assert.equal(saved.chapters[0].lines[1].voice, 'supertonic:st-two:en:1');
  // "The book's voice" takes the chapter's own choice back.
  await page.selectOption('[data-testid="chapter-voice"]', '');
  await page.waitForFunction(() => !('voice' in JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json).chapters[0]));
});

await run.check('a Supertonic voice speaks English in the language rules; an Arabic chapter finds a voice of its own', async (page) => {
  const mixed = structuredClone(BOOK);
  mixed.voice = 'supertonic:st-one:en:1';
  mixed.chapters[1].lang = 'ar';
  await openBook(page, {
    bookLoad: mixed,
    engines: { 'voice-fast': { installed: true }, 'voice-fast-ar': { installed: true }, _groups: {} },
  });
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs).length === 3);
  const jobs = await synthJobs(page);
  const pick = (j) => [j.id, j.family ?? 'kokoro', j.lang];
  assert.deepEqual(jobs.map(pick).sort(), [
    ['b-kinds/c1l1', 'supertonic', 'en'],
    ['b-kinds/c1l2', 'supertonic', 'en'],
    ['b-kinds/c2l1', 'kokoro', 'ar'],
  ]);
});

await run.check('with the fast worker missing its pack, no pack voices of the other kinds are offered', async (page) => {
  await openBook(page, { voicePacks: { packs: [] } });
  const groups = (await groupsOf(page, 'book-voice')).map(([g]) => g);
  assert.deepEqual(groups, ['pack', 'cloned', 'builtin']);
});

await run.finish();
