// A book moved to the Trash during its narration, in headless Chromium against the page's stand-in
// bridge: from its card in the library and from its own view, the run goes with the book: the
// window's foot no longer says it narrates and another book names no run of it; paused and brought
// back from the Trash, it holds its run, paused as a run held at a restart is: the studio's pause
// went with the book, and another book narrates once that run is resumed. English and Arabic.
//
//   node run_trash_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, done, frame, hidden, linesBook as book, openBook, openLibrary, pageArgs, pageRun, plain, showBook, voice } from './harness.mjs';

const { webRoot } = pageArgs('run_trash_test.mjs');

async function start(page, books, lang) {
  await openLibrary(page, run.url, books, {
    prefsGet: { lang },
    synthPause: { ok: true },
    synthResume: { ok: true },
    bookTrash: `fn:window.OVMock.listed = window.OVMock.listed.filter((d) => d.id !== args.id); return { ok: true };`,
  });
}

const WORDS = {
  en: {
    narrating: 'Narrating “Book t1”: 1 of 4 lines narrated · Chapter 1', ready: 'Ready',
    refused: 'All narration is paused (“Book t1” waits). Resume it, then narrate this book.',
  },
  ar: {
    narrating: 'جارٍ سرد «Book t1»: سُرد ١ من ٤ سطرًا · Chapter 1', ready: 'جاهز',
    refused: 'السرد كله متوقف مؤقتًا («Book t1» ينتظر). استأنفه، ثم اسرد هذا الكتاب.',
  },
};

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];
    const cases = [
      {
        where: 'its card in the library',
        trash: async (page) => {
          await page.click('[data-testid="book-back"]');
          await page.click('[data-testid="book-delete-t1"]');
        },
      },
      { where: 'its own view', trash: (page) => page.click('[data-testid="book-delete"]') },
    ];
    for (const { where, trash } of cases) {
      await run.check(`a book moved to the Trash from ${where} during its run takes its run with it (${lang})`, async (page) => {
        await start(page, [book('t1', 2, 2), book('t2', 1, 2)], lang);
        await openBook(page, 't1');
        await page.click('[data-testid="narrate-book"]');
        await done(page, 't1/c1l1');
        // The foot counts as the page's progress draws it, a moment after the take.
        await page.waitForFunction((want) => document.querySelector('[data-testid="status"]').textContent
          .replace(/[\u2066-\u2069]/g, '') === want, w.narrating, { timeout: 10000 }).catch(() => {});
        assert.equal(await plain(page, 'status'), w.narrating);
        await trash(page);
        await page.click('[data-testid="delete-confirm-yes"]');
        await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookTrash'));
        await page.waitForSelector('[data-testid="book-t1"]', { state: 'detached' });
        await frame(page);
        assert.deepEqual(await calls(page, 'bookTrash'), [{ id: 't1' }]);
        assert.equal(await plain(page, 'status'), w.ready);
        // Another book knows of no run of it.
        await showBook(page, 't2');
        await frame(page);
        assert.equal(await page.isVisible('[data-testid="other-run-t1"]'), false);
      });
    }
    // Paused during its run, with a line being narrated, closed and moved to the Trash from its card:
    // the pause made for its run goes with it, and brought back and opened, the book's lines wait
    // in a held run (none says it is being narrated). It pauses narration as a run held at a
    // restart does: another book narrates once it is resumed, and the studio is not asked to
    // resume a pause it no longer has.
    await run.check(`a book trashed while paused and brought back holds its run, as a run held at a restart (${lang})`, async (page) => {
      await start(page, [book('t1', 2, 2), book('t2', 1, 2)], lang);
      await openBook(page, 't1');
      await page.click('[data-testid="narrate-book"]');
      await done(page, 't1/c1l1');
      await voice(page, 't1/c1l2', 'start');
      await page.click('[data-testid="narrate-pause"]');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await page.click('[data-testid="book-back"]');
      await page.click('[data-testid="book-delete-t1"]');
      await page.click('[data-testid="delete-confirm-yes"]');
      await page.waitForSelector('[data-testid="book-t1"]', { state: 'detached' });
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synthResume'), null, { timeout: 10000 });
      // Taken back from the Trash: listed again, as last stored.
      await page.evaluate((b) => window.OVMock.listed.unshift(b), book('t1', 2, 2));
      await page.click('[data-testid="tab-library"]');
      await showBook(page, 't1');
      await frame(page);
      assert.equal(await page.locator('[data-testid="book-view"] [data-status="narrating"]').count(), 0);
      assert.equal(await hidden(page, 'narrate-pause'), true);
      assert.equal(await hidden(page, 'narrate-resume'), false);
      // Another book waits for its Resume; resumed, the held lines are asked for again, and the
      // other book narrates.
      await openBook(page, 't2');
      const resumes = (await calls(page, 'synthResume')).length;
      await page.click('[data-testid="narrate-book"]');
      assert.equal(await plain(page, 'book-job'), w.refused);
      const t1Asked = () => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth' && c.args.jobs?.[0]?.id?.startsWith('t1/')).length);
      const before = await t1Asked();
      await page.click('[data-testid="other-runs-resume"]');
      await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'synth' && c.args.jobs?.[0]?.id?.startsWith('t1/')).length > n, before);
      assert.deepEqual((await calls(page, 'synth')).at(-1).jobs.map((j) => j.id), ['t1/c1l2', 't1/c2l1', 't1/c2l2']);
      await page.click('[data-testid="narrate-book"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth' && c.args.jobs?.[0]?.id?.startsWith('t2/')));
      await frame(page);
      assert.equal(await hidden(page, 'narrate-pause'), false);
      assert.equal((await calls(page, 'synthResume')).length, resumes);
    });
  }
} finally {
  await run.finish();
}
