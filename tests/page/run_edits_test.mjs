// Edits taken back while the book narrates, in headless Chromium against the page's stand-in
// bridge, with the keys a person uses in a line: Enter splits, Delete joins, Ctrl+Z takes the
// change back at once. A line whose words come back to what its take speaks keeps the take, and
// the narration queued for its other words is called off; a line narrated since with other words
// needs narrating again; Ctrl+Shift+Z makes the change again.
//
//   node run_edits_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, caret, openLibrary, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot } = pageArgs('run_edits_test.mjs');

const BOOK = {
  version: 1, id: 'e1', title: 'Harbour', author: '', lang: 'en', sid: 0,
  chapters: [
    { id: 'c1', title: 'One', lang: 'en', lines: [
      { id: 'c1l1', text: 'First part. Second part.', status: 'done', seconds: 2 },
      { id: 'c1l2', text: 'Third.', status: 'done', seconds: 1 },
      { id: 'c1l3', text: 'Fourth.', status: 'new' },
      { id: 'c1l4', text: 'Fifth.', status: 'new' },
    ] },
    { id: 'c2', title: 'Two', lang: 'en', lines: [{ id: 'c2l1', text: 'Sixth.', status: 'new' }] },
  ],
};

// "id:text:status" of each line of the first chapter, as shown and as last stored.
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('#book-lines li.line')].map((li) => {
  const id = li.dataset.testid.slice('line-'.length);
  return `${id}:${li.querySelector('textarea').value}:${li.dataset.status}`;
}));
const stored = (page) => page.evaluate(() => {
  const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1);
  return saved ? JSON.parse(saved.args.json).chapters[0].lines : [];
});
const storedLine = async (page, id) => (await stored(page)).find((l) => l.id === id);

const run = await pageRun(webRoot);
try {
  await run.check('an edit taken back during a run keeps the takes that speak the words again', async (page) => {
    await openLibrary(page, run.url, [BOOK], { prefsGet: { lang: 'en' } });
    await showBook(page, 'e1');
    await page.click('[data-testid="narrate-book"]');
    await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
    assert.deepEqual((await calls(page, 'synth'))[0].jobs.map((j) => j.id), ['e1/c1l3', 'e1/c1l4', 'e1/c2l1']);
    const original = await shown(page);
    assert.deepEqual(original, ['c1l1:First part. Second part.:done', 'c1l2:Third.:done', 'c1l3:Fourth.:queued', 'c1l4:Fifth.:queued']);

    // Enter splits the narrated line; the run takes both halves; Ctrl+Z at once takes the split
    // back: the line has its words and its take again, and the halves' narration is called off.
    await caret(page, 'c1l1', 'First part. '.length);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 5);
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
    assert.deepEqual((await calls(page, 'synth'))[1].jobs.map((j) => j.id), ['e1/c1l1', 'e1/n1']);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'line-text-n1');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 4);
    assert.deepEqual(await shown(page), original);
    assert.deepEqual((await calls(page, 'synthCancel')).flatMap((c) => c.ids).sort(), ['e1/c1l1', 'e1/n1']);
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'bookSave').some((c) => JSON.parse(c.args.json).chapters[0].lines.length === 4));
    assert.deepEqual(await storedLine(page, 'c1l1'), BOOK.chapters[0].lines[0]);

    // Ctrl+Shift+Z splits it again, to be narrated anew.
    await page.keyboard.press('Control+Shift+z');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 5);
    assert.deepEqual((await shown(page)).slice(0, 2), ['c1l1:First part.:queued', 'n1:Second part.:queued']);
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 4);
    assert.deepEqual(await shown(page), original);

    // Delete at a line's end joins the next one to it; taken back, both keep their takes.
    await caret(page, 'c1l1');
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 3);
    assert.equal((await shown(page))[0], 'c1l1:First part. Second part. Third.:queued');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 4);
    assert.deepEqual(await shown(page), original);
    await page.waitForFunction(() => {
      const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1);
      return JSON.parse(saved.args.json).chapters[0].lines.slice(0, 2).every((l) => l.status === 'done');
    });
    assert.deepEqual((await stored(page)).slice(0, 2), BOOK.chapters[0].lines.slice(0, 2));

    // Narrated since with its other words, the take no longer speaks the line's words: taken
    // back, the line needs narrating again.
    await caret(page, 'c1l1', 'First part. '.length);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 5);
    await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'e1/c1l1', state: 'done', samples: 24000, sr: 24000 }));
    await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l1"]').dataset.status === 'done');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 4);
    const back = (await shown(page))[0];
    assert.ok(back === 'c1l1:First part. Second part.:new' || back === 'c1l1:First part. Second part.:queued', back);
  });
} finally {
  await run.finish();
}
