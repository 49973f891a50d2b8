// The work under way named wherever the person is, in headless Chromium against the page's
// stand-in bridge: the window's foot names an export, its book, format and progress, and the
// activity log names the book it was of; a book whose narration waits paused says so on its
// library card, also a run paused at the last quit before its book is opened (and the foot and
// other books' views name it from the start); the foot counts the open book's run as its page
// does and ends in no bare separator; the activity log tells each book's narration run as one
// entry with the book's name and the lines it narrated, its reports interleaved with another
// book's, and names the book of a failed line. English and Arabic. Screenshots go to
// OV_TEST_ARTIFACTS.
//
//   node run_foot_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, done, frame, hidden, linesBook as book, openBook, openLibrary, pageArgs, pageRun, plain, showBook, voice } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('run_foot_test.mjs');

async function start(page, books, lang, replies = {}) {
  await openLibrary(page, run.url, books, {
    prefsGet: { lang },
    synthPause: { ok: true },
    synthResume: { ok: true },
    export: { ok: true, path: '/out/Book e1.m4b' },
    ...replies,
  });
}

// The library's listing as the studio gives it: each book's counts, and how many of its lines are
// stored queued or being narrated, when any are.
const LISTING = `fn:return { books: window.OVMock.listed.map((d) => {
  const lines = d.chapters.flatMap((c) => c.lines);
  const queued = lines.filter((l) => l.status === 'queued' || l.status === 'narrating').length;
  const stats = { chapters: d.chapters.length, lines: lines.length, done: lines.filter((l) => l.status === 'done').length };
  return { id: d.id, title: d.title, author: d.author, stats, ...(queued ? { queued } : {}) };
}) };`;


const WORDS = {
  en: {
    ready: 'Ready',
    footExport: (percent) => `Exporting “Book e1” as M4B…${percent === null ? '' : ` ${percent}%`}`,
    exportDone: '“Book e1”: The export is finished.',
    cardPaused: 'Paused at 1 of 4',
    footHeld: 'Narration paused · “Book h1”: 1 of 4 lines narrated',
    otherHeld: 'All narration is paused: “Book h1” at 1 of 4 lines waits. Resume goes on with it.',
    refused: 'All narration is paused (“Book h1” waits). Resume it, then narrate this book.',
    otherNarrating: '“Book h1” is being narrated: 1 of 4 lines narrated.',
    footNoChapter: 'Narrating “Book z1”: 0 of 2 lines narrated',
    footRunNow: (title, done, lines, behind, chapter = 1) => `Narrating “Book ${title}”: ${done} of ${lines} lines narrated · Chapter ${chapter}${behind}`,
    behindOne: (title) => ` · “Book ${title}” waits`,
    behindTwo: ' · 2 more books wait',
    footSameTitle: 'Narrating “Book s1”: 0 of 2 lines narrated',
    footExportAndRun: 'Exporting “Book e1” as M4B… 30% · Narrating “Book r1”: 1 of 4 lines narrated · Chapter 1',
    runLog: (title, n) => `Narrating “${title}”: ${n} lines narrated.`,
    failedLog: /^“Book y1”: A line could not be narrated: /,
  },
  ar: {
    ready: 'جاهز',
    footExport: (percent) => `جارٍ تصدير «Book e1» بصيغة M4B…${percent === null ? '' : ` ${'٠١٢٣٤٥٦٧٨٩'[Math.floor(percent / 10)]}${'٠١٢٣٤٥٦٧٨٩'[percent % 10]}٪`}`,
    exportDone: '«Book e1»: انتهى التصدير.',
    cardPaused: 'متوقف مؤقتًا عند ١ من ٤',
    footHeld: 'السرد متوقف مؤقتًا · «Book h1»: سُرد ١ من ٤ سطرًا',
    otherHeld: 'السرد كله متوقف مؤقتًا: ينتظر «Book h1» عند ١ من ٤ سطرًا. الاستئناف يواصل سرده.',
    refused: 'السرد كله متوقف مؤقتًا («Book h1» ينتظر). استأنفه، ثم اسرد هذا الكتاب.',
    otherNarrating: 'يُسرد «Book h1» الآن: سُرد ١ من ٤ سطرًا.',
    footNoChapter: 'جارٍ سرد «Book z1»: سُرد ٠ من ٢ سطرًا',
    footRunNow: (title, done, lines, behind, chapter = 1) => `جارٍ سرد «Book ${title}»: سُرد ${'٠١٢٣٤٥٦٧٨٩'[done] ?? done} من ${'٠١٢٣٤٥٦٧٨٩'[lines]} سطرًا · Chapter ${chapter}${behind}`,
    behindOne: (title) => ` · ينتظر «Book ${title}»`,
    behindTwo: ' · ينتظر كتابان آخران',
    footSameTitle: 'جارٍ سرد «Book s1»: سُرد ٠ من ٢ سطرًا',
    footExportAndRun: 'جارٍ تصدير «Book e1» بصيغة M4B… ٣٠٪ · جارٍ سرد «Book r1»: سُرد ١ من ٤ سطرًا · Chapter 1',
    runLog: (title, n) => `جارٍ سرد «${title}»: سُرد ${{ 2: 'سطران', 3: '٣ أسطر', 4: '٤ أسطر' }[n]}.`,
    failedLog: /^«Book y1»: تعذّر سرد سطر: /,
  },
};

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`the foot names the export under way, its book, format and progress, wherever the person goes (${lang})`, async (page) => {
      await start(page, [book('e1', 1, 2, () => ({ status: 'done' })), book('e2', 1, 1)], lang);
      await openBook(page, 'e1');
      await page.click('[data-testid="export-book"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footExport(null));
      await page.evaluate(() => window.OTB.event({ event: 'export', state: 'progress', progress: 0.45, chapter: 0 }));
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footExport(45));
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `foot-export-${lang}.png`) });
      // Another book opened, then the library: the export goes on, and the foot still says whose.
      await openBook(page, 'e2');
      await page.click('[data-testid="book-back"]');
      await page.evaluate(() => window.OTB.event({ event: 'export', state: 'progress', progress: 0.8, chapter: 0 }));
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footExport(80));
      await page.evaluate(() => window.OTB.event({ event: 'export', state: 'done', files: ['/out/Book e1.m4b'], seconds: 10 }));
      await frame(page);
      assert.equal(await plain(page, 'status'), w.ready);
      // The log names the book the export was of.
      await page.click('[data-testid="tab-log"]');
      await page.waitForFunction(() => document.querySelector('[data-testid=event-log-entry][data-event=export][data-state=done]'));
      assert.equal(await page.$eval('[data-testid=event-log-entry][data-event=export][data-state=done] span', (e) => e.textContent.replace(/[\u2066-\u2069]/g, '')), w.exportDone);
    });

    await run.check(`a run whose last take lands just before another book is opened is not told as going on (${lang})`, async (page) => {
      await start(page, [book('q1', 1, 1), book('q2', 1, 1)], lang);
      await openBook(page, 'q1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      // The last take, the end of the run seen, and the book left, all before the page draws again.
      await page.evaluate(async () => {
        window.OTB.event({ event: 'voice', id: 'q1/c1l1', state: 'done', samples: 24000, sr: 24000 });
        await new Promise((resolve) => setTimeout(resolve, 0));
        document.querySelector('[data-testid="book-back"]').click();
      });
      await showBook(page, 'q2');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.ready);
    });

    await run.check(`a book whose narration waits paused says so on its card (${lang})`, async (page) => {
      await start(page, [book('p1', 2, 2), book('p2', 1, 2)], lang);
      await openBook(page, 'p1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await done(page, 'p1/c1l1');
      await page.click('[data-testid="narrate-pause"]');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction(() => !document.getElementById('book-cards').hasAttribute('aria-busy'));
      await frame(page);
      assert.equal(await plain(page, 'book-paused-p1'), w.cardPaused);
      assert.equal(await hidden(page, 'book-paused-p1'), false);
      assert.equal(await hidden(page, 'book-paused-p2'), true);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `card-paused-${lang}.png`) });
      // Resumed, the card no longer says paused.
      await openBook(page, 'p1');
      await page.click('[data-testid="narrate-resume"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await page.click('[data-testid="book-back"]');
      await frame(page);
      assert.equal(await hidden(page, 'book-paused-p1'), true);
    });

    await run.check(`a run paused at the last quit shows on its card, at the foot and in other books' views before its book is opened (${lang})`, async (page) => {
      const held = book('h1', 1, 4, (c, l) => ({ status: l ? 'queued' : 'done' }));
      await start(page, [held, book('o1', 1, 2), book('n1', 1, 2, () => ({ status: 'done' }))], lang, { bookList: LISTING });
      await frame(page);
      assert.equal(await plain(page, 'book-paused-h1'), w.cardPaused);
      assert.equal(await hidden(page, 'book-paused-h1'), false);
      assert.equal(await hidden(page, 'book-paused-o1'), true);
      assert.equal(await hidden(page, 'book-paused-n1'), true);
      assert.equal(await plain(page, 'status'), w.footHeld);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `card-held-after-restart-${lang}.png`) });
      // Another book names it, and the foot still says it waits.
      await openBook(page, 'o1');
      await frame(page);
      assert.equal(await plain(page, 'other-runs-paused-text'), w.otherHeld);
      assert.equal(await plain(page, 'status'), w.footHeld);
      // Opened, it is the book's own held run; cancelled there, no card, foot or view tells of it.
      await openBook(page, 'h1');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await page.click('[data-testid="narrate-cancel"]');
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction(() => !document.getElementById('book-cards').hasAttribute('aria-busy'));
      await frame(page);
      assert.equal(await hidden(page, 'book-paused-h1'), true);
      assert.equal(await plain(page, 'status'), w.ready);
    });

    await run.check(`a run paused at the last quit pauses all narration as before it: another book waits for the Resume, which goes on with it (${lang})`, async (page) => {
      const held = book('h1', 1, 4, (c, l) => ({ status: l ? 'queued' : 'done' }));
      await start(page, [held, book('o1', 1, 2)], lang, { bookList: LISTING });
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footHeld);
      await openBook(page, 'o1');
      await page.click('[data-testid="narrate-book"]');
      assert.equal(await plain(page, 'book-job'), w.refused);
      assert.deepEqual(await calls(page, 'synth'), []);
      // The Resume of the statement goes on with the held run, though its book is closed.
      await page.click('[data-testid="other-runs-resume"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
      assert.deepEqual((await calls(page, 'synth'))[0].jobs.map((j) => j.id), ['h1/c1l2', 'h1/c1l3', 'h1/c1l4']);
      await voice(page, 'h1/c1l2', 'start');
      await frame(page);
      assert.equal(await plain(page, 'other-run-text-h1'), w.otherNarrating);
      // This book now narrates, behind it.
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footRunNow('h1', 1, 4, w.behindOne('o1')));
    });

    await run.check(`the foot counts the open book's run as its page does, and ends in no bare separator (${lang})`, async (page) => {
      const untitled = book('z1', 1, 2);
      untitled.chapters[0].title = '';
      await start(page, [book('f1', 1, 6), untitled], lang);
      await openBook(page, 'f1');
      // At every change of the page's count or of the foot's, both counts as they are then.
      await page.evaluate(() => {
        window.seen = [];
        const count = (id) => {
          const m = document.getElementById(id).textContent.replace(/[٠-٩]/g, (d) => '٠١٢٣٤٥٦٧٨٩'.indexOf(d)).match(/(\d+) (?:of|من) (\d+)/);
          return m ? `${m[1]}/${m[2]}` : null;
        };
        const note = () => window.seen.push([count('book-progress-label'), count('status')]);
        const watch = new MutationObserver(note);
        for (const id of ['book-progress-label', 'status']) watch.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      });
      await page.click('[data-testid="narrate-book"]');
      for (let l = 1; l <= 5; l++) {
        await voice(page, `f1/c1l${l}`, 'start');
        await done(page, `f1/c1l${l}`);
        await page.waitForFunction((n) => window.seen.some(([page]) => page === `${n}/6`), l);
      }
      await frame(page);
      const seen = await page.evaluate(() => window.seen);
      const told = seen.filter(([, foot]) => foot !== null);
      assert.ok(told.length >= 5, JSON.stringify(seen));
      for (const [here, foot] of told) assert.equal(foot, here, JSON.stringify(seen));

      // A run whose chapter has no title: the foot names none.
      await voice(page, 'f1/c1l6', 'start');
      await done(page, 'f1/c1l6');
      await openBook(page, 'z1');
      await page.click('[data-testid="narrate-book"]');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footNoChapter);
    });

    await run.check(`the foot names the run being narrated, the book whose line began last, and the books waiting behind it (${lang})`, async (page) => {
      await start(page, [book('a1', 2, 2), book('b1', 1, 2, () => ({ status: 'done' })), book('c1', 1, 2)], lang);
      await openBook(page, 'a1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await voice(page, 'a1/c1l1', 'start');
      await done(page, 'a1/c1l1');
      await voice(page, 'a1/c1l2', 'start');
      // A finished line of another book, narrated again: it waits behind a1's run, which the
      // foot goes on naming though b1 is the book open.
      await openBook(page, 'b1');
      await page.focus('[data-testid="line-c1l1"]');
      await page.keyboard.press('n');
      await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l1"]').dataset.status === 'queued');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footRunNow('a1', 1, 4, w.behindOne('b1')));
      // Its line begins: b1 is narrated now, and a1 waits.
      // (Its count is the page's, which may still count the line's old take a frame or two.)
      await voice(page, 'b1/c1l1', 'start');
      const [before, after] = w.footRunNow('b1', '#', 2, w.behindOne('a1')).split('#');
      await page.waitForFunction(([b, a]) => {
        const foot = document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '');
        return foot.startsWith(b) && foot.endsWith(a);
      }, [before, after]);
      // A third book queued, in the library: a1 narrates again, two books wait behind it.
      await openBook(page, 'c1');
      await page.click('[data-testid="narrate-book"]');
      await page.click('[data-testid="book-back"]');
      await done(page, 'a1/c1l2');
      await voice(page, 'a1/c2l1', 'start');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footRunNow('a1', 2, 4, w.behindTwo, 2));
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `foot-run-now-${lang}.png`) });
    });

    await run.check(`the foot does not name the book twice where the chapter carries its name (${lang})`, async (page) => {
      const same = book('s1', 1, 2);
      same.chapters[0].title = 'Book s1';
      await start(page, [same], lang);
      await openBook(page, 's1');
      await page.click('[data-testid="narrate-book"]');
      await voice(page, 's1/c1l1', 'start');
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footSameTitle);
    });

    await run.check(`the foot tells a narration under way with an export (${lang})`, async (page) => {
      await start(page, [book('r1', 1, 4), book('e1', 1, 2, () => ({ status: 'done' }))], lang);
      await openBook(page, 'r1');
      await page.click('[data-testid="narrate-book"]');
      await voice(page, 'r1/c1l1', 'start');
      await done(page, 'r1/c1l1');
      await voice(page, 'r1/c1l2', 'start');
      await openBook(page, 'e1');
      await page.click('[data-testid="export-book"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
      await page.evaluate(() => window.OTB.event({ event: 'export', state: 'progress', progress: 0.3, chapter: 0 }));
      await frame(page);
      assert.equal(await plain(page, 'status'), w.footExportAndRun);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `foot-export-and-run-${lang}.png`) });
    });

    await run.check(`the log tells each book's run as one named entry with its count, its lines' reports interleaved with another's (${lang})`, async (page) => {
      await start(page, [book('x1', 2, 2), book('y1', 2, 2)], lang);
      await openBook(page, 'x1');
      await page.click('[data-testid="narrate-book"]');
      // y1's first chapter waits behind x1's run.
      await openBook(page, 'y1');
      await page.click('[data-testid="narrate-chapter"]');
      const order = [['x1/c1l1', 'start'], ['y1/c1l1', 'start'], ['x1/c1l1', 'done'], ['y1/c1l1', 'done'], ['x1/c1l2', 'start'],
        ['y1/c1l2', 'start'], ['x1/c1l2', 'done'], ['x1/c2l1', 'start'], ['x1/c2l1', 'done'], ['x1/c2l2', 'start'], ['x1/c2l2', 'done']];
      for (const [id, state] of order) await (state === 'done' ? done(page, id) : voice(page, id, state));
      await voice(page, 'y1/c1l2', 'error', { ok: false, error: 'no audio' });
      // y1's next run: the lines not narrated yet, an entry of its own.
      await frame(page);
      await page.click('[data-testid="narrate-book"]');
      for (const id of ['y1/c1l2', 'y1/c2l1', 'y1/c2l2']) {
        await voice(page, id, 'start');
        await done(page, id);
      }
      await page.click('[data-testid="tab-log"]');
      const runs = () => page.$$eval('[data-testid=event-log-entry][data-state=run]', (es) => es.map((e) => ({
        book: e.dataset.book, count: e.dataset.count, text: e.querySelector('span').textContent.replace(/[\u2066-\u2069]/g, '') })));
      // The log is drawn a moment after the reports.
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=event-log-entry][data-state=run]')].map((e) => e.dataset.count).join() === '3,4,1');
      // Newest first.
      assert.deepEqual(await runs(), [
        { book: 'y1', count: '3', text: w.runLog('Book y1', 3) },
        { book: 'x1', count: '4', text: w.runLog('Book x1', 4) },
        { book: 'y1', count: '1', text: lang === 'en' ? 'Narrating “Book y1”: 1 line narrated.' : 'جارٍ سرد «Book y1»: سُرد سطر واحد.' },
      ]);
      // Nothing of the runs is told line by line.
      assert.equal(await page.$$eval('[data-testid=event-log-entry][data-event=voice]:not([data-state=run]):not(.log-error)', (es) => es.length), 0);
      const failed = await page.$eval('[data-testid=event-log-entry].log-error span', (e) => e.textContent.replace(/[\u2066-\u2069]/g, ''));
      assert.match(failed, w.failedLog);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `log-runs-${lang}.png`) });
    });
  }
} finally {
  await run.finish();
}
