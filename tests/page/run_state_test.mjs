// What a narration run and the page's status lines belong to, in headless Chromium against the
// page's stand-in bridge: a line brought back or added while "Narrate book" runs is narrated by
// that run, or counted among the lines it leaves; a line without a take keeps no facts of one;
// the window's foot and the book's status line say only what is true of the open book and of
// the run going on now; the question about lines not narrated leaves the page where it was.
// Screenshots go to OV_TEST_ARTIFACTS.
//
//   node run_state_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { linesBook as book, openLibrary, pageArgs, pageRun, showBook, voice } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('run_state_test.mjs');

// The stand-in studio with these books in its library; the last stored form of a book is what
// it loads.
async function start(page, books, lang = 'en') {
  await openLibrary(page, run.url, books, { prefsGet: { lang } });
}

async function openBook(page, id) {
  await page.click('[data-testid="tab-library"]');
  await showBook(page, id);
  await page.waitForFunction((i) => window.OVMock.calls.some((c) => c.op === 'bookOpen' && c.args.id === i), id);
}

const text = (page, testid) => page.locator(`[data-testid="${testid}"]`).textContent();
const plain = async (page, testid) => (await text(page, testid)).replace(/[\u2068\u2069]/g, '');
const done = (page, bookId, lineId) => voice(page, `${bookId}/${lineId}`, 'done', { samples: 24000, sr: 24000 });
// The ids of the lines sent to be narrated, call after call.
const sent = (page) => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth').map((c) => c.args.jobs.map((j) => j.id)));
const lastStored = (page, id) => page.evaluate((i) => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === i).at(-1).args.json), id);
const chooseChapter = async (page, i) => {
  await page.click(`[data-testid="chapter-${i}"]`);
  await page.waitForFunction((n) => document.querySelector(`[data-testid="chapter-${n}"]`).getAttribute('aria-current') === 'true', i);
};

const run = await pageRun(webRoot);
try {
  await run.check('a line deleted and brought back by Ctrl+Z while the book narrates is narrated by that run', async (page) => {
    await start(page, [book('b1', 2, 3)]);
    await openBook(page, 'b1');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    await voice(page, 'b1/c1l1', 'start');
    // The chapter's last line goes, and comes back with Ctrl+Z while its chapter is narrated.
    await page.click('[data-testid="delete-c1l3"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="line-c1l3"]'));
    assert.deepEqual((await page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synthCancel').map((c) => c.args.ids))), [['b1/c1l3']]);
    await page.keyboard.press('Control+z');
    await page.waitForSelector('[data-testid="line-c1l3"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l3"]').dataset.status === 'queued');
    assert.deepEqual((await sent(page)).at(-1), ['b1/c1l3']);
    // The run ends with every line narrated and nothing to say.
    for (const id of ['c1l1', 'c1l2', 'c2l1', 'c2l2', 'c2l3', 'c1l3']) await done(page, 'b1', id);
    await page.waitForFunction(() => document.querySelector('[data-testid="chapter-done-0"]').textContent === '✓');
    assert.equal(await text(page, 'chapter-done-1'), '✓');
    assert.equal(await text(page, 'book-job'), '');
    assert.equal(await text(page, 'status'), 'Ready');
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-b1"]');
    const stored = await lastStored(page, 'b1');
    assert.deepEqual(stored.stats, { lines: 6, done: 6, chapters: 2 });
  });

  await run.check('lines added to a chapter the run still has to narrate are narrated; those of a chapter it passed are counted at its end', async (page) => {
    await start(page, [book('b2', 3, 2)]);
    await openBook(page, 'b2');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    for (const id of ['c1l1', 'c1l2']) await done(page, 'b2', id);
    await voice(page, 'b2/c2l1', 'start');
    // Chapter 3 is still to come: a split there makes two lines for the run.
    await chooseChapter(page, 2);
    await page.click('[data-testid="split-c3l1"]');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 3);
    const split = (await sent(page)).at(-1);
    assert.equal(split.length, 2, `sent ${JSON.stringify(split)}`);
    // Chapter 1 is passed: its split lines wait, and the end of the run counts them.
    await chooseChapter(page, 0);
    const calls = (await sent(page)).length;
    await page.click('[data-testid="split-c1l2"]');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 3);
    assert.equal((await sent(page)).length, calls, 'a passed chapter\'s lines are not sent');
    for (const id of ['c2l1', 'c3l2', ...split.map((s) => s.slice(3))]) await done(page, 'b2', id);
    await voice(page, 'b2/c2l2', 'error', { error: 'no audio' });
    await page.waitForFunction(() => /not narrated/.test(document.querySelector('[data-testid="book-job"]').textContent));
    const said = await text(page, 'book-job');
    assert.match(said, /^3 lines are not narrated\. /);
    assert.match(said, /2 lines: added, changed or brought back after the narration had passed their chapter\./);
    assert.match(said, /1 line in English: the voice gave no sound for them\./);
    assert.equal(await plain(page, 'status'), said);
    await page.click('#lang-toggle');
    await page.waitForFunction(() => /^لم يُسرد ٣ أسطر\./.test(document.querySelector('[data-testid="book-job"]').textContent));
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'run-end-lines-left-ar.png') });
    // The numbers are the book's.
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-b2"]');
    const stored = await lastStored(page, 'b2');
    assert.equal(stored.stats.lines - stored.stats.done, 3);
  });

  await run.check('a joined line has no take and keeps no take facts; Undo brings back each take with its own', async (page) => {
    const narrated = book('b3', 1, 3, (c, l) => ({ status: 'done', seconds: 1.5 + l }));
    // A line stored with the length of a take it no longer has loses it when the book opens.
    narrated.chapters[0].lines[2] = { ...narrated.chapters[0].lines[2], status: 'new', seconds: 9 };
    await start(page, [narrated]);
    await openBook(page, 'b3');
    await page.click('[data-testid="merge-c1l1"]');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 2);
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave'));
    let lines = (await lastStored(page, 'b3')).chapters[0].lines;
    assert.equal(lines[0].status, 'new');
    assert.deepEqual(lines.map((l) => l.seconds), [undefined, undefined], JSON.stringify(lines));
    await page.click('[data-testid="book-undo"]');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 3);
    await page.waitForFunction(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json).chapters[0].lines.length === 3);
    lines = (await lastStored(page, 'b3')).chapters[0].lines;
    assert.deepEqual(lines.map((l) => [l.status, l.seconds]), [['done', 1.5], ['done', 2.5], ['new', undefined]]);
    // A take that fails takes its facts with it.
    await page.click('[data-testid="narrate-c1l2"]');
    await voice(page, 'b3/c1l2', 'error', { error: 'no audio' });
    await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l2"]').dataset.status === 'error');
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-b3"]');
    lines = (await lastStored(page, 'b3')).chapters[0].lines;
    assert.deepEqual(lines.map((l) => [l.status, l.seconds]), [['done', 1.5], ['error', undefined], ['new', undefined]]);
  });

  await run.check('the window\'s foot says nothing of the book open before; "Narration cancelled." goes when another run begins', async (page) => {
    await start(page, [book('b4', 1, 2), book('b5', 1, 2)]);
    await openBook(page, 'b4');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    await voice(page, 'b4/c1l1', 'error', { error: 'no audio' });
    await voice(page, 'b4/c1l2', 'error', { error: 'no audio' });
    await page.waitForFunction(() => /^2 lines could not be narrated/.test(document.getElementById('status').textContent));
    await openBook(page, 'b5');
    assert.equal(await text(page, 'status'), 'Ready');
    assert.equal(await text(page, 'book-job'), '');
    // Cancelled, then narrated again: the book's status line no longer says cancelled.
    await page.click('[data-testid="narrate-book"]');
    await page.click('[data-testid="narrate-cancel"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="book-job"]').textContent === 'Narration cancelled.');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l1"]').dataset.status === 'queued');
    assert.equal(await text(page, 'book-job'), '');
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'second-run-after-cancel.png') });
  });

  for (const lang of ['en', 'ar']) {
    await run.check(`the question about lines not narrated leaves the export bar where it was (${lang})`, async (page) => {
      // Every third line a paragraph: rows not drawn yet are taller or shorter than the room kept.
      const paragraph = (l) => (l % 3 ? {} : { text: `A paragraph of many words, line ${l}. `.repeat(12) });
      await start(page, [book('b6', 1, 400, (c, l) => ({ status: l < 2 ? 'done' : 'new', ...paragraph(l) }))], lang);
      // As in the studio's web view, which keeps no scroll anchor.
      await page.evaluate(() => {
        for (const el of [document.documentElement, document.body, document.querySelector('main')]) el.style.overflowAnchor = 'none';
      });
      await openBook(page, 'b6');
      // The chapter's end at once (its rows in between never drawn), then the export bar.
      await page.click('[data-testid="book-title"]');
      await page.keyboard.press('End');
      await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 400);
      await page.evaluate(() => document.querySelector('[data-testid="export-book"]').scrollIntoView({ block: 'center' }));
      await page.waitForTimeout(300);
      const where = () => page.evaluate(() => document.querySelector('[data-testid="export-book"]').getBoundingClientRect().top);
      const before = await where();
      const near = (at) => Math.abs(at - before) < 2;
      await page.click('[data-testid="export-book"]');
      await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
      await page.waitForTimeout(300);
      assert.ok(near(await where()), `the export bar moved under the question, from ${before} to ${await where()}`);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `unnarrated-question-${lang}.png`) });
      await page.click('[data-testid="unnarrated-cancel"]');
      await page.waitForTimeout(200);
      assert.ok(near(await where()), `the export bar moved when the question went, from ${before} to ${await where()}`);
    });
  }
} finally {
  await run.finish();
}
