// The page's job builders, driven through its sound settings and voice choices in headless
// Chromium against the page's stand-in bridge: each control a person sets must arrive in the
// synth or book job under the key the studio reads. The jobs the page sends are compared with
// the checked-in fixture that the C++ tests feed to the studio's and the worker's readers
// (OV_UPDATE_PAGE_FIXTURE=1 rewrites it). Screenshots of the views go to OV_TEST_ARTIFACTS.
//
//   node page_jobs_test.mjs WEB_ROOT FIXTURE
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageRun } from './harness.mjs';

const [webRoot, fixturePath] = process.argv.slice(2);
if (!webRoot || !fixturePath) {
  console.error('usage: node page_jobs_test.mjs WEB_ROOT FIXTURE');
  process.exit(2);
}
const artifacts = process.env.OV_TEST_ARTIFACTS ? path.join(process.env.OV_TEST_ARTIFACTS, 'page') : '';
if (artifacts) fs.mkdirSync(artifacts, { recursive: true });

// A book of one chapter: two English lines and an Arabic one, all narrated, with a music and
// an ambience file of the person's own.
const BOOK = {
  version: 1,
  id: 'b-page',
  title: 'The Lantern',
  author: 'A. Writer',
  lang: 'en',
  sid: 0,
  beds: { music: 'file:/sounds/music.wav', ambience: 'file:/sounds/rain.wav' },
  chapters: [{
    id: 'c1',
    title: 'One',
    lines: [
      { id: 'c1l1', text: 'The night was long and quiet.', status: 'done' },
      { id: 'c1l2', text: 'A small light moved on the hill.', status: 'done' },
      { id: 'c1l3', text: 'نور صغير تحرك على التل.', status: 'done' },
    ],
  }],
};

function replies(lang, book = BOOK) {
  return {
    prefsGet: { lang },
    bookList: { books: [{ id: book.id, title: book.title, author: book.author }] },
    bookLoad: book,
    bookPaths: { ok: true, audio: '/books/b-page/audio' },
    bookSave: { ok: true },
    // One voice of the English pack is described; the Levantine Arabic pack is not.
    voiceList: { voices: [{ id: 'b:maple', builtin: true, engine: 'fast', sid: 3, lang: 'en', gender: 'female',
                            name: { en: 'Maple', ar: 'ميبل' } }] },
    engines: { 'voice-fast': { installed: true }, 'voice-fast-ar-ps': { installed: true }, 'voice-fast-ar': { installed: false },
               _groups: {} },
    synth: { ok: true },  // every line sent is queued
    previewChapter: { ok: true },
  };
}

// What a person sets, control by control (data-testid, value), and where it must arrive:
// in the book job ('book'), in a take of it ('item:<line>') or in a line's synth job
// ('synth:<line>').
const CONTROLS = [
  ['tune-book-speed', '1.25', 'book', 'speed', 1.25],
  ['tune-book-warmth', '0.3', 'book', 'tone.warmth', 0.3],
  ['tune-book-clarity', '-0.2', 'book', 'tone.clarity', -0.2],
  ['tune-book-room', '0.25', 'book', 'tone.room', 0.25],
  ['tune-book-loudness', '-16', 'book', 'loudness', -16],
  ['tune-book-ceiling', '-1.5', 'book', 'ceiling', -1.5],
  ['tune-book-headMs', '300', 'book', 'headMs', 300],
  ['tune-book-tailMs', '900', 'book', 'tailMs', 900],
  ['tune-book-pitch', '40', 'item:c1l1', 'pitch', 40],
  ['tune-book-tidy', 'true', 'item:c1l2', 'tidy', true],
  ['tune-book-keepGaps', 'false', 'item:c1l3', 'keepGaps', true],  // the chapter's choice wins
  ['tune-book-musicVolumeDB', '-18', 'book', 'music.volumeDB', -18],
  ['tune-book-musicDuckDB', '-6', 'book', 'music.duckDB', -6],
  ['tune-book-musicFadeIn', '1.5', 'book', 'music.fadeIn', 1.5],
  ['tune-book-musicFadeOut', '2.5', 'book', 'music.fadeOut', 2.5],
  ['tune-book-ambienceVolumeDB', '-30', 'book', 'ambience.volumeDB', -30],
  ['tune-book-ambienceFadeIn', '0.5', 'book', 'ambience.fadeIn', 0.5],
  ['tune-book-ambienceFadeOut', '5', 'book', 'ambience.fadeOut', 5],
  ['tune-chapter-gapMs', '250', 'item:c1l2', 'gapMs', 250],
  ['tune-chapter-warmth', '0.1', 'item:c1l3', 'warmth', 0.1],
  ['tune-chapter-clarity', '0.2', 'item:c1l3', 'clarity', 0.2],
  ['tune-chapter-keepGaps', 'true', 'item:c1l1', 'keepGaps', true],
  ['tune-line-c1l1-gapMs', '1200', 'item:c1l1', 'gapMs', 1200],  // the line's own wins
  ['tune-line-c1l2-overlapMs', '150', 'item:c1l2', 'overlapMs', 150],
  ['tune-line-c1l1-gainDB', '3', 'item:c1l1', 'gainDB', 3],
  ['tune-line-c1l2-rate', '1.1', 'item:c1l2', 'rate', 1.1],
  ['tune-line-c1l2-pitch', '-100', 'item:c1l2', 'pitch', -100],
  ['speech-c1l1-speed', '1.2', 'synth:c1l1', 'speed', 1.2],
  ['speech-c1l1-pitch', '2', 'synth:c1l1', 'pitch', 2],
  ['speech-c1l1-range', '1.2', 'synth:c1l1', 'range', 1.2],
  ['speech-c1l1-fall', '2', 'synth:c1l1', 'fall', 2],
  ['speech-c1l1-drop', '3', 'synth:c1l1', 'drop', 3],
  ['speech-c1l1-calm', '0.2', 'synth:c1l1', 'calm', 0.2],
  ['speech-c1l1-lines', '10', 'synth:c1l1', 'lines', 10],
  ['speech-c1l1-lowcut', '60', 'synth:c1l1', 'lowcut', 60],
  ['speech-c1l1-treble', '-12', 'synth:c1l1', 'treble', -12],
  ['speech-c1l1-denoise', '6', 'synth:c1l1', 'denoise', 6],
  ['speech-c1l1-gate', '30', 'synth:c1l1', 'gate', 30],
  ['speech-c1l1-pauseMax', '500', 'synth:c1l1', 'pauseMax', 500],
  ['speech-c1l3-ph', 'nuːr sˤaɣiːr', 'synth:c1l3', 'ph', 'nuːr sˤaɣiːr'],
  // Voices: the book's described English voice, and a numbered Levantine one for a line.
  ['book-voice', 'fast::en:3', 'synth:c1l2', 'sid', 3],
  ['line-voice-c1l3', 'fast:voice-fast-ar-ps:ar:4', 'synth:c1l3', 'model', 'voice-fast-ar-ps'],
  ['line-voice-c1l3', 'fast:voice-fast-ar-ps:ar:4', 'synth:c1l3', 'lang', 'ar'],
  ['line-voice-c1l3', 'fast:voice-fast-ar-ps:ar:4', 'synth:c1l3', 'sid', 4],
];

const get = (obj, dotted) => dotted.split('.').reduce((o, k) => (o == null ? undefined : o[k]), obj);

async function openBook(page, lang, book = BOOK, more = {}) {
  await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, { ...replies(lang, book), ...more });
  await page.goto(`${server.url}/index.html`);
  await page.waitForSelector('body[data-ready="true"]');
  await page.click(`[data-testid="book-${BOOK.id}"]`);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

async function setControl(page, testid, value) {
  const el = page.locator(`[data-testid="${testid}"]`);
  if ((await el.evaluate((e) => e.tagName)) === 'SELECT') await el.selectOption(value);
  else {
    await el.fill(value);
    await el.dispatchEvent('change');
  }
}

async function openLine(page, id) {
  const box = page.locator(`[data-testid="line-tuning-${id}"]`);
  if (!(await box.evaluate((e) => e.open))) await page.click(`[data-testid="line-tuning-open-${id}"]`);
}

// Sets every control, narrates the three lines, listens to the chapter: the jobs the page sent.
async function jobsFromControls(page) {
  await page.click('[data-testid="tuning-panel"] summary');
  for (const id of ['c1l1', 'c1l2', 'c1l3']) await openLine(page, id);
  for (const [testid, value] of CONTROLS) await setControl(page, testid, value);
  // Listening first: narrating a line again sets it back to queued.
  await page.click('[data-testid="preview-chapter"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'previewChapter'));
  for (const id of ['c1l1', 'c1l2', 'c1l3']) await page.click(`[data-testid="narrate-${id}"]`);
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 3);
  const calls = await page.evaluate(() => window.OVMock.calls);
  const synthJobs = calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs);
  const { token, ...bookJob } = calls.find((c) => c.op === 'previewChapter').args;
  assert.equal(token, 'c1');
  return { bookJob, synthJobs };
}

function where(jobs, place) {
  if (place === 'book') return jobs.bookJob;
  const [kind, line] = place.split(':');
  if (kind === 'synth') return jobs.synthJobs.find((j) => j.id === `${BOOK.id}/${line}`);
  const index = BOOK.chapters[0].lines.findIndex((l) => l.id === line);
  return jobs.bookJob.chapters[0].items[index];
}

const run = await pageRun(webRoot);
const { browser, check } = run;
const server = { url: run.url };

try {
  await check('every setting arrives under the key the studio reads', async (page) => {
    await openBook(page, 'en');
    const jobs = await jobsFromControls(page);
    for (const [testid, value, place, key, want] of CONTROLS) {
      const job = where(jobs, place);
      assert.ok(job, `${testid}: no job for ${place}`);
      assert.deepEqual(get(job, key), want, `${testid} = ${value} should give ${place} ${key} = ${JSON.stringify(want)}`);
    }
    // Beds keep their files; the Arabic line's phonemes go only with its Arabic voice.
    assert.equal(jobs.bookJob.music.path, '/sounds/music.wav');
    assert.equal(jobs.bookJob.ambience.path, '/sounds/rain.wav');
    assert.equal(where(jobs, 'synth:c1l1').ph, undefined);
    // The jobs are the fixture the C++ tests read.
    const text = `${JSON.stringify(jobs, null, 2)}\n`;
    if (process.env.OV_UPDATE_PAGE_FIXTURE === '1') fs.writeFileSync(fixturePath, text);
    assert.deepEqual(jobs, JSON.parse(fs.readFileSync(fixturePath, 'utf8')),
      `the page's jobs differ from ${fixturePath}; if the change is meant, rerun with OV_UPDATE_PAGE_FIXTURE=1`);
  });

  await check('a book without settings sends the jobs it always did', async (page) => {
    await openBook(page, 'en');
    await page.click('[data-testid="preview-chapter"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'previewChapter'));
    await page.click('[data-testid="narrate-c1l1"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    const calls = await page.evaluate(() => window.OVMock.calls);
    const synth = calls.find((c) => c.op === 'synth').args.jobs[0];
    assert.deepEqual(synth, { id: 'b-page/c1l1', engine: 'fast', voice: '', lang: 'en', sid: 0,
                              text: BOOK.chapters[0].lines[0].text, book: 'b-page', file: 'c1l1.wav' });
    const job = calls.find((c) => c.op === 'previewChapter').args;
    assert.deepEqual(Object.keys(job).sort(), ['ambience', 'chapters', 'lang', 'meta', 'music', 'speed', 'token']);
    assert.deepEqual(job.music, { path: '/sounds/music.wav' });
    assert.deepEqual(job.chapters[0].items[0], { path: '/books/b-page/audio/c1l1.wav' });
  });

  await check('values are held to their ranges and cleared fields fall back', async (page) => {
    await openBook(page, 'en');
    const result = await page.evaluate(async () => {
      const tune = await import('./tuning.js');
      const spec = (list, id) => list.find((s) => s.id === id);
      const out = {};
      const holder = {};
      const speed = spec(tune.BOOK_SETTINGS, 'speed');
      out.tooFast = [tune.setSetting(speed, holder, '5'), holder.speed];
      out.notANumber = [tune.setSetting(speed, holder, 'fast'), holder.speed];
      out.cleared = [tune.setSetting(speed, holder, ''), 'speed' in holder];
      out.stored = tune.settingValue(speed, { speed: -3 });
      out.storedText = tune.settingValue(speed, { speed: '1.5' });
      out.flagText = tune.settingValue(spec(tune.BOOK_SETTINGS, 'tidy'), { tidy: 'yes' });
      // The nearer holder wins, key by key.
      out.item = tune.itemSettings({ sound: { pitch: 10, tidy: true } }, { sound: { pitch: 20, gapMs: 100 } },
                                   { sound: { gapMs: 0 } });
      out.speech = [tune.speechSettings({ speech: { ph: ' a b ', speed: 9 } }, 'en'),
                    tune.speechSettings({ speech: { ph: ' a b ' } }, 'ar')];
      return out;
    });
    assert.deepEqual(result.tooFast, [true, 2]);
    assert.deepEqual(result.notANumber, [false, 2]);
    assert.deepEqual(result.cleared, [true, false]);
    assert.equal(result.stored, 0.5);
    assert.equal(result.storedText, undefined);
    assert.equal(result.flagText, undefined);
    assert.deepEqual(result.item, { pitch: 20, tidy: true, gapMs: 0 });
    assert.deepEqual(result.speech, [{ speed: 2 }, { ph: 'a b' }]);
  });

  await check('voice keys: only pack voices of known languages become jobs', async (page) => {
    await openBook(page, 'en');
    const result = await page.evaluate(async () => {
      const v = await import('./voices.js');
      const book = await import('./book.js');
      const keys = ['fast::en:3', 'fast:voice-fast-ar-eg:ar:12', 'fast:../x:ar:1', 'fast::fr:1', 'fast::en:-1',
                    'clone:u:anna', '', 7];
      const old = { id: 'b', lang: 'ar', sid: 5, chapters: [] };
      return {
        keys: keys.map((k) => v.packVoice(k)),
        oldArabicBook: book.synthJob(old, { id: 'l', text: 'x' }),
        lineOverBook: book.synthJob({ ...old, voice: 'fast::en:1' }, { id: 'l', text: 'x', voice: 'fast::en:2' }).sid,
      };
    });
    assert.deepEqual(result.keys, [
      { engine: 'fast', voice: '', lang: 'en', sid: 3 },
      { engine: 'fast', voice: '', lang: 'ar', sid: 12, model: 'voice-fast-ar-eg' },
      null, null, null, null, null, null,
    ]);
    assert.deepEqual(result.oldArabicBook, { id: 'b/l', engine: 'fast', voice: '', lang: 'ar', sid: 5, text: 'x', book: 'b', file: 'l.wav' });
    assert.equal(result.lineOverBook, 2);
  });

  await check('a video of a chapter has its audiobook job, and captions timed by the takes that speak them', async (page) => {
    // A bell after the first line (an item of its own), the second line sped up, the first
    // two lengths reported by the worker, the third narrated before lengths were kept.
    const book = structuredClone(BOOK);
    const [l1, l2, l3] = book.chapters[0].lines;
    l1.effect = 'bell';
    l2.sound = { rate: 1.5 };
    await openBook(page, 'en', book, { soundPath: { ok: true, path: '/sounds/bell.wav' }, videoExport: { ok: true } });
    await page.evaluate(() => {
      for (const [line, samples] of [['c1l1', 36000], ['c1l2', 48000]]) {
        window.OTB.event({ event: 'voice', state: 'done', ok: true, id: `b-page/${line}`, samples, sr: 24000 });
      }
    });
    await page.click('[data-testid="video-panel"] summary');
    await page.click('[data-testid="video-export"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'videoExport'));
    const job = (await page.evaluate(() => window.OVMock.calls)).find((c) => c.op === 'videoExport').args;
    const chapter = job.chapters[0];
    assert.deepEqual(chapter.items.map((i) => i.path),
                     ['/books/b-page/audio/c1l1.wav', '/sounds/bell.wav', '/books/b-page/audio/c1l2.wav', '/books/b-page/audio/c1l3.wav']);
    assert.deepEqual(job.music, { path: '/sounds/music.wav' });
    const caps = job.captionLines;
    assert.deepEqual(caps.map((c) => [c.item, chapter.ids[c.item], c.text]), [[0, 'c1l1', l1.text], [2, 'c1l2', l2.text], [3, 'c1l3', l3.text]]);
    assert.deepEqual(caps.map((c) => c.rate), [1, 1.5, 1]);
    const close = (a, b) => Math.abs(a - b) < 1e-9;
    const words = l3.text.split(' ').length;
    for (const [cap, e] of [[caps[0], 1.5], [caps[1], 2], [caps[2], words / 2.6]]) {
      assert.ok(close(cap.b, 0) && close(cap.e, e), `${cap.text}: spans ${cap.b}..${cap.e}, not 0..${e}`);
      assert.deepEqual(cap.words.map((w) => w[0]), cap.text.split(' '));
      // The words fill the take one after another, longer words taking longer.
      assert.ok(close(cap.words[0][1], 0) && close(cap.words.at(-1)[2], e));
      for (let i = 1; i < cap.words.length; i++) assert.ok(close(cap.words[i][1], cap.words[i - 1][2]));
      const spans = cap.words.map(([w, s, t]) => [[...w].length, t - s]);
      for (const [n, d] of spans) assert.ok(close(d / (n + 1), spans[0][1] / (spans[0][0] + 1)), `${cap.text}: word length ${n} lasts ${d}`);
    }
    // A length the worker reports is kept with the book (stored a moment after the take).
    await page.waitForFunction(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1)?.args.json ?? '{}')
      .chapters?.[0].lines[1].seconds === 2, null, { timeout: 10000 });
  });

  await check('narration: the whole book, pause, resume, cancel, and takes that end after the book closed', async (page) => {
    const book = structuredClone(BOOK);
    const [l1, l2, l3] = book.chapters[0].lines;
    l2.status = 'new';
    l3.status = 'new';
    await openBook(page, 'en', book, { synthPause: { ok: true, busy: 'b-page/c1l2' }, synthResume: { ok: true }, synthCancel: { ok: true } });
    const statuses = () => page.evaluate(() => [...document.querySelectorAll('[data-testid=book-lines] li')].map((li) => li.dataset.status));
    const shown = () => page.evaluate(() => ['narrate-pause', 'narrate-resume', 'narrate-cancel']
      .filter((id) => !document.querySelector(`[data-testid=${id}]`).hidden));
    const calls = (op) => page.evaluate((o) => window.OVMock.calls.filter((c) => c.op === o).map((c) => c.args), op);
    const voice = (line, state, more = {}) => page.evaluate(([id, st, m]) => window.OTB.event({ event: 'voice', id, state: st, ok: st === 'done', ...m }),
                                                             [`b-page/${line}`, state, more]);
    assert.deepEqual(await statuses(), ['done', 'new', 'new']);
    assert.deepEqual(await shown(), []);

    await page.click('[data-testid="narrate-book"]');
    assert.deepEqual((await calls('synth'))[0].jobs.map((j) => j.id), ['b-page/c1l2', 'b-page/c1l3']);
    assert.deepEqual(await statuses(), ['done', 'queued', 'queued']);
    assert.deepEqual(await shown(), ['narrate-pause', 'narrate-cancel']);

    await page.click('[data-testid="narrate-pause"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid=narrate-resume]').hidden);
    assert.deepEqual(await shown(), ['narrate-resume', 'narrate-cancel']);
    assert.match(await page.textContent('[data-testid="book-job"]'), /paused/i);
    await voice('c1l2', 'start');
    await voice('c1l2', 'done', { samples: 24000, sr: 24000 });
    assert.deepEqual(await statuses(), ['done', 'done', 'queued']);
    // Narrating a queued line again sends nothing new.
    await page.click('[data-testid="narrate-c1l3"]');
    assert.equal((await calls('synth')).length, 1);

    await page.click('[data-testid="narrate-resume"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid=narrate-pause]').hidden);
    assert.equal((await calls('synthResume')).length, 1);
    assert.equal(await page.textContent('[data-testid="book-job"]'), '');

    // Cancel while paused: only this book's requests go, and the studio is no longer paused.
    await page.click('[data-testid="narrate-pause"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid=narrate-resume]').hidden);
    await page.click('[data-testid="narrate-cancel"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=narrate-cancel]').hidden);
    assert.deepEqual(await calls('synthCancel'), [{ ids: ['b-page/c1l3'] }]);
    assert.equal((await calls('synthResume')).length, 2);
    assert.deepEqual(await statuses(), ['done', 'done', 'new']);
    assert.deepEqual(await shown(), []);
    // A narrated line narrated again and cancelled keeps its take.
    await page.click('[data-testid="narrate-c1l1"]');
    await page.click('[data-testid="narrate-cancel"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=narrate-cancel]').hidden);
    assert.deepEqual(await statuses(), ['done', 'done', 'new']);
    const saved = (await calls('bookSave')).map((a) => JSON.parse(a.json));
    assert.deepEqual(saved.at(-1).chapters[0].lines.map((l) => l.status), ['done', 'done', 'new']);

    // A take that ends after its book was closed reaches the stored book, and the book opened
    // again shows it even when it was read before that write.
    await page.click('[data-testid="narrate-c1l3"]');
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-view"]', { state: 'hidden' });
    await page.evaluate(() => {
      const store = window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json;
      window.OVMock.replies.bookLoad = () => JSON.parse(store);
    });
    await voice('c1l3', 'done', { samples: 36000, sr: 24000 });
    await page.waitForFunction(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json)
      .chapters[0].lines[2].status === 'done');
    const stored = JSON.parse((await calls('bookSave')).at(-1).json).chapters[0].lines[2];
    assert.equal(stored.seconds, 1.5);
    await page.click(`[data-testid="book-${BOOK.id}"]`);
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    assert.deepEqual(await statuses(), ['done', 'done', 'done']);
    if (artifacts) await page.locator('[data-testid="book-view"]').screenshot({ path: path.join(artifacts, 'narration-en.png') });
  });

  await check('the voice of new books: any voice a book offers, and the speaker number stored by earlier versions', async (page) => {
    const voices = { voices: [...replies('en').voiceList.voices, { id: 'u:anna', builtin: false, name: 'Anna' }] };
    await openBook(page, 'en', BOOK, { prefsGet: { lang: 'en', voice: 5 }, voiceList: voices, prefsSet: { ok: true } });
    await page.click('[data-testid="tab-settings"]');
    const select = page.locator('[data-testid="pref-voice"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=pref-voice] option[value="u:anna"]'));
    assert.equal(await select.inputValue(), 'fast::en:5');
    const newBook = () => page.evaluate(async () => {
      const { bookFromManuscript } = await import('./book.js');
      const b = bookFromManuscript({ chapters: [{ title: 'One', text: 'A line.' }] });
      return { sid: b.sid, voice: b.voice };
    });
    assert.deepEqual(await newBook(), { sid: 5, voice: undefined });
    await select.selectOption('u:anna');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'prefsSet' && c.args.voice === 'u:anna'));
    assert.deepEqual(await newBook(), { sid: 0, voice: 'u:anna' });
    await select.selectOption('fast::en:3');
    assert.deepEqual(await newBook(), { sid: 3, voice: undefined });
    await select.selectOption('fast:voice-fast-ar-ps:ar:2');
    assert.deepEqual(await newBook(), { sid: 0, voice: 'fast:voice-fast-ar-ps:ar:2' });
  });

  await check('a text tool\'s result goes into the book when asked, undoably', async (page) => {
    await openBook(page, 'en', BOOK, { textJob: { ok: true } });
    await page.click('[data-testid="text-tools"] summary');
    const texts = () => page.evaluate(() => [...document.querySelectorAll('[data-testid=book-lines] li')]
      .map((li) => [li.querySelector('textarea').value, li.dataset.status]));
    const lastJob = async () => (await page.evaluate(() => window.OVMock.calls)).filter((c) => c.op === 'textJob').at(-1).args.job;
    const text = (ev) => page.evaluate((e) => window.OTB.event({ event: 'text', ...e }), ev);
    const before = await texts();

    await page.click('[data-testid="tt-translate-chapter"]');
    const translate = await lastJob();
    assert.equal(await page.isHidden('[data-testid="tt-apply"]'), true);
    const french = ['La nuit était longue.', 'Une petite lumière.', 'Une lumière sur la colline.'];
    for (const [index, t] of french.entries()) await text({ id: translate.id, kind: 'line', index, text: t });
    await text({ id: translate.id, kind: 'done', ok: true });
    assert.equal(await page.textContent('[data-testid="tt-apply"]'), 'Use in the book');
    // The book's view changes only when asked.
    assert.deepEqual(await texts(), before);
    await page.click('[data-testid="tt-apply"]');
    assert.deepEqual(await texts(), french.map((t) => [t, 'new']));
    assert.equal(await page.isHidden('[data-testid="tt-apply"]'), true);
    await page.waitForFunction((want) => {
      const saves = window.OVMock.calls.filter((c) => c.op === 'bookSave');
      return saves.length && JSON.parse(saves.at(-1).args.json).chapters[0].lines[0].text === want;
    }, french[0]);
    await page.click('[data-testid="book-undo"]');
    assert.deepEqual(await texts(), before);

    // A continuation becomes a new line after the one it continues; a failed tool offers nothing.
    await page.selectOption('[data-testid="tt-line"]', 'c1l2');
    await page.click('[data-testid="tt-continue"]');
    await text({ id: (await lastJob()).id, kind: 'done', ok: true, text: ' It went out at dawn. ' });
    assert.equal(await page.textContent('[data-testid="tt-apply"]'), 'Add after the line');
    await page.click('[data-testid="tt-apply"]');
    const now = await texts();
    assert.equal(now.length, 4);
    assert.deepEqual(now[2], ['It went out at dawn.', 'new']);
    assert.deepEqual([now[0], now[1], now[3]], before);
    await page.click('[data-testid="tt-rewrite"]');
    await text({ id: (await lastJob()).id, kind: 'done', ok: false, error: 'engine' });
    assert.equal(await page.isHidden('[data-testid="tt-apply"]'), true);
  });

  await check('undo takes changes of every kind back one by one, newest first, and redo makes them again', async (page) => {
    await openBook(page, 'en');
    const states = await page.evaluate(async () => {
      const { BookEditor } = await import('./book_edits.js');
      const book = { title: 'T', chapters: [
        { id: 'a', title: 'A', lines: [{ id: 'a1', text: 'One.', status: 'done' }, { id: 'a2', text: 'Two.', status: 'done' }] },
        { id: 'b', title: 'B', lines: [{ id: 'b1', text: 'Three.', status: 'done' }] }] };
      const e = new BookEditor(book);
      // The id counter only grows: an undone line's id is never handed out again.
      const snap = () => JSON.stringify({ ...book, idSeq: undefined });
      const seen = [snap()];
      const edits = [() => e.setText('a', 'a1', 'One, changed.'), () => e.setDetail('title', 'New title'),
                     () => e.renameChapter('b', 'B2'), () => e.split('a', 'a2', 2),
                     () => e.splitChapter('a', 'a2', 'C'), () => e.moveLineAcross('n2', 'a2', -1),
                     () => e.moveLineAcross('a', 'a2', 1), () => e.joinNextChapter('a'), () => e.deleteChapter('a'),
                     () => e.setText('b', 'b1', 'Three, changed.')];
      for (const edit of edits) {
        edit();
        seen.push(snap());
      }
      const undone = [];
      while (e.canUndo()) {
        e.undo();
        undone.push(snap());
      }
      const more = e.undo();
      const redone = [];
      while (e.canRedo()) {
        e.redo();
        redone.push(snap());
      }
      // Undone again, then a new change: nothing is left to redo.
      e.undo();
      e.undo();
      e.setText('b', 'b1', 'Other.');
      return { seen, undone, more, redone, redoAfterChange: e.canRedo(), undoAfterChange: e.undoWhat() };
    });
    assert.equal(states.undone.length, states.seen.length - 1);
    assert.deepEqual(states.undone, states.seen.slice(0, -1).reverse());
    assert.equal(states.more, null);
    assert.deepEqual(states.redone, states.seen.slice(1));
    assert.equal(states.redoAfterChange, false);
    assert.equal(states.undoAfterChange, 'undo_edit');
  });

  await check('a book keeps its manuscript, and its project gathers the voices, music and manuscript it uses', async (page) => {
    const manuscript = { ok: true, title: 'Dawn', author: '', chapters: [{ title: 'One', text: 'The sun rose.' }], file: 'Dawn.md', path: '/docs/Dawn.md' };
    await openBook(page, 'en', BOOK, { importPath: manuscript, keepSource: { ok: true } });
    const doc = await page.evaluate(() => window.OVApp.importPath('/docs/Dawn.md'));
    assert.equal(doc.source, '/docs/Dawn.md');
    const kept = (await page.evaluate(() => window.OVMock.calls)).filter((c) => c.op === 'keepSource').map((c) => c.args);
    assert.deepEqual(kept, [{ id: doc.id, path: '/docs/Dawn.md' }]);

    const refs = await page.evaluate(async () => {
      const { projectRefs } = await import('./views/project.js');
      return projectRefs({
        voice: 'u:anna', source: '/docs/Dawn.md', beds: { music: 'file:/sounds/theme.mp3', ambience: 'sound:rain' },
        chapters: [
          { beds: { ambience: 'file:/sounds/sea.wav', music: '' }, lines: [{ voice: 'u:omar' }, { voice: 'fast::en:2' }, {}] },
          { beds: { music: 'file:/sounds/theme.mp3' }, lines: [{ voice: 'u:anna' }] },
        ],
      });
    });
    assert.deepEqual(refs, { voices: ['u:anna', 'u:omar'], media: ['/sounds/theme.mp3', '/sounds/sea.wav'], sources: ['/docs/Dawn.md'] });
  });

  await check('a dropped sound becomes the open book\'s music and a dropped movie its video\'s backdrop', async (page) => {
    await openBook(page, 'en', BOOK, { videoStill: { ok: false } });
    const drop = (path, ext) => page.evaluate(([p, e]) => window.OTB.event({ event: 'droppedFile', path: p, ext: e }), [path, ext]);
    await drop('/films/Sea.MOV', 'MOV');
    assert.equal(await page.textContent('[data-testid="video-media-name"]'), 'Sea.MOV');
    assert.match(await page.textContent('[data-testid="book-job"]'), /backdrop is now Sea\.MOV/);
    await drop('/music/theme.flac', 'flac');
    await page.waitForFunction(() => {
      const saves = window.OVMock.calls.filter((c) => c.op === 'bookSave');
      return saves.length && JSON.parse(saves.at(-1).args.json).beds.music === 'file:/music/theme.flac';
    });
    assert.equal(await page.isVisible('[data-testid="book-view"]'), true);
    // Anything else still leads back to the library with a plain word.
    await drop('/notes/list.xyz', 'xyz');
    await page.waitForSelector('[data-testid="project-notice"]:not([hidden])');
    assert.match(await page.textContent('[data-testid="project-notice"]'), /list\.xyz\u2069? is not a manuscript/);  // the name a run of its own
  });

  await check('chapters split at a line and join, and lines cross to the chapter beside, keeping their takes', async (page) => {
    await openBook(page, 'en');
    const result = await page.evaluate(async () => {
      const { BookEditor } = await import('./book_edits.js');
      const book = { chapters: [
        { id: 'a', title: 'A', lines: [{ id: 'a1', text: 'One.', status: 'done' }, { id: 'a2', text: 'Two.', status: 'done' },
                                       { id: 'a3', text: 'Three.', status: 'new' }] },
        { id: 'b', title: 'B', lines: [{ id: 'b1', text: 'Four.', status: 'done' }] }] };
      const e = new BookEditor(book);
      const shape = () => book.chapters.map((c) => `${c.title}:${c.lines.map((l) => `${l.id}/${l.status}`).join(',')}`);
      const out = {};
      out.refused = [e.splitChapter('a', 'a1', 'X'), e.moveLineAcross('a', 'a2', 1), e.moveLineAcross('a', 'a1', -1),
                     e.moveLineAcross('b', 'b1', -1), e.joinNextChapter('b'), e.splitChapter('a', 'zz', 'X')];
      out.split = [e.splitChapter('a', 'a2', 'Middle'), shape()];
      out.toPrev = [e.moveLineAcross(out.split[0], 'a2', -1), shape()];
      out.toNext = [e.moveLineAcross('a', 'a2', 1), shape()];
      out.join = [e.joinNextChapter('a'), shape()];
      return out;
    });
    assert.deepEqual(result.refused, [null, null, null, null, false, null]);
    assert.deepEqual(result.split[1], ['A:a1/done', 'Middle:a2/done,a3/new', 'B:b1/done']);
    assert.deepEqual(result.toPrev, ['a', ['A:a1/done,a2/done', 'Middle:a3/new', 'B:b1/done']]);
    assert.deepEqual(result.toNext, [result.split[0], ['A:a1/done', 'Middle:a2/done,a3/new', 'B:b1/done']]);
    assert.deepEqual(result.join, [true, ['A:a1/done,a2/done,a3/new', 'B:b1/done']]);

    // In the book view: a new chapter from a line, then joined back.
    await page.click('[data-testid="split-chapter-c1l2"]');
    await page.waitForSelector('[data-testid="chapter-1"]');
    assert.equal(await page.inputValue('[data-testid="chapter-name"]'), 'Chapter 2');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-testid=book-lines] li')].map((li) => li.dataset.testid)),
                     ['line-c1l2', 'line-c1l3']);
    await page.click('[data-testid="to-prev-chapter-c1l2"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=chapter-name]').value === 'One');
    await page.click('[data-testid="chapter-join"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="chapter-1"]'));
    // The book is stored a moment after the last change.
    await page.waitForFunction(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1)?.args.json ?? '{}')
      .chapters?.length === 1, null, { timeout: 10000 });
    const saved = JSON.parse((await page.evaluate(() => window.OVMock.calls)).filter((c) => c.op === 'bookSave').at(-1).args.json);
    assert.deepEqual(saved.chapters.map((c) => c.lines.map((l) => `${l.id}/${l.status}`)), [['c1l1/done', 'c1l2/done', 'c1l3/done']]);
  });

  await check('listening from a chapter to the end plays each chapter\'s preview in turn, preparing the next meanwhile', async (page) => {
    const book = structuredClone(BOOK);
    book.chapters.push({ id: 'c2', title: 'Two', lines: [{ id: 'c2l1', text: 'Morning came.', status: 'done' }] },
                       { id: 'c3', title: 'Three', lines: [{ id: 'c3l1', text: 'Not yet told.', status: 'new' }] },
                       { id: 'c4', title: 'Four', lines: [{ id: 'c4l1', text: 'The end.', status: 'done' }] });
    await openBook(page, 'en', book, { play: { ok: true } });
    await page.evaluate(() => {
      window.__ps = { playing: true, pos: 0, dur: 10 };
      window.OVMock.replies.playState = () => window.__ps;
    });
    const calls = (op) => page.evaluate((o) => window.OVMock.calls.filter((c) => c.op === o).map((c) => c.args), op);
    const preview = (token) => page.evaluate((t) => window.OTB.event({ event: 'preview', state: 'done', token: t, path: `/support/listen-${t}.wav`, marks: [0], seconds: 10 }), token);
    const end = () => page.evaluate(() => { window.__ps = { playing: false, pos: 10, dur: 10, ended: true }; });
    const restart = () => page.evaluate(() => { window.__ps = { playing: true, pos: 0, dur: 10 }; });

    // Chapter three has a line without a take: the person chooses to listen without it.
    await page.click('[data-testid="preview-book"]');
    await page.click('[data-testid="unnarrated-anyway"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'previewChapter'));
    assert.deepEqual((await calls('previewChapter')).map((a) => a.token), ['c1']);
    await preview('c1');
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'previewChapter').length === 2);
    // The first chapter plays; the next narrated one (the third has no take) is prepared meanwhile.
    assert.deepEqual((await calls('play')).map((a) => a.path), ['/support/listen-c1.wav']);
    assert.deepEqual((await calls('previewChapter')).map((a) => a.token), ['c1', 'c2']);
    assert.match(await page.textContent('[data-testid="book-job"]'), /Playing the chapter One/);
    await preview('c2');
    await end();
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'play').length === 2);
    assert.equal((await calls('play')).at(-1).path, '/support/listen-c2.wav');
    await restart();
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'previewChapter').length === 3);
    assert.equal((await calls('previewChapter')).at(-1).token, 'c4');
    // The second chapter ends before the last is ready: it plays once it is.
    await end();
    await page.waitForFunction(() => document.querySelector('[data-testid=book-job]').textContent === 'Preparing the chapter…');
    await restart();
    await preview('c4');
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'play').length === 3);
    assert.equal((await calls('play')).at(-1).path, '/support/listen-c4.wav');
    await end();
    await page.waitForFunction(() => document.querySelector('[data-testid=book-job]').textContent === 'The book has played to its end.');
    assert.equal((await calls('play')).length, 3);

    // Playing a line of one's own ends the listening: a late preview does not take over.
    await restart();
    await page.click('[data-testid="preview-book"]');
    await page.click('[data-testid="unnarrated-anyway"]');
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'previewChapter').length === 4);
    await page.click('[data-testid="play-c1l1"]');
    await preview('c1');
    await page.waitForTimeout(300);
    assert.equal((await calls('play')).at(-1).path, '/books/b-page/audio/c1l1.wav');
  });

  for (const lang of ['en', 'ar']) {
    await check(`the settings and voices read in ${lang}, ${lang === 'ar' ? 'right to left' : 'left to right'}`, async (page) => {
      await openBook(page, lang);
      await page.click('[data-testid="tuning-panel"] summary');
      await openLine(page, 'c1l3');
      const voices = await page.locator('[data-testid="book-voice"] optgroup').evaluateAll((groups) =>
        groups.map((g) => ({ group: g.dataset.group, options: [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent]) })));
      assert.equal(voices.length, 1);
      assert.equal(voices[0].group, 'pack');
      const options = new Map(voices[0].options);
      // The described voice by name, language and gender; the undescribed pack numbered.
      assert.equal(options.get('fast::en:3'), lang === 'ar' ? 'ميبل (الإنجليزية، أنثى)' : 'Maple (English, Female)');
      assert.equal(options.get('fast:voice-fast-ar-ps:ar:0'), lang === 'ar' ? 'صوت عربي شامي ١ (العربية)' : 'Levantine Arabic voice 1 (Arabic)');
      assert.equal(options.size, 1 + 8);
      const layout = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        return {
          dir: getComputedStyle(document.documentElement).direction,
          bookX: box('#tuning-book').x,
          chapterX: box('#tuning-chapter').x,
          label: document.querySelector('label[for="tune-book-loudness"]').textContent,
          missing: [...document.querySelectorAll('#tuning-panel label, .line-tuning label, .line-tuning legend')]
            .map((l) => l.textContent).filter((text) => /^(tune|speech)_/.test(text)),
        };
      });
      assert.equal(layout.dir, lang === 'ar' ? 'rtl' : 'ltr');
      assert.ok(lang === 'ar' ? layout.bookX > layout.chapterX : layout.bookX < layout.chapterX, 'the book column comes first');
      assert.equal(layout.label, lang === 'ar' ? 'علوّ الصوت' : 'Loudness');
      assert.deepEqual(layout.missing, [], 'every label has a text');
      if (artifacts) {
        await page.locator('[data-testid="tuning-panel"]').screenshot({ path: path.join(artifacts, `sound-settings-${lang}.png`) });
        await page.locator('[data-testid="line-c1l3"]').screenshot({ path: path.join(artifacts, `line-sound-${lang}.png`) });
      }
    });
  }
} finally {
  await run.finish();
}
