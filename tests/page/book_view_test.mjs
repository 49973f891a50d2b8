// The book view as a person moves through it, in headless Chromium against the stand-in bridge:
// another book opened shows nothing of the one before (video panel, player line, export, status)
// and makes its video with its own picture; the end of a long chapter is reached at once by
// End, Ctrl+End, the scrollbar or a jump; an undo far down a long chapter shows the line it
// changed back, and after an edit made with a button Ctrl+Z takes back that edit.
//
//   node book_view_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, openPage, pageRun } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node book_view_test.mjs WEB_ROOT');
  process.exit(2);
}

const lines = (prefix, count, text = (i) => `Line ${i} of the chapter, a sentence long enough to read.`) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}l${i + 1}`, text: text(i + 1), status: 'done' }));

const BOOK_A = {
  version: 1, id: 'b-a', title: 'Harbour Lights', author: 'A. Writer', lang: 'en', sid: 0, cover: '/books/b-a/cover.jpg',
  chapters: [{ id: 'ca', title: 'The Quay', lines: lines('ca', 3) }],
};
const BOOK_B = {
  version: 1, id: 'b-b', title: 'Winter Road', author: 'B. Writer', lang: 'en', sid: 0,
  chapters: [{ id: 'cb', title: 'Snow', lines: lines('cb', 2) }],
};
const LONG = {
  version: 1, id: 'b-long', title: 'Long', author: '', lang: 'en', sid: 0,
  chapters: [{ id: 'c1', title: 'All', lines: lines('c1', 900, (i) => (i % 7 === 3
    ? `Line ${i}: the harbour woke before the sun, and the fishermen called to each other across the water, their voices thin in the cold air while the bell rang.`
    : `Line ${i} of the long chapter.`)) }],
};

function replies(books) {
  return {
    prefsGet: { lang: 'en' },
    bookList: { books: books.map((b) => ({ id: b.id, title: b.title, author: b.author })) },
    bookLoad: `fn:return ${JSON.stringify(Object.fromEntries(books.map((b) => [b.id, b])))}[args.id] ?? {};`,
    bookPaths: `fn:return { ok: true, audio: '/books/' + args.id + '/audio' };`,
    bookSave: { ok: true },
    voiceList: { voices: [] },
    engines: { 'voice-fast': { installed: true }, _groups: {} },
    play: { ok: true },
    stop: { ok: true },
    playState: { playing: true, pos: 0.5, dur: 4, ended: false },
    export: { ok: true },
    chooseMedia: { path: '/pictures/sea.jpg', name: 'sea.jpg' },
    videoThumbs: { designs: ['aurora', 'cover'], themes: ['tangerine'], thumbs: {} },
    videoStill: { ok: true, path: '/tmp/still.png' },
    videoExport: { ok: true },
  };
}

const run = await pageRun(webRoot);
const event = (page, ev) => page.evaluate((e) => window.OTB.event(e), ev);

async function openBook(page, id) {
  await page.click('[data-testid="tab-library"]');
  await page.click(`[data-testid="book-${id}"]`);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

await run.check('another book opens with nothing of the one before, and its video uses its own picture', async (page) => {
  await openPage(page, run.url, replies([BOOK_A, BOOK_B]));
  await openBook(page, 'b-a');
  // Book A: a picture behind its video, a clip, a video made, a line playing, an export done.
  await page.click('[data-testid="video-panel"] summary');
  await page.click('[data-testid="video-media"]');
  await page.waitForFunction(() => document.getElementById('video-media-name').textContent === 'sea.jpg');
  await page.waitForFunction(() => !document.getElementById('video-still').hidden);
  await page.fill('[data-testid="video-clip-from"]', '0:10');
  await page.click('[data-testid="video-export"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'videoExport'));
  await event(page, { event: 'video', state: 'done', path: '/out/Harbour Lights - The Quay.mp4' });
  await page.click('[data-testid="play-cal1"]');
  await page.waitForFunction(() => document.getElementById('player-now').textContent.startsWith('Line 1'));
  await page.click('[data-testid="export-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
  await event(page, { event: 'export', state: 'done', files: ['/out/Harbour Lights.m4b'] });
  await page.waitForFunction(() => document.getElementById('book-export-result').textContent.includes('Harbour Lights.m4b'));
  // A second export and a second video of book A are under way when the person leaves it: their
  // ends are not told in book B.
  await page.click('[data-testid="export-book"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'export').length === 2);
  await page.click('[data-testid="video-export"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'videoExport').length === 2);

  await openBook(page, 'b-b');
  await event(page, { event: 'export', state: 'done', files: ['/out/Harbour Lights (2).m4b'] });
  await event(page, { event: 'video', state: 'done', path: '/out/late.mp4' });
  // [what, the element, what it shows in book B]
  const shown = [
    ['the chapter', '#chapter-title', (el) => el.textContent, 'Snow'],
    ['the picture behind the video', '#video-media-name', (el) => el.textContent, ''],
    ['"use a design"', '#video-media-clear', (el) => el.hidden, true],
    ['the video\'s state', '#video-status', (el) => el.textContent, ''],
    ['the finished video', '#video-result', (el) => el.textContent, ''],
    ['"show in folder" of the video', '#video-result-show', (el) => el.hidden, true],
    ['the clip', '#video-clip-from', (el) => el.value, ''],
    ['the player line', '#player-now', (el) => el.textContent, 'Press Play on a line, or listen to the chapter.'],
    ['the player', '#player-bar', (el) => el.dataset.state, 'idle'],
    ['the exported files', '#book-export-result', (el) => el.textContent, ''],
    ['"show in folder" of the export', '#export-show', (el) => el.hidden, true],
    ['the export button', '#export-book', (el) => el.disabled, false],
    ['the export\'s Cancel', '#export-cancel', (el) => el.hidden, true],
    ['the status line', '#book-job', (el) => el.textContent, ''],
  ];
  for (const [what, selector, read, want] of shown) {
    assert.deepEqual(await page.$eval(selector, read), want, what);
  }
  assert.ok((await calls(page, 'stop')).length >= 1, 'what played of book A stopped');
  // The video panel, a fold-out of book A's, is closed in book B; opened there, it shows book
  // B's designs, and book B's video carries book B.
  assert.equal(await page.$eval('#video-panel', (el) => el.open), false);
  await page.click('[data-testid="video-panel"] summary');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'videoThumbs').length >= 2);
  assert.equal((await calls(page, 'videoThumbs')).at(-1).cover, '');
  // Its still is book B's, drawn without book A's picture.
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'videoStill').at(-1).args.title === 'Winter Road');
  const still = (await calls(page, 'videoStill')).at(-1);
  assert.deepEqual([still.backdropPath, still.subtitle, still.sample], ['', 'Snow', BOOK_B.chapters[0].lines[0].text]);
  await page.click('[data-testid="video-export"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'videoExport').length === 3);
  const job = (await calls(page, 'videoExport')).at(-1);
  assert.deepEqual([job.backdropPath, job.cover, job.title, job.subtitle, job.clipFrom], ['', '', 'Winter Road', 'Snow', 0]);

  // Back to book A: it opens as it is stored, nothing of book B shows either.
  await event(page, { event: 'video', state: 'progress', progress: 0.4 });
  await openBook(page, 'b-a');
  assert.equal(await page.$eval('#video-progress', (el) => el.hidden), true);
  assert.equal(await page.$eval('#video-export', (el) => el.disabled), false);
  assert.equal(await page.textContent('#chapter-title'), 'The Quay');
  assert.equal(await page.textContent('#video-media-name'), '');
});

// A long chapter opened at its top; `how` reaches its end.
const toEnd = [
  ['End on a chosen line', async (page) => {
    await page.focus('[data-testid="line-c1l2"]');
    await page.keyboard.press('End');
  }, true],
  ['Ctrl+End on a chosen line', async (page) => {
    await page.focus('[data-testid="line-c1l2"]');
    await page.keyboard.press('Control+End');
  }, true],
  ['End with nothing focused', async (page) => {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('End');
  }, true],
  ['a jump to the bottom from a script', async (page) => {
    await page.evaluate(() => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; });
  }, false],
];

for (const [how, reach, chooses] of toEnd) {
  await run.check(`the end of a long chapter is reached at once: ${how}`, async (page) => {
    await openPage(page, run.url, replies([LONG]));
    await openBook(page, 'b-long');
    assert.ok(await page.locator('#book-lines li.line').count() < 100, 'a long chapter opens with its first rows');
    await reach(page);
    // No more keys, scrolls or waiting for batches: the last line shows, above the player bar.
    await page.waitForFunction(() => {
      const row = document.querySelector('[data-testid="line-c1l900"]');
      if (!row) return false;
      const r = row.getBoundingClientRect();
      const bar = document.getElementById('player-bar').getBoundingClientRect();
      return r.height > 0 && r.top >= document.querySelector('main').getBoundingClientRect().top && r.bottom <= bar.top + 1;
    }, null, { timeout: 10000 });
    if (chooses) {
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'line-c1l900');
      assert.equal(await page.getAttribute('[data-testid="line-c1l900"]', 'aria-selected'), 'true');
    }
    // Every line is there once, in order.
    const ids = await page.$$eval('#book-lines li.line', (els) => els.map((e) => e.dataset.testid));
    assert.deepEqual(ids, LONG.chapters[0].lines.map((l) => `line-${l.id}`));
  });
}

await run.check('an undo far down a long chapter shows the line it changed back, with the focus off the text', async (page) => {
  await openPage(page, run.url, replies([LONG]));
  await openBook(page, 'b-long');
  await page.focus('[data-testid="line-c1l1"]');
  await page.keyboard.press('End');
  for (let i = 0; i < 50; i++) await page.keyboard.press('ArrowUp');
  const area = '[data-testid="line-text-c1l850"]';
  await page.click(area);
  await page.keyboard.type(' Changed.');
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
  await page.click('[data-testid="book-undo"]');
  await page.waitForFunction(([sel, want]) => {
    const el = document.querySelector(sel);
    const r = el?.getBoundingClientRect();
    return el && el.value === want && r.top > 0 && r.bottom < window.innerHeight;
  }, [area, LONG.chapters[0].lines[849].text], { timeout: 10000 });
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'line-c1l850');
  assert.equal(await page.isEnabled('[data-testid="book-redo"]'), true);
});

// An edit made with a line's button, then Ctrl+Z: the book's edit is taken back, not typing
// in a field. [button, the chapter's lines after it, where the focus is: on the chosen line's
// row, or in the new line's text, empty, where Ctrl+Z is still the book's]
const SHORT = { ...BOOK_A, chapters: [{ id: 'ca', title: 'The Quay', lines: [
  { id: 'cal1', text: 'First line. Second part.', status: 'done' },
  { id: 'cal2', text: 'Third.', status: 'done' },
  { id: 'cal3', text: 'Fourth.', status: 'done' },
] }] };
const buttons = [
  ['delete-cal2', ['First line. Second part.', 'Fourth.'], 'LI'],
  ['merge-cal1', ['First line. Second part. Third.', 'Fourth.'], 'LI'],
  ['split-cal1', ['First line.', 'Second part.', 'Third.', 'Fourth.'], 'LI'],
  ['add-after-cal3', ['First line. Second part.', 'Third.', 'Fourth.', ''], 'TEXTAREA'],
  ['line-add-first', ['', 'First line. Second part.', 'Third.', 'Fourth.'], 'TEXTAREA'],
];

await run.check('after an edit made with a button, Ctrl+Z takes that edit back', async (page) => {
  await openPage(page, run.url, replies([SHORT]));
  await openBook(page, 'b-a');
  const texts = () => page.$$eval('#book-lines textarea', (as) => as.map((a) => a.value));
  const before = await texts();
  for (const [button, after, focus] of buttons) {
    // Typing in another line first: the click leaves that field, and its typing is not undone.
    await page.click('[data-testid="line-text-cal3"]');
    await page.click(`[data-testid="${button}"]`);
    assert.deepEqual(await texts(), after, button);
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), focus, button);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await texts(), before, `Ctrl+Z after ${button}`);
  }
  // A change typed in the text keeps the cursor there: Enter splits and the typing goes on.
  await page.click('[data-testid="line-text-cal2"]');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
});

await run.finish();
