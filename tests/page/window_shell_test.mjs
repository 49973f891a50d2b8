// What the window asks of the page, in headless Chromium against the page's stand-in bridge:
// the File menu's Export and Listen / Pause, Edit › Undo and Redo outside the text fields, the
// highlight while a file is dragged over the window, and the Engines view when engines have no
// download source and one was placed by hand. Screenshots go to OV_TEST_ARTIFACTS.
//
//   node window_shell_test.mjs WEB_ROOT
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, frame, linesBook, loadPage, openLibrary, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('window_shell_test.mjs');

const BOOK = {
  version: 1,
  id: 'b-win',
  title: 'The Lantern',
  author: 'A. Writer',
  lang: 'en',
  sid: 0,
  chapters: [{
    id: 'c1',
    title: 'One',
    lines: [
      { id: 'c1l1', text: 'The night was long and quiet.', status: 'done' },
      { id: 'c1l2', text: 'A small light moved on the hill.', status: 'done' },
    ],
  }],
};

// The shipped engine list: no sizes, checksums or pieces; the English voice pack copied into
// the engines folder by hand.
const DIR = '/home/reader/.local/share/Orvane Audiobook Studio/engines';
function engineStatus({ sources = false } = {}) {
  const entry = (id, group, name, folder, installed = false) => ({
    installed, usable: installed, downloadable: sources, folder, path: `${DIR}/${name}`, bytes: sources ? 2e8 : 0, group,
  });
  const st = {
    'voice-fast': entry('voice-fast', 'voice', 'voice-fast', true, true),
    'voice-t3': entry('voice-t3', 'voice', 'voice-t3.gguf', false),
    'voice-s3': entry('voice-s3', 'voice', 'voice-s3.gguf', false),
    listen: entry('listen', 'listen', 'listen.bin', false),
    tashkeel: entry('tashkeel', 'tashkeel', 'tashkeel', true),
  };
  const total = (g) => Object.values(st).filter((e) => e.group === g).reduce((n, e) => n + e.bytes, 0);
  st._groups = Object.fromEntries(['voice', 'listen', 'tashkeel'].map((g) => [g, {
    installed: false, have: 0, total: total(g), active: false, queued: false,
  }]));
  st._all = { installed: false, state: 'idle', have: 0, total: total('voice'), dir: DIR, group: '' };
  return st;
}

function replies(lang) {
  return {
    prefsGet: { lang },
    prefsSet: { ok: true },
    bookList: { books: [{ id: BOOK.id, title: BOOK.title, author: BOOK.author }] },
    bookLoad: BOOK,
    bookPaths: { ok: true, audio: '/books/b-win/audio' },
    bookSave: { ok: true },
    voiceList: { voices: [] },
    engines: engineStatus(),
    enginesFolderOpen: { ok: true },
    filesExist: { exists: [true, true] },
    play: { ok: true },
    pause: { ok: true },
    playState: { playing: true, pos: 0.5, dur: 6 },
  };
}

async function start(page, lang, more = {}) {
  await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, { ...replies(lang), ...more });
  await loadPage(page, server.url);
}

const openBook = (page) => showBook(page, BOOK.id);

// An event pushed by the studio, as the window pushes it.
const push = (page, event) => page.evaluate((e) => window.OTB.event(e), event);
const storedLines = async (page) => {
  const saves = await calls(page, 'bookSave');
  return saves.length ? JSON.parse(saves.at(-1).json).chapters[0].lines.map((l) => l.id) : null;
};

const run = await pageRun(webRoot);
const { browser, check } = run;
const server = { url: run.url };

try {
  await check('File › Export and Listen / Pause: a notice without a book, the panel and the player with one', async (page) => {
    await start(page, 'en');
    const notice = () => page.textContent('[data-testid="project-notice"]');
    await push(page, { event: 'menu', action: 'export' });
    assert.equal(await notice(), 'Open a book first: Export works on the book that is open.');
    assert.equal(await page.isVisible('[data-testid="project-notice"]'), true);
    await push(page, { event: 'menu', action: 'play' });
    assert.equal(await notice(), 'Open a book first to listen to it.');
    assert.deepEqual(await calls(page, 'play'), []);

    await openBook(page);
    await push(page, { event: 'menu', action: 'export' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'export-format');
    assert.equal(await page.evaluate(() => {
      const r = document.querySelector('[data-testid=export-format]').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), true);

    // The chosen line plays; the next Listen / Pause pauses it.
    await page.focus('[data-testid="line-text-c1l2"]');
    await page.evaluate(() => document.activeElement.blur());
    await push(page, { event: 'menu', action: 'play' });
    await page.waitForFunction(() => document.querySelector('[data-testid=player-bar]').dataset.state === 'playing');
    assert.deepEqual((await calls(page, 'play')).map((a) => a.path), ['/books/b-win/audio/c1l2.wav']);
    await push(page, { event: 'menu', action: 'play' });
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'pause'));
  });

  for (const lang of ['en', 'ar']) {
    await check(`File › Export acts wherever the person is: the book open behind the library shown at its export during its run, else a notice in sight (${lang})`, async (page) => {
      // Thirty books, the library scrolled well down; the first of 600 lines narrated by a run.
      const books = Array.from({ length: 30 }, (_, i) => linesBook(`m${i + 1}`, 1, i ? 3 : 600));
      await openLibrary(page, server.url, books, { prefsGet: { lang } });
      const inSight = (testid) => page.evaluate((t) => {
        const r = document.querySelector(`[data-testid="${t}"]`).getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
      }, testid);
      await page.evaluate(() => { document.querySelector('main').scrollTop = 1200; });
      await push(page, { event: 'menu', action: 'export' });
      assert.equal(await inSight('project-notice'), true, 'the notice is in sight');

      await showBook(page, 'm1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await page.click('[data-testid="tab-library"]');
      await page.waitForSelector('[data-testid="library"]:not([hidden])');
      await push(page, { event: 'menu', action: 'export' });
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      await page.waitForFunction(() => document.activeElement?.dataset.testid === 'export-format');
      for (let i = 0; i < 5; i++) await frame(page);
      assert.equal(await inSight('export-format'), true, 'the export is in sight');
      assert.equal(await page.isVisible('[data-testid="narrate-pause"]'), true, 'the run goes on');
    });
  }

  await check('Edit › Undo and Redo from the menu undo and redo the book, and only with the book open', async (page) => {
    await start(page, 'en');
    await push(page, { event: 'menu', action: 'undo' });
    await openBook(page);
    await page.click('[data-testid="delete-c1l1"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid=line-c1l1]'));
    await push(page, { event: 'menu', action: 'undo' });
    await page.waitForSelector('[data-testid="line-c1l1"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=book-undo]').disabled);
    await push(page, { event: 'menu', action: 'redo' });
    await page.waitForFunction(() => !document.querySelector('[data-testid=line-c1l1]'));
    // The book is stored a moment after the change.
    await page.waitForFunction(() => {
      const saves = window.OVMock.calls.filter((c) => c.op === 'bookSave');
      return saves.length > 0 && JSON.parse(saves.at(-1).args.json).chapters[0].lines.length === 1;
    }, null, { timeout: 10000 });
    assert.deepEqual(await storedLines(page), ['c1l2']);
    // Back in the library the menu's Undo leaves the book as it is.
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-view"]', { state: 'hidden' });
    const saved = (await calls(page, 'bookSave')).length;
    await push(page, { event: 'menu', action: 'undo' });
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'bookSave')).length, saved);
  });

  for (const lang of ['en', 'ar']) {
    await check(`a file over the window is highlighted until it leaves or drops (${lang})`, async (page) => {
      await start(page, lang);
      assert.equal(await page.isVisible('[data-testid="drop-zone"]'), false);
      await push(page, { event: 'dragOver', on: true });
      assert.equal(await page.isVisible('[data-testid="drop-zone"]'), true);
      const text = await page.textContent('[data-testid="drop-zone"]');
      assert.match(text, lang === 'ar' ? /أفلت الملف/ : /Drop the file here/);
      assert.equal(await page.evaluate(() => document.body.dataset.dropping), 'true');
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `drop-highlight-${lang}.png`) });
      await push(page, { event: 'dragOver', on: false });
      assert.equal(await page.isVisible('[data-testid="drop-zone"]'), false);
      assert.equal(await page.evaluate(() => document.body.dataset.dropping), undefined);
    });
  }

  for (const lang of ['en', 'ar']) {
    await check(`engines without a download source: the folder and how to place them by hand (${lang})`, async (page) => {
      await start(page, lang);
      await page.click('[data-testid="tab-engines"]');
      await page.waitForSelector('[data-testid="engine-voice"]');
      const downloads = await page.$$eval('[data-testid^="engine-eng_download-"]', (bs) => bs.map((b) => b.disabled));
      assert.deepEqual(downloads, [true, true, true]);
      assert.deepEqual(await page.$$eval('.engine-size', (s) => s.map((e) => e.textContent)), ['', '', '']);
      const files = await page.$$eval('[data-testid^="engine-file-"]', (items) =>
        items.map((i) => [i.dataset.testid, i.querySelector('code').textContent, i.dataset.installed]));
      assert.deepEqual(files, [
        ['engine-file-voice-fast', 'voice-fast/', 'true'],
        ['engine-file-voice-s3', 'voice-s3.gguf', 'false'],
        ['engine-file-voice-t3', 'voice-t3.gguf', 'false'],
        ['engine-file-listen', 'listen.bin', 'false'],
        ['engine-file-tashkeel', 'tashkeel/', 'false'],
      ]);
      assert.equal(await page.textContent('[data-testid="engine-dir"]'), DIR);
      assert.match(await page.textContent('[data-testid="engine-serve"]'), /README.*OV_ENGINES_BASE|OV_ENGINES_BASE/s);
      await page.click('[data-testid="engine-open-folder"]');
      assert.deepEqual(await calls(page, 'enginesFolderOpen'), [{}]);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `engines-first-start-${lang}.png`), fullPage: true });
    });
  }

  await check('engines with a download source show their sizes and no word on serving them', async (page) => {
    await start(page, 'en', { engines: engineStatus({ sources: true }) });
    await page.click('[data-testid="tab-engines"]');
    await page.waitForSelector('[data-testid="engine-voice"]');
    assert.deepEqual(await page.$$eval('[data-testid^="engine-eng_download-"]', (bs) => bs.map((b) => b.disabled)),
                     [false, false, false]);
    assert.equal(await page.textContent('[data-testid="engine-voice"] .engine-size'), '600 MB');
    assert.equal(await page.isVisible('[data-testid="engine-hand"]'), true);
    assert.equal(await page.$('[data-testid="engine-serve"]'), null);
  });

  await check('a text tool without its engine points to Engines', async (page) => {
    await start(page, 'en', { textJob: { ok: false, reason: 'engine', group: 'translate' } });
    await openBook(page);
    await page.click('[data-testid="text-tools"] summary');
    await page.click('[data-testid="tt-translate"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=tt-result]').dataset.kind === 'engine');
    assert.equal(await page.textContent('[data-testid="tt-result"]'), 'Translation is not installed. Engines shows how to add it.');
  });
} finally {
  await run.finish();
}
