// A narration run seen from the other books, the window's foot and the library, in headless
// Chromium against the page's stand-in bridge: a paused run shows only on its own book, and
// another book names it with a way to go there and never resumes it; a double click on
// "Narrate book" lands on Pause, never on Cancel; the foot follows the run and drops a finished
// action's words; cards count the takes as they land; failed lines are called failed before an
// export; a book coming into the books folder shows in the library in sight. English and Arabic.
// Screenshots go to OV_TEST_ARTIFACTS.
//
//   node run_books_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, done, frame, hidden, linesBook as book, openBook, openLibrary, pageArgs, pageRun, plain, showBook, voice } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('run_books_test.mjs');

// The stand-in studio with these books; the library lists them without counts (as a listing read
// before any take was stored), and the last stored form of a book is what it loads.
async function start(page, books, lang = 'en') {
  await openLibrary(page, run.url, books, {
    prefsGet: { lang },
    synthPause: { ok: true },
    synthResume: { ok: true },
    export: { ok: true },
    projectSave: { ok: true, path: '/home/me/Book b1.ovab' },
  });
}


const WORDS = {
  en: {
    paused: 'All narration is paused: “Book x1” at 1 of 4 lines waits. Resume goes on with it.',
    resumeAll: 'Resume narration',
    narrating: (n) => new RegExp(`^“Book x1” is being narrated: ${n} of 4 lines narrated\\.$`),
    refused: 'All narration is paused (“Book x1” waits). Resume it, then narrate this book.',
    footRun: (done, all, chapter) => `Narrating “Book f1”: ${done} of ${all} lines narrated · ${chapter}`,
    footOther: 'Narrating “Book x1”: 1 of 4 lines narrated · Chapter 1',
    saved: 'Project saved: /home/me/Book b1.ovab',
    ready: 'Ready',
    card: (done, all) => `${done} of ${all} lines narrated`,
    failedOnly: '2 lines failed (the English voice gave no sound). They would be left out.',
    failedMixed: '3 lines failed (2 lines: the English voice gave no sound; 1 line: the voice engine stopped). 1 more line is not narrated yet. They would be left out.',
    retry: 'Try them again', narrateFirst: 'Narrate them first', exportAnyway: 'Export without them',
  },
  ar: {
    paused: 'السرد كله متوقف مؤقتًا: ينتظر «Book x1» عند ١ من ٤ سطرًا. الاستئناف يواصل سرده.',
    resumeAll: 'استأنف السرد',
    narrating: (n) => new RegExp(`^يُسرد «Book x1» الآن: سُرد ${'٠١٢٣٤'[n]} من ٤ سطرًا\\.$`),
    refused: 'السرد كله متوقف مؤقتًا («Book x1» ينتظر). استأنفه، ثم اسرد هذا الكتاب.',
    footRun: (done, all, chapter) => `جارٍ سرد «Book f1»: سُرد ${'٠١٢٣٤٥٦'[done]} من ${'٠١٢٣٤٥٦'[all]} سطرًا · ${chapter}`,
    footOther: 'جارٍ سرد «Book x1»: سُرد ١ من ٤ سطرًا · Chapter 1',
    saved: 'حُفظ المشروع: /home/me/Book b1.ovab',
    ready: 'جاهز',
    card: (done, all) => `${'٠١٢٣٤٥٦'[done]} من ${'٠١٢٣٤٥٦'[all]}`,
    failedOnly: 'تعذّر سرد سطرين (لم يُخرج صوت الإنجليزية أي صوت). وستُترك خارج الملف.',
    failedMixed: 'تعذّر سرد ٣ أسطر (سطران: لم يُخرج صوت الإنجليزية أي صوت؛ سطر واحد: توقف محرك الصوت). ولم يُسرد بعدُ سطر آخر. وستُترك خارج الملف.',
    retry: 'أعد المحاولة', narrateFirst: 'اسردها أولًا', exportAnyway: 'صدّر دونها',
  },
};

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`a paused run shows only on its book; another book says all narration is paused, names it and offers Resume, and narrating there never resumes it (${lang})`, async (page) => {
      await start(page, [book('x1', 2, 2), book('y1', 1, 2), book('z1', 1, 2)], lang);
      await openBook(page, 'x1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await done(page, 'x1/c1l1');
      await page.click('[data-testid="narrate-pause"]');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      for (const other of ['y1', 'z1']) {
        await openBook(page, other);
        await frame(page);
        // Its own state: nothing of it runs, so Narrate book, not "Paused · Resume".
        assert.equal(await hidden(page, 'narrate-resume'), true, `${other} shows Resume`);
        assert.equal(await hidden(page, 'narrate-pause'), true);
        assert.equal(await hidden(page, 'narrate-book'), false);
        assert.equal(await plain(page, 'other-runs-paused-text'), w.paused);
        assert.equal(await plain(page, 'other-runs-resume'), w.resumeAll);
      }
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `other-book-paused-${lang}.png`) });
      // Narrating here would wait behind the paused book, or resume it: the person is told.
      const sent = (await calls(page, 'synth')).length;
      await page.click('[data-testid="narrate-book"]');
      assert.equal(await plain(page, 'book-job'), w.refused);
      assert.equal((await calls(page, 'synth')).length, sent);
      assert.deepEqual(await calls(page, 'synthResume'), []);
      assert.equal(await page.getAttribute('[data-testid="line-c1l1"]', 'data-status'), 'new');
      // The paused book shows paused, and Resume resumes it.
      await openBook(page, 'x1');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      assert.equal(await page.isVisible('[data-testid="other-runs"]'), false);
      await page.click('[data-testid="narrate-resume"]');
      assert.equal((await calls(page, 'synthResume')).length, 1);
      // Narrating again, seen from another book: its count follows the takes of the closed book.
      await openBook(page, 'y1');
      await frame(page);
      assert.match(await plain(page, 'other-run-text-x1'), w.narrating(1));
      await done(page, 'x1/c1l2');
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('[data-testid="other-run-text-x1"]').textContent.replace(/[\u2068\u2069]/g, '')), w.narrating(2).source);
      for (const id of ['x1/c2l1', 'x1/c2l2']) await done(page, id);
      await page.waitForSelector('[data-testid="other-runs"]', { state: 'hidden' });
    });

    await run.check(`a double click on Narrate book lands on Pause, never on Cancel (${lang})`, async (page) => {
      await start(page, [book('d1', 2, 3)], lang);
      for (const width of [1400, 1000]) {
        await page.setViewportSize({ width, height: 900 });
        await openBook(page, 'd1');
        const box = await page.locator('[data-testid="narrate-book"]').boundingBox();
        await page.dblclick('[data-testid="narrate-book"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
        assert.deepEqual(await calls(page, 'synthCancel'), [], `cancelled at ${width}px`);
        assert.equal(await page.getAttribute('[data-testid="line-c1l2"]', 'data-status'), 'queued');
        // Wherever in the button the pointer was, what is under it now is Pause.
        const under = await page.evaluate((b) => [0.1, 0.5, 0.9].map((f) => document.elementFromPoint(b.x + b.width * f, b.y + b.height / 2)?.dataset.testid), box);
        assert.deepEqual(under, ['narrate-pause', 'narrate-pause', 'narrate-pause'], `at ${width}px`);
        // The controls before it did not move either.
        if (artifacts && width === 1400) await page.screenshot({ path: path.join(artifacts, `narrate-double-click-${lang}.png`) });
        await page.click('[data-testid="narrate-cancel"]');
        await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
        assert.deepEqual(await page.locator('[data-testid="narrate-book"]').boundingBox(), box);
        await page.evaluate(() => { window.OVMock.calls = window.OVMock.calls.filter((c) => c.op !== 'synthCancel'); });
      }
    });

    await run.check(`the foot follows the run and drops a finished action's words (${lang})`, async (page) => {
      await start(page, [book('f1', 2, 2), book('x1', 2, 2)], lang);
      await openBook(page, 'f1');
      await page.click('[data-testid="project-save"]');
      await page.waitForFunction(() => /\/home\/me/.test(document.getElementById('status').textContent));
      assert.equal(await plain(page, 'status'), w.saved);
      // A run begins: the saved project's words give way to its progress, line by line.
      await page.click('[data-testid="narrate-book"]');
      assert.equal(await plain(page, 'status'), w.footRun(0, 4, 'Chapter 1'));
      await voice(page, 'f1/c1l1', 'start');
      await done(page, 'f1/c1l1');
      await done(page, 'f1/c1l2');
      await voice(page, 'f1/c2l1', 'start');
      // The foot counts as the book's page does, drawn with it a few times a second.
      await page.waitForFunction((want) => document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '') === want, w.footRun(2, 4, 'Chapter 2'))
        .catch(() => {});
      assert.equal(await plain(page, 'status'), w.footRun(2, 4, 'Chapter 2'));
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `foot-run-${lang}.png`) });
      for (const id of ['f1/c2l1', 'f1/c2l2']) await done(page, id);
      await frame(page);
      await page.waitForFunction((r) => document.getElementById('status').textContent === r, w.ready);
      // Saved again, then another book: the words go with the book.
      await page.click('[data-testid="project-save"]');
      await page.waitForFunction((r) => document.getElementById('status').textContent !== r, w.ready);
      await openBook(page, 'x1');
      assert.equal(await plain(page, 'status'), w.ready);
      // Another book's run shows at the foot too, wherever the person is.
      await page.click('[data-testid="narrate-book"]');
      await done(page, 'x1/c1l1');
      await page.click('[data-testid="book-back"]');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footOther);
    });

    await run.check(`library cards count the takes as they land (${lang})`, async (page) => {
      await start(page, [book('k1', 1, 3), book('k2', 1, 2)], lang);
      await openBook(page, 'k1');
      await page.click('[data-testid="narrate-book"]');
      // The library while the book stays open: its card follows its takes, with no new listing.
      await page.click('[data-testid="tab-library"]');
      const card = (id) => page.locator(`[data-testid="book-progress-${id}"] .progress-label`).textContent();
      await frame(page);
      assert.match(await card('k1'), new RegExp(`^${w.card(0, 3)}`));
      const listings = (await calls(page, 'bookList')).length;
      await done(page, 'k1/c1l1');
      await done(page, 'k1/c1l2');
      await frame(page);
      assert.match(await card('k1'), new RegExp(`^${w.card(2, 3)}`));
      assert.equal((await calls(page, 'bookList')).length, listings);
      // Closed with a take still to come: the take is stored, and a listing read before it landed
      // does not take the count back.
      await page.click('[data-testid="book-k2"]');
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      await done(page, 'k1/c1l3');
      await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === 'k1').some((c) => JSON.parse(c.args.json).stats.done === 3));
      await page.click('[data-testid="tab-library"]');
      await page.waitForFunction(() => !document.getElementById('book-cards').hasAttribute('aria-busy'));
      assert.match(await card('k1'), new RegExp(`^${w.card(3, 3)}`));
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `cards-follow-takes-${lang}.png`) });
    });

    await run.check(`failed lines are called failed before an export, with why, and can be tried again (${lang})`, async (page) => {
      const failed = (why) => ({ status: 'error', error: why });
      await start(page, [
        book('e1', 1, 3, (c, l) => (l === 0 ? { status: 'done' } : failed('no audio'))),
        book('e2', 1, 5, (c, l) => [{ status: 'done' }, failed('no audio'), failed('no audio'), failed('engine stopped'), {}][l]),
      ], lang);
      await openBook(page, 'e1');
      await page.click('[data-testid="export-book"]');
      await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
      assert.equal(await plain(page, 'unnarrated-text'), w.failedOnly);
      assert.equal(await plain(page, 'unnarrated-narrate'), w.retry);
      assert.equal(await plain(page, 'unnarrated-anyway'), w.exportAnyway);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `unnarrated-failed-${lang}.png`) });
      await page.click('[data-testid="unnarrated-narrate"]');
      assert.deepEqual((await calls(page, 'synth')).at(-1).jobs.map((j) => j.id), ['e1/c1l2', 'e1/c1l3']);
      // Failed and never narrated together; going on exports without them.
      await openBook(page, 'e2');
      await page.click('[data-testid="export-book"]');
      await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
      assert.equal(await plain(page, 'unnarrated-text'), w.failedMixed);
      assert.equal(await plain(page, 'unnarrated-narrate'), w.narrateFirst);
      await page.click('[data-testid="unnarrated-anyway"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
    });
  }

  await run.check('a book that comes into the books folder shows in the library in sight, without a tab switch', async (page) => {
    await start(page, [book('g1', 1, 1)]);
    await page.waitForSelector('[data-testid="book-g1"]');
    await page.evaluate(() => {
      window.OVMock.listed.push({ id: 'g2', title: 'Back from the Trash', author: 'A. Writer', chapters: [] });
      window.OTB.event({ event: 'booksChanged' });
    });
    await page.waitForSelector('[data-testid="book-g2"]');
    // Not in sight: no listing until the library is shown.
    await page.click('[data-testid="tab-voices"]');
    const listings = (await calls(page, 'bookList')).length;
    await page.evaluate(() => window.OTB.event({ event: 'booksChanged' }));
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'bookList')).length, listings);
  });
} finally {
  await run.finish();
}
